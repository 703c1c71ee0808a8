// URL redaction: replaces personal data in visited URLs by short hashes before
// they leave the machine, and gives the lower-cased host of a URL.
//
// Both public operations are pure functions of their input: no state, no
// files, no logging, and they never throw. They may run on any thread.
//
// Input bytes: URLs come from browser databases and need not be valid UTF-8.
// On entry, redact_url and extract_domain replace each maximal invalid
// subpart of the input (as the WHATWG UTF-8 decoder delimits them) by one
// U+FFFD, then apply their rules to that text. Their results are therefore
// always valid UTF-8.
//
// The internal steps are declared in pii_internal.h, which only pii.cpp,
// its tests and the fuzz target include.
#pragma once

#include <string>
#include <string_view>

namespace zolvane::pii {

// The redacted URL. The empty text comes back unchanged. A URL with a scheme
// and a host part keeps everything but: the scheme lower-cased; leading
// characters U+0000..U+0020 and every tab, CR and LF removed; the separator
// of an empty query, fragment or parameter part dropped; query and fragment
// pairs re-encoded (form encoding) once a value of a sensitive name has been
// hashed; e-mail addresses replaced. Any other URL (no scheme, no host part,
// or one that cannot be split) only has its e-mail addresses replaced.
std::string redact_url(std::string_view url);

// The host of the URL lower-cased with the full Unicode lower-case mapping,
// without user information, port or IPv6 brackets; the empty text when the
// URL has no host part or cannot be split. No scheme is needed: "//host/x"
// has the host "host".
std::string extract_domain(std::string_view url);

// Both results at once, from a single reading of the URL: `redacted` gets
// redact_url(url) and `domain` extract_domain(url), replacing their
// contents. Their capacity is kept, so that a caller redacting many URLs
// into the same two strings need not allocate for each. Neither may be the
// storage `url` views.
void redact_url_and_domain(std::string_view url, std::string& redacted, std::string& domain);

}  // namespace zolvane::pii
