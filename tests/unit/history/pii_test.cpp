#include "history/pii.h"
#include "history/pii_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "unit/history/pii_email_reference.h"

namespace zolvane::pii {
namespace {

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out;
}

std::vector<std::string> matched_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const EmailMatch& m : _find_emails(text)) out.emplace_back(text.substr(m.begin, m.end - m.begin));
  return out;
}

// ---- Hashing and sensitive names -------------------------------------------

TEST(ShortHash, IsTheFirstEightHexDigitsOfSha256OverValueThenSalt) {
  EXPECT_EQ(_short_hash("abc"), "ba7816bf");
  EXPECT_EQ(_short_hash("ab", "c"), "ba7816bf");
  EXPECT_EQ(_short_hash("x y", "zip"), "28a8f206");
  EXPECT_EQ(_short_hash(""), "e3b0c442");
}

TEST(IsSensitive, MatchesAnyWordAsASubstringAfterFullLowerCasing) {
  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"Email", true},
      {"user_email", true},
      {"filename", true},
      {"hostname", true},
      {"guid", true},
      {"csrf_token", true},
      {"sessionState", true},
      {"iphone", true},
      {"CREDIT_CARD_NO", true},
      {"x-Api_Key-y", true},
      {"to\u212Aen", true},  // KELVIN SIGN lower-cases to ASCII "k"
      {"", false},
      {"q", false},
      {"page", false},
      {"nam", false},
      {"e-mail", false},
      {"api-key", false},
      {"U\u0130D", false},            // "İ" lower-cases to "i" plus a combining dot
      {"\uFF5A\uFF49\uFF50", false},  // full-width "zip" is not normalised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_sensitive(c.name), c.sensitive) << printable(c.name);
  }
}

