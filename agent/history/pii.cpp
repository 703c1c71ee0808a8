/*
 * Redacts personal data in URLs and extracts their hosts. Input is first made valid UTF-8, then
 * cut into views that point into strings held by the caller of the splitter, so those strings must
 * outlive the views. Query and fragment values under sensitive names are hashed, the URL is put
 * together again, and e-mail addresses are replaced last, over the whole result. The host comes
 * from the same split, so one reading can serve both results. The tables shared by these steps are
 * constant once built.
 */
#include "history/pii.h"
#include "history/pii_internal.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "os/os.h"

namespace zolvane::pii {

// Names are matched by substring, so "uid" also catches "guid". Entries must be lower-case ASCII
// with at least two characters, because the index picks a slot by the first byte and compares the
// second one directly.
const std::array<std::string_view, 33> _SENSITIVE_PARAMS = {
    "cvv",        "dob",        "pwd",         "ssn",         "uid",          "zip",       "name",
    "email",      "fname",      "lname",       "phone",       "token",        "apikey",    "passwd",
    "postal",     "userid",     "address",     "api_key",     "session",      "user_id",   "zipcode",
    "lastname",   "password",   "username",    "birthdate",   "firstname",    "sessionid", "user_name",
    "auth_token", "birth_date", "card_number", "credit_card", "access_token",
};

namespace {

// Made of form-safe characters only, as are the hex digits that follow, so append_redacted can
// write into a query without percent-encoding.
constexpr std::string_view kRedactedPrefix = "REDACTED_";

// ---- Character classes ----------------------------------------------------

enum : std::uint16_t {
  kLocal = 1,   // [A-Za-z0-9._%+-]
  kDomain = 2,  // [A-Za-z0-9.-]
  kAlpha = 4,   // [A-Za-z]
  kWord = 8,    // [A-Za-z0-9_]
  // [A-Za-z0-9._~-], the bytes append_encoded copies unchanged.
  kFormSafe = 16,
  kScheme = 32,      // [A-Za-z0-9+.-]
  kUnsafe = 64,      // tab, CR, LF
  kNetlocEnd = 128,  // "/", "?", "#"
  // Each class is one bit so that a byte can belong to several; this one no longer fits in 8 bits,
  // hence the 16-bit table entries.
  kEscaped = 256,    // "+", "%"
};

// Evaluated at compile time. '+' for example gets kLocal, kScheme and kEscaped, 1 + 32 + 256 =
// 289. Bytes from 0x80 up keep 0 and so belong to no class.
constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    std::uint16_t v = 0;
    if (alpha) v |= kAlpha;
    if (alpha || digit) v |= kLocal | kDomain | kWord | kFormSafe | kScheme;
    if (c == '.' || c == '-') v |= kLocal | kDomain | kFormSafe | kScheme;
    if (c == '_') v |= kLocal | kWord | kFormSafe;
    if (c == '%') v |= kLocal | kEscaped;
    if (c == '+') v |= kLocal | kScheme | kEscaped;
    if (c == '\t' || c == '\r' || c == '\n') v |= kUnsafe;
    if (c == '/' || c == '?' || c == '#') v |= kNetlocEnd;
    if (c == '~') v |= kFormSafe;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> kClasses = make_classes();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
// index.
inline bool has(char c, std::uint16_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// string_view::find_first_of calls memchr once per character; this is one
// table look-up per character.
std::size_t find_class(std::string_view s, std::uint16_t cls, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (has(s[i], cls)) return i;
  }
  return std::string_view::npos;
}

// Leaves bytes from 0x80 up alone, so it can run over UTF-8 without damaging a sequence.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, so callers test the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- UTF-8 ----------------------------------------------------------------

// The code point whose encoding starts at `i`; U+FFFD where the bytes there
// are not a valid sequence.
char32_t code_point_at(std::string_view s, std::size_t i) {
  const std::int32_t cp = text::next_code_point(s, i);
  return cp == text::kInvalid ? text::kReplacementCharacter : static_cast<char32_t>(cp);
}

// The code point whose encoding ends just before `i` (i > 0).
char32_t code_point_before(std::string_view s, std::size_t i) {
  // Steps back over continuation bytes (10xxxxxx), at most to i - 4, since a UTF-8 sequence has no
  // more than four bytes.
  std::size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  std::size_t end = j;
  const std::int32_t cp = text::next_code_point(s, end);
  // The decoded sequence must end exactly at `i`. For "A" followed by a stray 0xA9 and i = 2,
  // decoding "A" ends at 1, so the result is U+FFFD.
  if (cp == text::kInvalid || end != i) return text::kReplacementCharacter;
  return static_cast<char32_t>(cp);
}

// ICU takes 32-bit lengths; texts beyond that (never a real URL) convert to
// the empty text.
std::u16string to_utf16(std::string_view s) {
  if (s.size() > INT32_MAX / 16) return {};
  // One unit per byte is enough: sequences of one to three bytes give one unit, and four bytes
  // give two.
  std::u16string out(s.size(), u'\0');
  std::int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &len, s.data(),
                       static_cast<std::int32_t>(s.size()), 0xFFFD, nullptr, &err);
  // Output that fills the buffer exactly leaves no room for a terminator; ICU reports that as a
  // warning, which U_SUCCESS accepts.
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(len) : 0);
  return out;
}

