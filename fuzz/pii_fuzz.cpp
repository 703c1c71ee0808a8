// Properties of URL redaction on arbitrary bytes:
//  - neither operation crashes, and both return valid UTF-8;
//  - extract_domain's result is already lower-cased;
//  - a URL without scheme or host part (or one that cannot be split) comes
//    back with nothing changed but its e-mail matches, which are those a
//    naive backtracking matcher finds;
//  - form decoding and the canonical encoding round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "history/pii.h"
#include "history/pii_internal.h"
#include "unit/history/pii_email_reference.h"

namespace {

using namespace zolvane::pii;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// The text with each match replaced as the e-mail step must replace it.
std::string expected_email_step(std::string_view text, const std::vector<EmailMatch>& matches) {
  std::string out;
  std::size_t done = 0;
  for (const EmailMatch& m : matches) {
    out.append(text.substr(done, m.begin - done));
    out.append("REDACTED_").append(_short_hash(text.substr(m.begin, m.end - m.begin)));
    done = m.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string redacted = redact_url(input);
  std::string domain = extract_domain(input);
  check(zolvane::text::is_valid_utf8(redacted), "redact_url returns valid UTF-8");
  check(zolvane::text::is_valid_utf8(domain), "extract_domain returns valid UTF-8");
  check(_to_lower(domain) == domain, "extract_domain returns a lower-cased host");
  check(input.empty() == redacted.empty(), "redact_url keeps non-empty input non-empty");

  std::string text = zolvane::text::to_valid_utf8(input);
  // The naive matcher is cubic; long inputs only get the other checks.
  if (text.size() <= 512) {
    std::vector<EmailMatch> reference = zolvane::testing::reference_email_matches(text);
    check(_find_emails(text) == reference, "e-mail matches agree with the naive matcher");
    std::optional<UrlParts> parts = _split_url(text);
    if (!parts || parts->scheme.empty() || parts->netloc.empty()) {
      check(redacted == expected_email_step(text, reference), "only e-mail matches change without scheme or host");
    }
  }

  FormPairs pairs = _form_decode(text);
  check(_form_decode(_form_encode(pairs)) == pairs, "form encoding round-trips");
  return 0;
}
