// What the README and the registration page promise a member about the
// addresses that leave the computer, checked through redact_url alone. The
// words are written out here as the member reads them, on purpose: a test
// that looped over the agent's own list would keep passing when a word is
// dropped from it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "history/pii.h"

namespace zolvane::pii {
namespace {

// A parameter is replaced when its name, lower-cased, contains any of these.
constexpr std::string_view kPromisedWords[] = {
    "email",  "name",    "phone",  "address",     "zip",         "postal", "dob",      "birthdate",
    "birth_date", "ssn", "password", "passwd",    "pwd",         "token",  "apikey",   "api_key",
    "session", "uid",    "userid", "user_id",     "card_number", "credit_card", "cvv",
};

// Names the README gives as going out as they stand, and a few more that
// contain none of the words.
constexpr std::string_view kNamesThatStay[] = {"q", "search", "postcode", "city", "page", "lang"};

constexpr std::string_view kSecret = "hunter2-123-45-6789";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string title(std::string_view s) {
  std::string out(s);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// bIrTh_DaTe: every other letter upper-cased, starting with the second.
std::string alternating(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 1; i < out.size(); i += 2) {
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool has_code_for(const std::string& redacted, const std::string& name) {
  return std::regex_search(redacted, std::regex(name + "=REDACTED_[0-9a-f]{8}(&|$)"));
}

struct Place {
  const char* what;
  // The URL with the sensitive pair and a pair that must stay beside it.
  std::string (*url)(const std::string& name, const std::string& kept);
};

const Place kPlaces[] = {
    {"in the query",
     [](const std::string& name, const std::string& kept) {
       return "https://shop.example/checkout?" + kept + "=keep&" + name + "=" + std::string(kSecret) + "&page=2";
     }},
    {"first in the query",
     [](const std::string& name, const std::string& kept) {
       return "https://shop.example/checkout?" + name + "=" + std::string(kSecret) + "&" + kept + "=keep";
     }},
    {"in the fragment",
     [](const std::string& name, const std::string& kept) {
       return "https://app.example/#" + kept + "=keep&" + name + "=" + std::string(kSecret);
     }},
    {"in the fragment's query",
     [](const std::string& name, const std::string& kept) {
       return "https://app.example/start?" + kept + "=keep#/account?" + name + "=" + std::string(kSecret);
     }},
};

TEST(RedactionPromise, ReplacesTheValueOfEveryPromisedNameInAnyCaseAndPlace) {
  for (std::string_view word : kPromisedWords) {
    const std::string casings[] = {std::string(word), upper(word), title(word), alternating(word),
                                   "my_" + std::string(word) + "_field"};
    for (const std::string& name : casings) {
      for (const Place& place : kPlaces) {
        const std::string url = place.url(name, "q");
        const std::string redacted = redact_url(url);
        SCOPED_TRACE(std::string(place.what) + ": " + url + " -> " + redacted);
        EXPECT_EQ(redacted.find(kSecret), std::string::npos);
        EXPECT_TRUE(has_code_for(redacted, name));
        EXPECT_NE(redacted.find("q=keep"), std::string::npos);
      }
    }
  }
}

TEST(RedactionPromise, SendsOtherNamesAndSearchTermsAsTheyStand) {
  for (std::string_view kept : kNamesThatStay) {
    for (const std::string& name : {std::string(kept), upper(kept)}) {
      const std::string alone[] = {
          "https://shop.example/list?" + name + "=hiv+test+near+me&sort=asc",
          "https://app.example/#" + name + "=hiv+test+near+me",
          "https://app.example/p#/route?" + name + "=hiv+test+near+me",
      };
      for (const std::string& url : alone) {
        EXPECT_EQ(redact_url(url), url);
      }
      // Beside a replaced value the pair still goes out with its value.
      for (const Place& place : kPlaces) {
        const std::string url = place.url("password", name);
        const std::string redacted = redact_url(url);
        EXPECT_NE(redacted.find(name + "=keep"), std::string::npos) << url << " -> " << redacted;
        EXPECT_TRUE(has_code_for(redacted, "password")) << url << " -> " << redacted;
      }
    }
  }
}

TEST(RedactionPromise, TheCodeDependsOnTheValueAndTheName) {
  const std::string a = redact_url("https://h.example/?ssn=123-45-6789");
  const std::string b = redact_url("https://h.example/?ssn=123-45-6780");
  const std::string c = redact_url("https://h.example/?SSN=123-45-6789");
  EXPECT_EQ(a, redact_url("https://h.example/?ssn=123-45-6789"));
  EXPECT_NE(a.substr(a.find("REDACTED_")), b.substr(b.find("REDACTED_")));
  EXPECT_NE(a.substr(a.find("REDACTED_")), c.substr(c.find("REDACTED_")));
}

// ---- e-mail addresses ------------------------------------------------------

std::string regex_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

TEST(RedactionPromise, ReplacesEveryAddressWrittenWithAnAtSignAnywhereInTheUrl) {
  const char* addresses[] = {"ann@example.org", "John.Doe@Example.COM", "ANN+news@MAIL.EXAMPLE.CO.UK",
                             "x_y-z%q@sub-domain.example.museum"};
  // Around the address: what goes out unchanged before and after it.
  const struct {
    const char* before;
    const char* after;
  } places[] = {
      {"https://mail.example/u/", "/inbox?q=keep"},
      {"https://mail.example/compose?q=keep&to=", ""},
      {"https://mail.example/?q=keep#to=", "&page=2"},
      {"mailto:", "?subject=keep"},
      {"no-scheme text ", " and more"},
  };
  for (const char* address : addresses) {
    for (const auto& place : places) {
      const std::string url = place.before + std::string(address) + place.after;
      const std::string redacted = redact_url(url);
      EXPECT_TRUE(std::regex_match(
          redacted, std::regex(regex_escaped(place.before) + "REDACTED_[0-9a-f]{8}" + regex_escaped(place.after))))
          << url << " -> " << redacted;
    }
  }
  // The code is of the address itself: the same address, the same code.
  const auto code = [](const std::string& url) {
    const std::string s = redact_url(url);
    const auto at = s.find("REDACTED_");
    return at == std::string::npos ? std::string() : s.substr(at, 17);
  };
  EXPECT_NE(code("https://mail.example/?to=ann@example.org"), "");
  EXPECT_EQ(code("https://mail.example/u/ann@example.org/"), code("https://mail.example/?to=ann@example.org"));
  EXPECT_NE(code("https://mail.example/?to=ann@example.org"), code("https://mail.example/?to=bob@example.org"));
}

TEST(RedactionPromise, LetsThroughOnlyTheAddressesTheReadmeSaysSlipThrough) {
  struct Case {
    std::string url;
    std::string sent;  // a regular expression
  } cases[] = {
      // Written with %40.
      {"https://mail.example/?to=ann%40example.org", R"(https://mail\.example/\?to=ann%40example\.org)"},
      // Beside a replaced value the query is re-encoded, "@" as "%40", first.
      {"https://mail.example/?name=x&ref=ann@example.org",
       R"(https://mail\.example/\?name=REDACTED_[0-9a-f]{8}&ref=ann%40example\.org)"},
      // Not addresses: nothing after the "@", or no dot and top-level name.
      {"https://h.example/@handle/posts", R"(https://h\.example/@handle/posts)"},
      {"https://h.example/?to=root@localhost", R"(https://h\.example/\?to=root@localhost)"},
  };
  for (const Case& c : cases) {
    const std::string redacted = redact_url(c.url);
    EXPECT_TRUE(std::regex_match(redacted, std::regex(c.sent))) << c.url << " -> " << redacted;
  }
}

}  // namespace
}  // namespace zolvane::pii