std::string to_utf8(std::u16string_view s) {
  // A UTF-16 unit takes at most three bytes; a surrogate pair takes four for its two units.
  std::string out(s.size() * 3, '\0');
  std::int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<std::int32_t>(s.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(len) : 0);
  return out;
}

// ---- Sensitive names ------------------------------------------------------

// Words of _SENSITIVE_PARAMS that contain no other word of the set, grouped
// by first letter: a substring test against them decides exactly what a test
// against all 33 would.
struct SensitiveIndex {
  std::array<std::vector<std::string_view>, 128> by_first{};
  std::size_t shortest = SIZE_MAX;

  // "username" is left out because it contains "name", and any text holding the former also holds
  // the latter. Comparing by text keeps a word from covering itself.
  SensitiveIndex() {
    for (std::string_view w : _SENSITIVE_PARAMS) {
      bool covered = false;
      for (std::string_view other : _SENSITIVE_PARAMS) {
        if (other != w && w.find(other) != std::string_view::npos) covered = true;
      }
      if (covered) continue;
      by_first[static_cast<unsigned char>(w[0])].push_back(w);
      shortest = std::min(shortest, w.size());
    }
  }

  // Expects text that is already lower-cased. Each position tries only the words that start with
  // its byte.
  bool contains_word(std::string_view lower) const {
    if (lower.size() < shortest) return false;
    for (std::size_t i = 0; i + shortest <= lower.size(); ++i) {
      auto c = static_cast<unsigned char>(lower[i]);
      if (c >= 128) continue;
      for (std::string_view w : by_first[c]) {
        // Reading i + 1 stays in bounds because the shortest word has three characters and the
        // loop leaves room for it. A longer word running past the end compares unequal, as compare
        // cuts the range short.
        if (lower[i + 1] == w[1] && lower.compare(i, w.size(), w) == 0) return true;
      }
    }
    return false;
  }
};

const SensitiveIndex& sensitive_index() {
  // Built on the first call; C++ runs this initialisation once even when several threads arrive
  // together, and the index is only read afterwards.
  static const SensitiveIndex index;
  return index;
}

// ---- Hashing --------------------------------------------------------------

void append_short_hash(std::string& out, std::string_view value, std::string_view salt) {
  // Only the first 4 of the 32 digest bytes are written, as 8 lower-case hex digits, high half
  // first: byte 0x0A gives "0a". Different values can therefore share a token.
  const std::array<unsigned char, 32> digest = os::sha256(value, salt);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
}

