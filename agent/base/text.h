// Text as the agent handles it: the one UTF-8 decoder, and the two escaped
// forms built on it, JSON strings and quoted literals for messages.
//
// Bytes that are not UTF-8. URLs and names come from browser databases and
// file systems, answers from the network: none is sure to be UTF-8. The
// decoder reports each maximal subpart of an ill-formed sequence (Unicode,
// section 3.9; the WHATWG UTF-8 decoder delimits them the same way) as one
// invalid unit, which every caller either refuses or writes as U+FFFD.
// Invalid are: overlong forms, surrogates (U+D800..U+DFFF), anything above
// U+10FFFF, a sequence cut short, a stray continuation byte, and the bytes
// C0, C1 and F5..FF.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolvane::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// What next_code_point gives for an ill-formed sequence.
inline constexpr std::int32_t kInvalid = -1;

// The code point at `pos` in `utf8` (pos < utf8.size()), moving `pos` past
// it; kInvalid for an ill-formed sequence, `pos` then moving past its
// maximal subpart.
inline std::int32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  UChar32 c;
  U8_NEXT(utf8.data(), pos, utf8.size(), c);
  return c < 0 ? kInvalid : c;
}

// Whether all of `bytes` is UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal subpart of an ill-formed sequence replaced by
// U+FFFD; the result is UTF-8.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// What the JSON string writer does with bytes that are not UTF-8: refuse
// them (std::invalid_argument), for text that must read back as it was
// stored, or write U+FFFD for each invalid unit, for text sent on where a
// damaged byte must not hold back the rest.
enum class InvalidUtf8 { kRefuse, kReplace };

// Appends `utf8` as a JSON string in the agent's one form, which is pure
// ASCII: the quotation mark and the backslash escaped by a backslash;
// newline, carriage return, tab, backspace and form feed as \n \r \t \b \f;
// every other character outside U+0020..U+007E (U+007F included) as \u and
// four lower-case hex digits, one beyond U+FFFF as its UTF-16 surrogate
// pair; "/" as it is.
void append_json_string(std::string& out, std::string_view utf8, InvalidUtf8 invalid);

// `text` as a quoted literal for a message: in single quotes, or in double
// quotes when it holds a single quote and no double quote; inside, "\\",
// the enclosing quote as \' or \", "\t", "\n" and "\r"; other characters of
// the categories Cc Cf Cs Co Cn Zl Zp Zs (but the ASCII space) as \xhh,
// \uhhhh or \Uhhhhhhhh, whichever is shortest; everything else, non-ASCII
// letters included, as it is. Bytes that are not UTF-8 are read as U+FFFD.
std::string quoted_literal(std::string_view text);

}  // namespace zolvane::text
