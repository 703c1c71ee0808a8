// A deliberately naive evaluation of the e-mail pattern
//   \b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b
// that tries every start and every repetition count in greedy order, exactly
// as a backtracking matcher does. Slow (cubic), independent of the optimised
// matcher in pii.cpp, and used to check it on generated texts.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "history/pii_internal.h"

namespace zolvane::testing {

inline std::vector<pii::EmailMatch> reference_email_matches(std::string_view text) {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    offsets.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    cps.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  offsets.push_back(text.size());
  const long n = static_cast<long>(cps.size());

  auto is_word = [&](long k) {
    if (k < 0 || k >= n) return false;
    char32_t c = cps[static_cast<std::size_t>(k)];
    if (c == U'_') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
        return true;
      default:
        return false;
    }
  };
  auto boundary = [&](long k) { return is_word(k - 1) != is_word(k); };
  auto at = [&](long k) -> char32_t { return k < n ? cps[static_cast<std::size_t>(k)] : 0; };
  auto alpha = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
  auto alnum = [&](char32_t c) { return alpha(c) || (c >= U'0' && c <= U'9'); };
  auto local = [&](char32_t c) { return alnum(c) || c == U'.' || c == U'_' || c == U'%' || c == U'+' || c == U'-'; };
  auto domain = [&](char32_t c) { return alnum(c) || c == U'.' || c == U'-'; };
  auto run = [&](long from, auto pred) {
    long r = 0;
    while (from + r < n && pred(at(from + r))) ++r;
    return r;
  };

  auto match_at = [&](long s) -> std::optional<long> {
    if (!boundary(s)) return std::nullopt;
    for (long l1 = run(s, local); l1 >= 1; --l1) {
      long j = s + l1;
      if (at(j) != U'@') continue;
      for (long l2 = run(j + 1, domain); l2 >= 1; --l2) {
        long k = j + 1 + l2;
        if (at(k) != U'.') continue;
        for (long l3 = run(k + 1, alpha); l3 >= 2; --l3) {
          long m = k + 1 + l3;
          if (boundary(m)) return m;
        }
      }
    }
    return std::nullopt;
  };

  std::vector<pii::EmailMatch> matches;
  for (long s = 0; s < n;) {
    if (auto end = match_at(s)) {
      matches.push_back({offsets[static_cast<std::size_t>(s)], offsets[static_cast<std::size_t>(*end)]});
      s = *end;
    } else {
      ++s;
    }
  }
  return matches;
}

}  // namespace zolvane::testing