void append_redacted(std::string& out, std::string_view value, std::string_view salt) {
  out.append(kRedactedPrefix);
  append_short_hash(out, value, salt);
}

// ---- E-mail matcher -------------------------------------------------------

bool word_before(std::string_view t, std::size_t i) {
  // The start of the text counts as a non-word character, as "\b" requires.
  if (i == 0) return false;
  char prev = t[i - 1];
  if (static_cast<unsigned char>(prev) < 0x80) return has(prev, kWord);
  return _is_word_char(code_point_before(t, i));
}

bool word_at(std::string_view t, std::size_t i) {
  if (i >= t.size()) return false;
  char c = t[i];
  if (static_cast<unsigned char>(c) < 0x80) return has(c, kWord);
  return _is_word_char(code_point_at(t, i));
}

// End of the part after "@", `[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b`, starting at
// `d`, or npos. Greedy backtracking tries the dots from the right. After a
// dot, "\b" can only hold behind the last letter of the letter run (inside
// the run a letter follows a letter), so the rightmost dot whose run has two
// or more letters and is followed by a non-word character decides.
std::size_t domain_end(std::string_view t, std::size_t d) {
  // `f` ends the longest run of domain characters. In "example.com.1" the last dot has no letters
  // after it, so the dot before "com" is tried and the match ends after "com".
  std::size_t f = d;
  while (f < t.size() && has(t[f], kDomain)) ++f;
  // The test runs before the decrement, so `k` goes from f - 1 down to d + 1. That keeps at least
  // one character before the dot and makes an empty run skip the loop.
  for (std::size_t k = f; k-- > d + 1;) {
    if (t[k] != '.') continue;
    std::size_t g = k + 1;
    while (g < f && has(t[g], kAlpha)) ++g;
    // In "a.com1" the letters stop at "1", a word character, so there is no boundary and no match.
    if (g - (k + 1) >= 2 && !word_at(t, g)) return g;
  }
  return std::string_view::npos;
}

// ---- URL splitting --------------------------------------------------------

struct PartsView {
  std::string_view scheme;  // as written; compare case-insensitively
  std::string_view netloc;
  std::string_view path;
  std::string_view params;
  std::string_view query;
  std::string_view fragment;
};

// Only `scheme` is folded; `lower` must already be lower-case.
bool scheme_is(std::string_view scheme, std::string_view lower) {
  if (scheme.size() != lower.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (ascii_lower(scheme[i]) != lower[i]) return false;
  }
  return true;
}

bool uses_params(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {"https", "http",  "ftp", "hdl",  "prospero", "imap", "shttp", "rtsp",
                                                  "rtsps", "rtspu", "sip", "sips", "mms",      "sftp", "tel"};
  // 8 is the length of the longest entry, "prospero"; a longer entry would need a higher limit.
  // Without a scheme the answer is false, so the ";" in "//host/a;b" stays in the path.
  if (scheme.empty() || scheme.size() > 8) return false;
  for (std::string_view s : kSchemes) {
    if (scheme_is(scheme, s)) return true;
  }
  return false;
}

// Whether the text holds a tab, CR or LF; eight bytes at a time, since
// nearly every URL holds none.
bool has_unsafe(std::string_view s) {
  // Tab, LF and CR are 9, 10 and 13, all below 0x0E. The word test is only a filter: another
  // control byte such as 0x01 trips it too, and find_class then decides for those eight bytes.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    // memcpy permits reading from an unaligned address. Byte order does not matter, since the test
    // only asks whether some byte is low.
    std::memcpy(&x, s.data() + i, 8);
    // Non-zero exactly when some byte is below 0x0E.
    if (((x - kOnes * 0x0E) & ~x & kHigh) != 0 && find_class(s.substr(i, 8), kUnsafe) != std::string_view::npos) {
      return true;
    }
  }
  // Checks the last bytes, fewer than eight, that the word loop left over.
  return find_class(s, kUnsafe, i) != std::string_view::npos;
}

