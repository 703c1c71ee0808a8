// The internal steps of URL redaction (pii.h), each with the rules it
// follows. Only pii.cpp, its tests and the fuzz target include this header;
// the rest of the agent uses redact_url and extract_domain.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvane::pii {

// The 33 lower-case ASCII words a parameter name is tested against.
extern const std::array<std::string_view, 33> _SENSITIVE_PARAMS;

// True when the name, after the full Unicode lower-case mapping, contains one
// of _SENSITIVE_PARAMS as a substring.
bool _is_sensitive(std::string_view name);

// The first 8 lower-case hex digits of SHA-256(value bytes followed by salt
// bytes).
std::string _short_hash(std::string_view value, std::string_view salt = {});

// A match of the e-mail pattern, as byte offsets [begin, end).
struct EmailMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const EmailMatch&, const EmailMatch&) = default;
};

// The matches of
//   \b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b
// in the order and extent a leftmost, greedy, backtracking matcher finds
// them (non-overlapping, the search resuming at the end of each match).
// "\b" lies between a word character and a non-word character, the ends of
// the text counting as non-word; see _is_word_char.
std::vector<EmailMatch> _find_emails(std::string_view text);

// The text with every match of _find_emails replaced by "REDACTED_" and the
// _short_hash of the matched text.
std::string _redact_emails_in_string(std::string_view text);

// '_' and the code points of the general categories Lu, Ll, Lt, Lm, Lo, Nd,
// Nl and No. Combining marks are not word characters.
bool _is_word_char(char32_t cp);

// The six parts of a URL. The scheme is lower-cased; the others are copied
// as they stand (the host part keeps user information and port).
struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string params;
  std::string query;
  std::string fragment;
  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Splits a URL; nullopt when the host part has unbalanced brackets, a
// bracketed address that is neither IPv6 nor of the "v<hex>.<text>" form, or
// non-ASCII characters whose NFKC form brings in one of "/?#@:".
std::optional<UrlParts> _split_url(std::string_view url);

// An IPv6 address in RFC 4291 section 2.2 text form ("::" compression and a
// dotted IPv4 tail allowed), optionally followed by "%" and a non-empty zone
// holding no further "%".
bool _is_ipv6_address(std::string_view text);

// What may stand between the brackets of a host: an address accepted by
// _is_ipv6_address, or "v", hex digits, ".", and at least one more character.
bool _is_bracketed_host(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at every "&" (empty pieces dropped), then at the first "="; each of
// name and value has "+" read as a space and "%" + two hex digits as a byte,
// and the bytes are read as UTF-8 (text::to_valid_utf8).
FormPairs _form_decode(std::string_view text);

// name=value pairs joined by "&"; ASCII letters, digits and "_.-~" stay, a
// space becomes "+", every other byte "%XX" with upper-case hex digits.
std::string _form_encode(const FormPairs& pairs);

// The full Unicode lower-case mapping of UTF-8 text (ASCII never reaches
// ICU).
std::string _to_lower(std::string_view text);

}  // namespace zolvane::pii