TEST(IsSensitive, HoldsForEveryListedWordInAnyCase) {
  for (std::string_view word : _SENSITIVE_PARAMS) {
    std::string upper(word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(_is_sensitive(word)) << word;
    EXPECT_TRUE(_is_sensitive("x" + upper + "y")) << upper;
  }
}

// ---- Splitting -------------------------------------------------------------

TEST(SplitUrl, CutsTheSixPartsByTheirDelimiters) {
  struct Case {
    std::string url;
    UrlParts parts;
  } cases[] = {
      {"HTTP://User:Pw@Example.com:8080/a/b;p=1?q=2#frag",
       {"http", "User:Pw@Example.com:8080", "/a/b", "p=1", "q=2", "frag"}},
      {" \x01\x1F\thttps://ex\r\nample.com/p\tath?x=1 ", {"https", "example.com", "/path", "", "x=1 ", ""}},
      {"mailto:a@b.com", {"mailto", "", "a@b.com", "", "", ""}},
      {"about:blank", {"about", "", "blank", "", "", ""}},
      {"//host/x", {"", "host", "/x", "", "", ""}},
      {"1http://x/y", {"", "", "1http://x/y", "", "", ""}},
      {"ht_tp://x", {"", "", "ht_tp://x", "", "", ""}},
      {":foo", {"", "", ":foo", "", "", ""}},
      {"a+b-c.d://h", {"a+b-c.d", "h", "", "", "", ""}},
      {"http:/x;a/b;c;d", {"http", "", "/x;a/b", "c;d", "", ""}},
      {"http://h/a;b/c", {"http", "h", "/a;b/c", "", "", ""}},
      {"tel:+1;ext=2", {"tel", "", "+1", "ext=2", "", ""}},
      {"foo://h/a;b", {"foo", "h", "/a;b", "", "", ""}},
      {"http://h/p#f?x#y", {"http", "h", "/p", "", "", "f?x#y"}},
      {"http://h?q#f", {"http", "h", "", "", "q", "f"}},
      {"http://h#", {"http", "h", "", "", "", ""}},
      {"file:///etc/x", {"file", "", "/etc/x", "", "", ""}},
      {"http://[::1]:80/x", {"http", "[::1]:80", "/x", "", "", ""}},
      {"http://u[@[fe80::1%25eth0]/", {"http", "u[@[fe80::1%25eth0]", "/", "", "", ""}},
      {"http://[v7.a:b]/", {"http", "[v7.a:b]", "/", "", "", ""}},
      {"http://[::1]:[x]/", {"http", "[::1]:[x]", "/", "", "", ""}},
      {"http://b\u00FCcher.de/", {"http", "b\u00FCcher.de", "/", "", "", ""}},
      // NFKC changes the full-width letters but brings in no delimiter; the
      // "@" and ":" of the user information are left out of the test.
      {"http://u:p@\xEF\xBD\x85x.com/", {"http", "u:p@\xEF\xBD\x85x.com", "/", "", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_split_url(c.url), std::optional<UrlParts>(c.parts)) << printable(c.url);
  }
}

TEST(SplitUrl, FailsOnBadBracketsAndOnHostsThatNormaliseToDelimiters) {
  const char* cases[] = {
      "http://[::1/x",
      "http://::1]/",
      "http://[1.2.3.4]/",
      "http://[::1]x/",
      "http://a[::1]/",
      "http://[host]/",
      "http://[]/",
      "http://[::1]@host/",
      "http://[v.x]/",
      "http://[v1.]/",
      "http://[V1.x]/",
      "http://[::1%]/",
      "//[::1/",
      "http://ex\uFF03ample.com/",  // FULLWIDTH NUMBER SIGN
      "http://a\u2100b.com/",       // ACCOUNT OF, "a/c" under NFKC
      "http://a\uFF0Fb/",           // FULLWIDTH SOLIDUS
      "http://x\uFE56y/",           // SMALL QUESTION MARK
  };
  for (const char* url : cases) {
    EXPECT_EQ(_split_url(url), std::nullopt) << printable(url);
  }
}

TEST(Ipv6Address, AcceptsTheStandardTextForms) {
  const char* valid[] = {
      "::",
      "::1",
      "1::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "2001:DB8::8:800:200C:417a",
      "::FFFF:129.144.52.38",
      "::13.1.68.3",
      "::0.0.0.0",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5::1.2.3.4",
      "1::1.2.3.4",
      "0000:0:00:000:1:2:3:4",
      "fe80::1%eth0",
      "fe80::1%25",
      "fe80::1%a:b",
      "1:2:3:4:5:6:7:8%z",
  };
  for (const char* text : valid) {
    EXPECT_TRUE(_is_ipv6_address(text)) << text;
    EXPECT_TRUE(_is_bracketed_host(text)) << text;
  }
}

TEST(Ipv6Address, RejectsEverythingElse) {
  const char* invalid[] = {
      "",
      ":",
      ":::",
      "1:2",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      ":1::",
      "1::2:",
      "1:2:3:4:5:6:7::8",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "g::",
      "::+1",
      "::1 ",
      " ::1",
      "1.2.3.4",
      "::1.2.3",
      "::1.2.3.256",
      "::01.2.3.4",
      "::1.2.3.4.5",
      "::1..3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1.2.3.4:5",
      "a:1.2.3.4",
      "::1%",
      "::1%a%b",
      "%eth0",
      "1:2:3:4:5:6:7:8:",
      "::\xC3\xA9",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(_is_ipv6_address(text)) << printable(text);
  }
}

TEST(BracketedHost, AcceptsTheFutureFormOnlyWithHexDigitsADotAndMore) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"v1.x", true},  {"vF0.a:b", true}, {"v1.\xC3\xA9", true}, {"v.x", false},     {"v1.", false}, {"v1x", false},
      {"V1.x", false}, {"vg.x", false},   {"v", false},          {"1.2.3.4", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_bracketed_host(c.text), c.valid) << c.text;
  }
}

// ---- Form decoding and encoding ------------------------------------------