bool brackets_valid(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  std::size_t at = netloc.rfind('@');
  std::string_view host = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::size_t lb = host.find('[');
  std::string_view address;
  if (lb != std::string_view::npos) {
    if (lb != 0) return false;
    std::string_view inner = host.substr(1);
    std::size_t rb = inner.find(']');
    address = inner.substr(0, rb);
    // After "]" only a port or the end may follow: "[::1]:80" passes and "[::1]x" does not.
    if (rb != std::string_view::npos && rb + 1 < inner.size() && inner[rb + 1] != ':') return false;
  } else {
    // Here "[" occurs only in the user information, yet the host must still pass the bracketed
    // form's test, so "[x]@example.com" is refused.
    address = host.substr(0, host.find(':'));
  }
  return _is_bracketed_host(address);
}

// A non-ASCII host part must not gain URL delimiters through NFKC.
bool normalization_safe(std::string_view netloc) {
  if (is_ascii(netloc)) return true;
  std::string copy;
  copy.reserve(netloc.size());
  for (char c : netloc) {
    // Delimiters already present, as in "user:pw@host:80", are left out so that they do not count
    // as gained. U+2100, by contrast, normalizes to "a/c" and brings in a "/".
    if (c != '@' && c != ':' && c != '#' && c != '?') copy.push_back(c);
  }
  std::u16string text = to_utf16(copy);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) return true;
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  auto len = static_cast<std::int32_t>(text.size());
  if (unorm2_isNormalized(nfkc, src, len, &err) && U_SUCCESS(err)) return true;
  err = U_ZERO_ERROR;
  // A first call without a buffer yields the needed length and reports U_BUFFER_OVERFLOW_ERROR,
  // which is expected here.
  std::int32_t need = unorm2_normalize(nfkc, src, len, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return true;
  std::u16string normalized(static_cast<std::size_t>(need), u'\0');
  // ICU functions return at once when handed a failure code, so the overflow must be cleared
  // before the real call.
  err = U_ZERO_ERROR;
  unorm2_normalize(nfkc, src, len, reinterpret_cast<UChar*>(normalized.data()), need, &err);
  if (U_FAILURE(err)) return true;
  // The copy holds none of "/?#@:" ("/" ends a host part), so a result that
  // holds one of them necessarily differs from it.
  return normalized.find_first_of(u"/?#@:") == std::u16string::npos;
}

// Views point into `url` or into `buffer`.
bool split_view(std::string_view url, std::string& buffer, PartsView& out) {
  // Must come before the scheme test, which looks at url[0]. Only leading characters are dropped;
  // trailing spaces stay.
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.remove_prefix(lead);
  if (has_unsafe(url)) {
    buffer.clear();
    for (char c : url) {
      if (c != '\t' && c != '\r' && c != '\n') buffer.push_back(c);
    }
    // From here on the parts view `buffer`, so the caller must neither change nor destroy it while
    // using them.
    url = buffer;
  }

  out = PartsView{};
  std::string_view rest = url;
  std::size_t colon = url.find(':');
  // A scheme needs a letter first and scheme characters up to the first colon. "localhost:80/x"
  // thus has the scheme "localhost", while "a/b:c" has none and stays whole in `rest`.
  if (colon != std::string_view::npos && colon > 0 && has(url[0], kAlpha)) {
    bool valid = true;
    for (std::size_t i = 1; i < colon && valid; ++i) valid = has(url[i], kScheme);
    if (valid) {
      out.scheme = url.substr(0, colon);
      rest = url.substr(colon + 1);
    }
  }

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    // The search starts behind the two slashes, which would otherwise match themselves. For
    // "//h/x" it stops at 3, giving the host part "h" and the rest "/x".
    std::size_t end = find_class(rest, kNetlocEnd, 2);
    if (end == std::string_view::npos) end = rest.size();
    out.netloc = rest.substr(2, end - 2);
    rest.remove_prefix(end);
    // `out` already holds the scheme and host part at this point, so callers must go by the return
    // value and not by the contents.
    if (!brackets_valid(out.netloc) || !normalization_safe(out.netloc)) return false;
  }

  // The fragment is cut off before the query is looked for, so in "/p#a?b" the "?" belongs to the
  // fragment and the query is empty.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find(';') != std::string_view::npos && uses_params(out.scheme)) {
    std::size_t slash = rest.rfind('/');
    // Only the last path segment can carry parameters: "/a;b/c;d" gives the path "/a;b/c" and the
    // parameters "d", and "/a;b/c" gives none.
    std::size_t semi = rest.find(';', slash == std::string_view::npos ? 0 : slash);
    if (semi != std::string_view::npos) {
      out.params = rest.substr(semi + 1);
      rest = rest.substr(0, semi);
    }
  }
  out.path = rest;
  return true;
}

