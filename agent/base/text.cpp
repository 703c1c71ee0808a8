#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zolvane::text {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Bytes that stand for themselves in a JSON string.
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Whether all eight bytes of `x` are plain: none below 0x20, none from 0x7F
// on, no quotation mark, no backslash. Each test sets a byte's high bit
// exactly when that byte fails it, with no carry between bytes.
constexpr bool plain_word(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t low = x & kLow7;
  const auto equal_to = [&](unsigned char c) { return ~((low ^ (kOnes * c)) + kLow7) & ~x & kHigh; };
  const std::uint64_t below_space = ~(low + kOnes * (0x80 - 0x20)) & ~x & kHigh;
  const std::uint64_t from_del = ((low + kOnes) | x) & kHigh;
  return (below_space | from_del | equal_to('"') | equal_to('\\')) == 0;
}

// The end of the run of plain bytes of `text` that starts at `pos`.
std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  while (pos + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (!plain_word(word)) break;
    pos += 8;
  }
  while (pos < n && plain_byte(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

void append_unit_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  append_hex(out, unit, 4);
}

bool is_unprintable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII, the common case, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (next_code_point(bytes, i) == kInvalid) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_code_point(bytes, i) == kInvalid) {
      out += kReplacementUtf8;
    } else {
      out.append(bytes, start, i - start);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, cp);
  out.append(bytes, length);
}

void append_json_string(std::string& out, std::string_view utf8, InvalidUtf8 invalid) {
  out.push_back('"');
  const std::size_t n = utf8.size();
  std::size_t pos = 0;
  while (pos < n) {
    // Runs of plain bytes, most of a URL, are copied whole.
    const std::size_t run = pos;
    pos = plain_run_end(utf8, pos);
    out.append(utf8.data() + run, pos - run);
    if (pos == n) break;
    const auto c = static_cast<unsigned char>(utf8[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_unit_escape(out, c); break;
      }
      ++pos;
      continue;
    }
    std::int32_t cp = next_code_point(utf8, pos);
    if (cp == kInvalid) {
      if (invalid == InvalidUtf8::kRefuse) throw std::invalid_argument("JSON text: a string is not valid UTF-8");
      cp = kReplacementCharacter;
    }
    const auto value = static_cast<std::uint32_t>(cp);
    if (value <= 0xFFFF) {
      append_unit_escape(out, value);
    } else {
      append_unit_escape(out, 0xD800 + ((value - 0x10000) >> 10));
      append_unit_escape(out, 0xDC00 + ((value - 0x10000) & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::int32_t cp = next_code_point(text, pos);
    if (cp == kInvalid) {
      out += kReplacementUtf8;
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == quote) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp != ' ' && is_unprintable(static_cast<char32_t>(cp))) {
      const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
      out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
      append_hex(out, static_cast<std::uint32_t>(cp), digits);
    } else {
      out.append(text, start, pos - start);
    }
  }
  out += quote;
  return out;
}

}  // namespace zolvane::text