TEST(FormDecode, SplitsAtAmpersandsOnlyAndDecodesEachSide) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    FormPairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&b==c&", {{"a", ""}, {"", "x"}, {"b", "=c"}}},
      {"a;b=c;d", {{"a;b", "c;d"}}},
      {"x+y=%2B%20", {{"x y", "+ "}}},
      {"t=%7e&T=%7E", {{"t", "~"}, {"T", "~"}}},
      {"p=%zz%4%41%", {{"p", "%zz%4A%"}}},
      {"caf%C3%A9=%E2%82", {{"caf\xC3\xA9", R}}},
      {"v=%C3\xC3\xA9", {{"v", R + "\xC3\xA9"}}},
      {"v=\xC3\xA9%A9", {{"v", "\xC3\xA9" + R}}},
      {"v=%ED%A0%80", {{"v", R + R + R}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_form_decode(c.text), c.pairs) << printable(c.text);
  }
}

TEST(FormEncode, WritesEveryByteInOneCanonicalForm) {
  struct Case {
    FormPairs pairs;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"a b", "/@+~"}}, "a+b=%2F%40%2B~"},
      {{{"k", "\xEF\xBF\xBD"}}, "k=%EF%BF%BD"},
      {{{"", ""}, {"x", ""}}, "=&x="},
      {{{"caf\xC3\xA9", "*'()!;:&="}}, "caf%C3%A9=%2A%27%28%29%21%3B%3A%26%3D"},
      {{{"A-z_0.9~", "\x01\x7F"}}, "A-z_0.9~=%01%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_form_encode(c.pairs), c.text) << c.text;
  }
  EXPECT_EQ(_form_encode(_form_decode("flag&&t=%7e&s=%2b+x")), "flag=&t=~&s=%2B+x");
}

// ---- E-mail matcher -----------------------------------------------------

TEST(FindEmails, FollowsUnicodeWordBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::string> matches;
  } cases[] = {
      {"contact john.doe@example.com today", {"john.doe@example.com"}},
      {"a@b.cc, c@d.ee", {"a@b.cc", "c@d.ee"}},
      {"user_name@Example.COM", {"user_name@Example.COM"}},
      {"1@2.ab", {"1@2.ab"}},
      // Before the address: a letter or number blocks a start at a word
      // character; a combining mark does not.
      {"\xC3\xB1john@example.com", {}},  // ñ
      {"\xC3\xB1jo.hn@example.com", {".hn@example.com"}},
      {"\u00BDa-b@example.com", {"-b@example.com"}},  // ½
      {"\u00F1a%b+c@example.com", {"%b+c@example.com"}},
      {"\xC3\xB1_john@example.com", {}},
      {"\xCC\x81john@example.com", {"john@example.com"}},  // U+0301 alone
      {"e\xCC\x81john@example.com", {"john@example.com"}},
      {"\xF0\x9D\x90\x9Ajohn@example.com", {}},                    // U+1D41A, a letter
      {"\xF0\x9F\x98\x80john@example.com", {"john@example.com"}},  // an emoji
      // Leading non-word characters of the local part.
      {"..john@example.com", {"john@example.com"}},
      {" +john@example.com", {"john@example.com"}},
      {"x..john@example.com", {"x..john@example.com"}},
      {"\xC3\xA9+john@example.com", {"+john@example.com"}},
      {"ab cd@example.com", {"cd@example.com"}},
      {"a<b>john@example.com", {"john@example.com"}},
      // After the domain.
      {"john@example.com\xC3\xA9", {}},
      {"john@mail.example.com\xC3\xA9", {"john@mail.example"}},
      {"john@mail.example.com\xC2\xB2", {"john@mail.example"}},
      {"john@mail.example.com_", {"john@mail.example"}},
      {"john@example.com_", {}},
      {"john@mail.example.com5", {"john@mail.example"}},
      {"john@example.com5", {}},
      {"john@example.com\xCC\x81", {"john@example.com"}},
      {"john@mail.example.com\xF0\x9D\x90\x9A", {"john@mail.example"}},
      {"john@example.com.", {"john@example.com"}},
      {"john@example.com-", {"john@example.com"}},
      {"john@-example.com", {"john@-example.com"}},
      // Label lengths.
      {"john@a.b.example.org", {"john@a.b.example.org"}},
      {"john@example.c", {}},
      {"john@mail.example.c", {"john@mail.example"}},
      {"john@a.b.c", {}},
      {"john@example.", {}},
      {"john@.com", {}},
      {"john@", {}},
      {"@example.com", {}},
      // Matches never overlap; the search resumes at the end of a match.
      {"a@b.co@c.de", {"a@b.co"}},
      {"x@y@z.com", {"y@z.com"}},
      {"a@b.cc.1@d.ee", {"a@b.cc", ".1@d.ee"}},
      {"john%40example.com", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matched_texts(c.text), c.matches) << printable(c.text);
  }
}