// ---- Form decoding and encoding -------------------------------------------

std::string decode_component(std::string_view s) {
  if (find_class(s, kEscaped) == std::string_view::npos) return text::to_valid_utf8(s);
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". An escape without two hex digits, such as "%4" at the
      // end or "%zz", is copied as it stands.
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Validity is settled only after all escapes are decoded, because one character may span
  // several: "%C3%A9" is a single letter, while a lone "%FF" becomes U+FFFD.
  return text::to_valid_utf8(bytes);
}

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // Works byte by byte, so a two-byte character becomes two escapes. A literal "+" turns into
    // "%2B", which keeps it distinct from an encoded space.
    if (has(c, kFormSafe)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

// Calls `fn` for each non-empty piece between "&" signs, split at its first "=": "a=1&&b&x=1=2"
// gives (a, 1), (b, empty) and (x, 1=2). Names and values are passed undecoded.
template <typename Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    if (amp > start) {
      std::string_view piece = text.substr(start, amp - start);
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fn(piece, std::string_view{});
      } else {
        fn(piece.substr(0, eq), piece.substr(eq + 1));
      }
    }
    start = amp + 1;
  }
}

// Escaped names are decoded first, so "na%6De" is recognised as "name". Names without escapes skip
// that copy.
bool name_is_sensitive(std::string_view raw_name) {
  if (find_class(raw_name, kEscaped) == std::string_view::npos) return _is_sensitive(raw_name);
  return _is_sensitive(decode_component(raw_name));
}

// Whether some pair has a non-empty value under a sensitive name; decoding
// never turns a non-empty text into an empty one, so raw emptiness decides.
bool has_sensitive_pair(std::string_view text) {
  bool found = false;
  for_each_piece(text, [&](std::string_view name, std::string_view value) {
    // The iteration cannot be stopped early; testing `found` first spares the remaining pieces the
    // name check.
    if (!found && !value.empty() && name_is_sensitive(name)) found = true;
  });
  return found;
}

// The form encoding of the text's pairs, sensitive non-empty values hashed.
std::string redact_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  bool first = true;
  for_each_piece(text, [&](std::string_view raw_name, std::string_view raw_value) {
    if (!first) out.push_back('&');
    first = false;
    std::string name = decode_component(raw_name);
    std::string value = decode_component(raw_value);
    append_encoded(out, name);
    out.push_back('=');
    if (!value.empty() && _is_sensitive(name)) {
      // The hash takes the decoded value, salted with the decoded name in its written case, so
      // "pw%64=a%62" and "pwd=ab" give the same token.
      append_redacted(out, value, name);
    } else {
      append_encoded(out, value);
    }
  });
  return out;
}

// The result views either `input` or `storage`, so both must outlive it. Valid input is not
// copied.
std::string_view valid_text(std::string_view input, std::string& storage) {
  if (text::is_valid_utf8(input)) return input;
  storage = text::to_valid_utf8(input);
  return storage;
}

}  // namespace

// ---- Public and internal operations ---------------------------------------

std::string _to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::u16string src = to_utf16(text);
  // Lower-casing can lengthen a text: U+0130 becomes "i" plus a combining dot. The spare units
  // cover a few such cases without a second attempt.
  std::u16string dst(src.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len =
        u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<std::int32_t>(dst.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<std::int32_t>(src.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt has a buffer of the
      // right size.
      dst.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    dst.resize(static_cast<std::size_t>(len));
    return to_utf8(dst);
  }
  // Reached when ICU fails; the text comes back in its original case.
  return std::string(text);
}

bool _is_word_char(char32_t cp) {
  if (cp < 0x80) return has(static_cast<char>(cp), kWord);
  if (cp > 0x10FFFF) return false;
  // Outside ASCII, letters and numbers count as word characters but combining marks do not. U+FFFD
  // is a symbol, so a replaced byte acts as a word boundary.
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool _is_sensitive(std::string_view name) {
  if (name.empty()) return false;
  if (is_ascii(name)) {
    // ASCII names of up to 64 bytes are lower-cased on the stack to avoid an allocation. Others go
    // through _to_lower, where non-ASCII letters can fold into ASCII: U+212A becomes "k" and can
    // complete "token".
    char buf[64];
    if (name.size() <= sizeof buf) {
      for (std::size_t i = 0; i < name.size(); ++i) buf[i] = ascii_lower(name[i]);
      return sensitive_index().contains_word(std::string_view(buf, name.size()));
    }
  }
  return sensitive_index().contains_word(_to_lower(name));
}

std::string _short_hash(std::string_view value, std::string_view salt) {
  std::string out;
  out.reserve(8);
  append_short_hash(out, value, salt);
  return out;
}

// Returns byte ranges in ascending order without overlap, which _redact_emails_in_string relies on
// when it copies the text between them.
std::vector<EmailMatch> _find_emails(std::string_view t) {
  std::vector<EmailMatch> matches;
  if (t.find('@') == std::string_view::npos) return matches;
  const std::size_t n = t.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (!has(t[pos], kLocal)) {
      ++pos;
      continue;
    }
    // Every start inside this run of local-part characters needs the run's
    // end to be "@", and shares the same right-hand side.
    std::size_t at = pos;
    while (at < n && has(t[at], kLocal)) ++at;
    if (at == n || t[at] != '@') {
      pos = at;
      continue;
    }
    std::size_t start = std::string_view::npos;
    bool prev_word = word_before(t, pos);
    for (std::size_t i = pos; i < at; ++i) {
      bool cur_word = has(t[i], kWord);
      if (cur_word != prev_word) {
        start = i;
        break;
      }
      prev_word = cur_word;
    }
    std::size_t end = start == std::string_view::npos ? start : domain_end(t, at + 1);
    if (end == std::string_view::npos) {
      pos = at + 1;
      continue;
    }
    matches.push_back({start, end});
    pos = end;
  }
  return matches;
}

std::string _redact_emails_in_string(std::string_view text) {
  std::vector<EmailMatch> matches = _find_emails(text);
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + matches.size() * 8);
  std::size_t done = 0;
  for (const EmailMatch& m : matches) {
    out.append(text.substr(done, m.begin - done));
    // The address is hashed in its written case, so spellings that differ only in case are hashed
    // as different values.
    append_redacted(out, text.substr(m.begin, m.end - m.begin), {});
    done = m.end;
  }
  out.append(text.substr(done));
  return out;
}