TEST(FindEmails, AgreesWithANaiveBacktrackingMatcherOnGeneratedText) {
  const std::vector<std::string> atoms = {
      "a",
      "Z",
      "x",
      "1",
      "_",
      ".",
      "-",
      "+",
      "%",
      "@",
      "@",
      "@",
      " ",
      "#",
      "/",
      "co",
      "de",
      "b.cc",
      "\xC3\xB1",
      "\xC2\xBD",
      "\xCC\x81",
      "\xC3\xA9",
      "\xC2\xB2",
      "\xE2\x80\xAF",
      "\xF0\x9D\x90\x9A",
      "\xF0\x9F\x98\x80",
  };
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += atoms[pick(rng)];
    ASSERT_EQ(_find_emails(text), testing::reference_email_matches(text)) << printable(text);
  }
}

TEST(RedactEmailsInString, ReplacesEachMatchByTheHashOfItsText) {
  EXPECT_EQ(_redact_emails_in_string("to john@example.com and a@b.cc."), "to REDACTED_855f96e9 and REDACTED_a8c4271f.");
  EXPECT_EQ(_redact_emails_in_string("no address here"), "no address here");
  EXPECT_EQ(_redact_emails_in_string(""), "");
}

TEST(WordChar, CoversLettersNumbersAndUnderscoreButNotMarks) {
  struct Case {
    char32_t cp;
    bool word;
  } cases[] = {
      {U'a', true},       {U'Z', true},       {U'7', true},       {U'_', true},       {U'\u00F1', true},
      {U'\u00BD', true},  {U'\u00B2', true},  {U'\u2165', true},  {U'\u01C5', true},  {U'\u02B0', true},
      {U'\u4E2D', true},  {U'\u0661', true},  {U'-', false},      {U'.', false},      {U' ', false},
      {U'\u0301', false}, {U'\u093F', false}, {U'\u00A0', false}, {U'\u2014', false}, {U'\U0001F600', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_word_char(c.cp), c.word) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

// ---- redact_url ---------------------------------------------------------

struct RedactCase {
  std::string url;
  std::string redacted;
};

void expect_redactions(const std::vector<RedactCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.redacted) << printable(c.url);
  }
}

TEST(RedactUrl, RebuildsTheWorkedExampleQuery) {
  EXPECT_EQ(redact_url("https://shop.example/cart?q=a%20b&zip=x+y&flag&&t=%7e&Zip=&p=caf%C3%A9/1"),
            "https://shop.example/cart?q=a+b&zip=REDACTED_28a8f206&flag=&t=~&Zip=&p=caf%C3%A9%2F1");
}

TEST(RedactUrl, LeavesAQueryWithoutSensitiveValuesByteForByte) {
  expect_redactions({
      {"", ""},
      {"HTTPS://Example.com/a?b=1&&c&d=%7e#", "https://Example.com/a?b=1&&c&d=%7e"},
      {"http://h/p?", "http://h/p"},
      {"http://h/p;?#", "http://h/p"},
      {"http://h/p;jsessionid=abc?x=1", "http://h/p;jsessionid=abc?x=1"},
      {"http://h/?zip=&Email", "http://h/?zip=&Email"},
      {"http://h/p?a=1 #frag=x/y", "http://h/p?a=1 #frag=x/y"},
      {"\x01 \thttps://h/p\tq?x=1\r\n", "https://h/pq?x=1"},
  });
}