bool _is_ipv6_address(std::string_view text) {
  if (std::size_t pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view zone = text.substr(pct + 1);
    // A zone as in "fe80::1%eth0" must be non-empty and hold no second "%".
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    text = text.substr(0, pct);
  }
  if (text.empty()) return false;

  // Up to 9 groups separated by ":" (8 hextets plus one empty group of a
  // leading or trailing "::"), a dotted IPv4 tail counting as two.
  std::array<std::string_view, 10> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    // Checked before the store, so an eleventh part cannot be written past the array.
    if (count == parts.size()) return false;
    parts[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The shortest valid form, "::", already yields three empty parts.
  if (count < 3) return false;

  std::size_t groups = count;
  std::string_view last = parts[count - 1];
  bool ipv4_tail = last.find('.') != std::string_view::npos;
  if (ipv4_tail) {
    std::size_t octets = 0;
    std::size_t s = 0;
    while (true) {
      std::size_t dot = last.find('.', s);
      std::string_view octet = last.substr(s, dot == std::string_view::npos ? dot : dot - s);
      if (octet.empty() || octet.size() > 3) return false;
      int value = 0;
      for (char c : octet) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      // Leading zeros are refused, so "0" passes and "01" does not. Three digits at most keep
      // `value` below 1000.
      if (value > 255 || (octet.size() > 1 && octet[0] == '0')) return false;
      ++octets;
      if (dot == std::string_view::npos) break;
      s = dot + 1;
    }
    if (octets != 4) return false;
    groups = count + 1;
  }
  if (groups > 9) return false;

  std::size_t skip = 0;  // index of the empty group of "::", 0 when none
  // The first and last parts are passed over because they may be empty beside a "::" at either
  // end. A second empty inner part, as in "1::2::3", is refused.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    if (parts[i].empty()) {
      if (skip != 0) return false;
      skip = i;
    }
  }
  std::size_t first = 0;
  std::size_t end = count;  // parts [first, end) other than `skip` are hextets
  if (skip != 0) {
    std::size_t hi = skip;
    std::size_t lo = groups - skip - 1;
    if (parts[0].empty()) {
      // An empty first part is allowed only when "::" directly follows it; ":1::2" leaves `hi` at
      // 1 and is refused.
      if (--hi != 0) return false;
      first = 1;
    }
    if (!ipv4_tail && parts[count - 1].empty()) {
      if (--lo != 0) return false;
      end = count - 1;
    }
    // "::" must stand for at least one group, so no more than seven may be written out.
    if (hi + lo >= 8) return false;
  } else {
    if (groups != 8) return false;
    if (parts[0].empty() || parts[count - 1].empty()) return false;
  }
  // The IPv4 tail was checked above and would fail the hextet test below.
  if (ipv4_tail) end = std::min(end, count - 1);
  for (std::size_t i = first; i < end; ++i) {
    if (i == skip && skip != 0) continue;
    std::string_view h = parts[i];
    if (h.empty() || h.size() > 4) return false;
    for (char c : h) {
      if (hex_value(c) < 0) return false;
    }
  }
  return true;
}

bool _is_bracketed_host(std::string_view text) {
  if (!text.empty() && text[0] == 'v') {
    // Wants "v", at least one hex digit, a dot and something after it: "v1f.x" passes, "v.x" and
    // "v1." do not.
    std::size_t i = 1;
    while (i < text.size() && hex_value(text[i]) >= 0) ++i;
    return i > 1 && i < text.size() && text[i] == '.' && i + 1 < text.size();
  }
  return _is_ipv6_address(text);
}

std::optional<UrlParts> _split_url(std::string_view url) {
  std::string storage;
  std::string buffer;
  PartsView v;
  if (!split_view(valid_text(url, storage), buffer, v)) return std::nullopt;
  // Copies the views into owning strings, because `storage` and `buffer` end with this call.
  UrlParts parts{std::string(v.scheme), std::string(v.netloc), std::string(v.path),
                 std::string(v.params), std::string(v.query),  std::string(v.fragment)};
  for (char& c : parts.scheme) c = ascii_lower(c);
  return parts;
}

FormPairs _form_decode(std::string_view text) {
  FormPairs pairs;
  // Order and repeated names are kept; empty pieces are dropped.
  for_each_piece(text, [&](std::string_view name, std::string_view value) {
    pairs.emplace_back(decode_component(name), decode_component(value));
  });
  return pairs;
}