TEST(RedactUrl, HashesEachSensitiveValueWithItsDecodedName) {
  expect_redactions({
      {"http://h/?filename=a&hostname=b&guid=c&sessionState=d",
       "http://h/?filename=REDACTED_a354d2d6&hostname=REDACTED_c841cb55&guid=REDACTED_c2fe6a07"
       "&sessionState=REDACTED_f88dbc79"},
      {"http://h/?email=a&email=b", "http://h/?email=REDACTED_ea92064e&email=REDACTED_26121d22"},
      {"http://h/?zip=x+y", "http://h/?zip=REDACTED_28a8f206"},
      {"http://h/?zip=x%20y", "http://h/?zip=REDACTED_28a8f206"},
      {"http://h/?ZIP=x+y", "http://h/?ZIP=REDACTED_009476c1"},
      {"http://h/?Token=x&Token=y", "http://h/?Token=REDACTED_cf22f71f&Token=REDACTED_159ceb65"},
      {"http://h/?z%69p=1", "http://h/?zip=REDACTED_e34f80fc"},
      {"http://h/?to%E2%84%AAen=v", "http://h/?to%E2%84%AAen=REDACTED_49d79491"},
      {"http://h/?token=%C3", "http://h/?token=REDACTED_46e76b06"},
      {"http://h/?token=\xE0\x80&a=%FF%41", "http://h/?token=REDACTED_828ed450&a=%EF%BF%BDA"},
  });
}

TEST(RedactUrl, TreatsFragmentPairsLikeQueryPairsWithOneSharedFlag) {
  expect_redactions({
      {"http://h/p?q=1#access_token=abc&state=x/y", "http://h/p?q=1#access_token=REDACTED_930504ad&state=x%2Fy"},
      {"http://h/p?token=t#a=b/c", "http://h/p?token=REDACTED_662a2d34#a=b%2Fc"},
      {"http://h/p?token=t#b/c", "http://h/p?token=REDACTED_662a2d34#b/c"},
      {"http://h/p#/route?token=v", "http://h/p#%2Froute%3Ftoken=REDACTED_414d52b9"},
      {"http://h/p#section-2", "http://h/p#section-2"},
  });
}

TEST(RedactUrl, ReplacesAddressesThatStillReadAsAddresses) {
  expect_redactions({
      {"http://h/u/john@example.com/x", "http://h/u/REDACTED_855f96e9/x"},
      {"http://h/?to=john@example.com", "http://h/?to=REDACTED_855f96e9"},
      {"http://h/?to=john@example.com&pwd=x", "http://h/?to=john%40example.com&pwd=REDACTED_bc4c5794"},
      {"http://h/?to=john%40example.com", "http://h/?to=john%40example.com"},
      {"https://john:secret@example.com/x", "https://john:REDACTED_85b5c9aa/x"},
  });
}

TEST(RedactUrl, AppliesOnlyTheEmailStepWithoutSchemeOrHostPart) {
  expect_redactions({
      {"mailto:John@Example.com?subject=x", "mailto:REDACTED_3315feb8?subject=x"},
      {"about:blank", "about:blank"},
      {"file:///home/a@b.cc/x?token=1", "file:///home/REDACTED_a8c4271f/x?token=1"},
      {"//h/?token=1", "//h/?token=1"},
      {" \tMAILTO:x?token=1", " \tMAILTO:x?token=1"},
      {"http://[1.2.3.4]/?email=a", "http://[1.2.3.4]/?email=a"},
      {"HTTP://[::1/a@example.com?token=t", "HTTP://[::1/REDACTED_08168cd8?token=t"},
      {"http://a\u2100b.com/?token=t", "http://a\u2100b.com/?token=t"},
  });
}