std::string _form_encode(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    append_encoded(out, pairs[i].first);
    out.push_back('=');
    append_encoded(out, pairs[i].second);
  }
  return out;
}

namespace {

// redact_url's result for `url` (valid UTF-8), split into `parts` when
// `split`, replacing the contents of `out`.
void redact_split(std::string_view url, bool split, const PartsView& parts, std::string& out) {
  if (!split || parts.scheme.empty() || parts.netloc.empty()) {
    if (url.find('@') == std::string_view::npos) {
      out.assign(url);
    } else {
      out = _redact_emails_in_string(url);
    }
    return;
  }

  bool redacted = false;
  std::string query_out;
  std::string_view query = parts.query;
  // A query with nothing to hash keeps its exact spelling, escapes included; re-encoding happens
  // only when a value is replaced.
  if (has_sensitive_pair(query)) {
    query_out = redact_pairs(query);
    query = query_out;
    redacted = true;
  }
  std::string fragment_out;
  std::string_view fragment = parts.fragment;
  // Once the query has been rewritten, a fragment with pairs is re-encoded too, sensitive or not.
  // A plain anchor such as "top" is left out, since re-encoding would make it "top=".
  if (fragment.find('=') != std::string_view::npos && (redacted || has_sensitive_pair(fragment))) {
    fragment_out = redact_pairs(fragment);
    fragment = fragment_out;
  }

  // `parts` must not view `out`, whose old contents end here while its capacity stays.
  out.clear();
  out.reserve(url.size() + 16);
  for (char c : parts.scheme) out.push_back(ascii_lower(c));
  out.append("://").append(parts.netloc).append(parts.path);
  if (!parts.params.empty()) out.append(";").append(parts.params);
  if (!query.empty()) out.append("?").append(query);
  if (!fragment.empty()) out.append("#").append(fragment);
  if (out.find('@') != std::string::npos) out = _redact_emails_in_string(out);
}

// extract_domain's result for a URL split into `parts` when `split`,
// replacing the contents of `out`.
void domain_of_split(bool split, const PartsView& parts, std::string& out) {
  out.clear();
  if (!split || parts.netloc.empty()) return;
  std::string_view host = parts.netloc;
  // Cuts at the last "@", the same rule brackets_valid uses, so both look at the same host.
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (std::size_t lb = host.find('['); lb != std::string_view::npos) {
    host.remove_prefix(lb + 1);
    // "[::1]:80" gives "::1". The brackets are handled first because cutting at the first colon
    // would break the address.
    host = host.substr(0, host.find(']'));
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!is_ascii(host)) {
    out = _to_lower(host);
    return;
  }
  out.assign(host);
  for (char& c : out) c = ascii_lower(c);
}

}  // namespace

std::string redact_url(std::string_view input) {
  std::string out;
  if (input.empty()) return out;
  std::string storage;
  std::string_view url = valid_text(input, storage);
  std::string buffer;
  PartsView parts;
  // `storage` and `buffer` stay in scope until the result is built, since `url` and `parts` may
  // point into them. After a failed split the helpers ignore `parts`.
  bool split = split_view(url, buffer, parts);
  redact_split(url, split, parts, out);
  return out;
}

std::string extract_domain(std::string_view input) {
  std::string storage;
  std::string_view url = valid_text(input, storage);
  std::string buffer;
  PartsView parts;
  bool split = split_view(url, buffer, parts);
  std::string out;
  domain_of_split(split, parts, out);
  return out;
}

void redact_url_and_domain(std::string_view input, std::string& redacted, std::string& domain) {
  std::string storage;
  std::string_view url = valid_text(input, storage);
  std::string buffer;
  PartsView parts;
  // Empty input needs no special case: it splits into empty parts and leaves both strings empty.
  bool split = split_view(url, buffer, parts);
  redact_split(url, split, parts, redacted);
  domain_of_split(split, parts, domain);
}

}  // namespace zolvane::pii