TEST(RedactUrl, ReplacesInvalidUtf8BeforeApplyingTheRules) {
  expect_redactions({
      {"\xC3", "\xEF\xBF\xBD"},
      {"http://h/\xFF?x=1", "http://h/\xEF\xBF\xBD?x=1"},
      {"HTTP://h/?q=\xED\xA0\x80#", "http://h/?q=\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"mailto:\xFFjohn@example.com", "mailto:\xEF\xBF\xBDREDACTED_855f96e9"},
  });
}

// ---- extract_domain ------------------------------------------------------

TEST(ExtractDomain, GivesTheLowerCasedHostWithoutUserPortOrBrackets) {
  struct Case {
    std::string url;
    std::string domain;
  } cases[] = {
      {"", ""},
      {"https://User:Pw@WWW.Example.COM:8443/x", "www.example.com"},
      {"http://a@b@Host/", "host"},
      {"http://[2001:DB8::1]:80/", "2001:db8::1"},
      {"http://[FE80::1%ETH0]/", "fe80::1%eth0"},
      {"http://u[@[::1]/", "::1"},
      {"//Host.Example/x", "host.example"},
      {"http:\t//h\nost/", "host"},
      {"http://host:8080", "host"},
      {"HTTP://B\u00DCCHER.de/", "b\u00FCcher.de"},
      {"http://\xC4\xB0.com/", "i\xCC\x87.com"},  // İ: full mapping keeps the dot above
      {"http://H\xE9llo.com/", "h\xEF\xBF\xBDllo.com"},
      {"http://user@/", ""},
      {"http://:80/", ""},
      {"mailto:a@b.com", ""},
      {"http:/x", ""},
      {"file:///etc", ""},
      {"host/x", ""},
      {"http://[::1/", ""},
      {"http://[1.2.3.4]/", ""},
      {"http://ex\uFF03ample.com/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_domain(c.url), c.domain) << printable(c.url);
  }
}


// ---- redact_url_and_domain ------------------------------------------------

// Each text is run through the same two strings after the one before it, so
// that anything left over from a longer or differently shaped URL shows.
void expect_agreement_in_sequence(const std::vector<std::string>& urls) {
  std::string redacted = "left over";
  std::string domain = "left.over";
  for (const auto& url : urls) {
    redact_url_and_domain(url, redacted, domain);
    EXPECT_EQ(redacted, redact_url(url)) << printable(url);
    EXPECT_EQ(domain, extract_domain(url)) << printable(url);
  }
}

TEST(RedactUrlAndDomain, AgreesWithRedactUrlAndExtractDomainOnEveryKindOfUrl) {
  std::vector<std::string> urls = {
      "https://www.shop123.co.uk/cart/item-4?utm_source=news&fbclid=1",
      "",
      "https://User:Pw@WWW.Example.COM:8443/x?email=jane@mail.example#token=t",
      "HTTP://B\u00DCCHER.de/?q=caf%C3%A9",
      "http://[2001:DB8::1]:80/p;jsessionid=abc?x=1",
      "mailto:John@Example.com?subject=x",
      "//Host.Example/x?token=1",
      "\x01 \thttps://h/p\tq?x=1\r\n",
      "http://H\xE9llo.com/\xFF?token=\xC3",
      "http://h/p?q=1#access_token=abc&state=x/y",
      "about:blank",
      "http://[::1/a@example.com?token=t",
      "http://ex\uFF03ample.com/",
      "file:///home/a@b.cc/x?token=1",
      "https://www.google.com/search?q=news+shop&client=firefox-b-d",
      "x",
  };
  expect_agreement_in_sequence(urls);
  std::reverse(urls.begin(), urls.end());
  expect_agreement_in_sequence(urls);
}

TEST(RedactUrlAndDomain, AgreesWithRedactUrlAndExtractDomainOnGeneratedUrls) {
  const std::vector<std::string> pieces = {
      "http", "HTTPS", "://", ":", "/", "//", "@", "[", "]", "::1", "?", "#", "&", "=", ";", "token", "Email",
      "a.b", "x@y.cc", "%41", "%", "+", "\xFF", "\xC3", "\t", "\u00C9", "\u2100", "host", "WWW.Ex.COM", ":80", " "};
  std::mt19937 rng(17);
  std::vector<std::string> urls;
  for (int i = 0; i < 3000; ++i) {
    std::string url;
    for (std::uint32_t n = rng() % 12; n > 0; --n) url += pieces[rng() % pieces.size()];
    urls.push_back(std::move(url));
  }
  expect_agreement_in_sequence(urls);
}

}  // namespace
}  // namespace zolvane::pii
