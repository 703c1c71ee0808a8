/*
 * Tests the uploader from JSON text to account calls, running the HTTP cases against local
 * endpoints that answer from a queue of scripted faults. The text, cutting and origin checks are
 * plain function calls; the rest go through _post, directly or by way of the account functions.
 * Those tests cross-check several records of one call: its result or exception, the requests the
 * endpoint logged, the waits passed to the sleep hook and the captured log lines. The sleep hook,
 * timeout, CA file and configured URL are set outside the calls they affect, so a test has to
 * queue its faults and set these first, and they must be put back afterwards.
 */
#include "upload/uploader.h"
#include "upload/uploader_internal.h"

#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "os/interrupt.h"
#include "support/endpoint_suite.h"
#include "support/local_endpoint.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace zolvane::uploader {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zolvane::testing::LocalEndpoint;
using zolvane::testing::ScopedConfig;
using zolvane::testing::TempDir;

// ------------------------------------------------------------ request text

TEST(RequestText, KeepsMemberOrderWithSpacedSeparators) {
  Json payload = Json::object();
  payload["action"] = "trackUrls";
  // "zeta" goes in before "alpha", and "b" before "a" inside it, so a writer that sorted member
  // names would fail here.
  payload["zeta"] = Json::array({1, -2, 3.5, true, false, nullptr});
  payload["alpha"] = Json::object({{"b", Json::array()}, {"a", Json::object()}});
  EXPECT_EQ(to_request_text(payload),
            R"({"action": "trackUrls", "zeta": [1, -2, 3.5, true, false, null], "alpha": {"b": [], "a": {}}})");
}

TEST(RequestText, WritesNumbersAsTheStateTextDoesAndRefusesNonJsonValues) {
  // The fourth number does not fit in 64 bits and 1e400 is beyond the range of a double, yet both
  // have to come out digit for digit instead of as a rounded float or infinity. Of the seven, just
  // -2.5e-8 changes its spelling: its exponent is padded to two digits, giving -2.5e-08.
  Json numbers = *parse_json(R"([0, -7, 18446744073709551615, 123456789012345678901234567890, 0.1, 1e400, -2.5e-8])");
  EXPECT_EQ(to_request_text(numbers), R"([0, -7, 18446744073709551615, 123456789012345678901234567890, 0.1, 1e400, -2.5e-08])");
  // JSON has no spelling for NaN or for raw bytes. The writer has to throw for them, since a
  // substitute such as null would change the data without notice.
  EXPECT_THROW(to_request_text(Json::object({{"x", std::numeric_limits<double>::quiet_NaN()}})), std::invalid_argument);
  EXPECT_THROW(to_request_text(Json::binary({1, 2})), std::invalid_argument);
}

TEST(RequestText, EscapesEverythingOutsidePrintableAscii) {
  // Inputs are raw UTF-8 bytes. A code point above U+FFFF needs two escapes: for U+1F600,
  // subtracting 0x10000 leaves 0xF600, whose upper ten bits (0x3D) give d83d and lower ten bits
  // (0x200) give de00. DEL (0x7f) is ASCII but not printable, so it is escaped too. A byte that is
  // not valid UTF-8 becomes U+FFFD and does not make the call fail.
  struct Case {
    const char* utf8;
    const char* expected;
  } cases[] = {
      {"plain / text ~", R"("plain / text ~")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac \xef\xbf\xbf", R"("\u20ac \uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_request_text(Json(c.utf8)), c.expected) << c.utf8;
  }
  // Member names go through the same escaping as values.
  EXPECT_EQ(to_request_text(Json::object({{"k\xc3\xa9y", "v"}})), R"({"k\u00e9y": "v"})");
}

// ------------------------------------------------------------ answer text

// "http://127.0.0.1:PORT" of a local endpoint's tracker address.
std::string origin_part(const std::string& url) { return url.substr(0, url.find("/prod/")); }

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACharacterBoundaryWithAMark) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The limit counts bytes of kept text and leaves out the mark, so a cut result may be longer
  // than the limit. "ab", the euro sign and "z" make 6 bytes: at limit 4 the cut would fall inside
  // the euro sign, so it moves back to 2 kept bytes and reports 4 cut. If the first character is
  // already too long, nothing but the mark remains. A text of exactly the limit is left unmarked.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026 (1 bytes cut)"},
      {"ab" + euro + "z", 4, "ab\u2026 (4 bytes cut)"},  // the euro sign is not split
      {"ab" + euro + "z", 5, "ab" + euro + "\u2026 (1 bytes cut)"},
      {euro + euro, 2, "\u2026 (6 bytes cut)"},
      {std::string(5'000'000, 'x'), MAX_ANSWER_TEXT_BYTES,
       std::string(MAX_ANSWER_TEXT_BYTES, 'x') + "\u2026 (" + std::to_string(5'000'000 - MAX_ANSWER_TEXT_BYTES) +
           " bytes cut)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << c.text.substr(0, 20) << " / " << c.limit;
  }
}

TEST(SameOrigin, NeedsTheSameSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://api.example.org/prod/tracker", "https://api.example.org/other?x=1", true},
      {"https://api.example.org/prod/tracker", "HTTPS://API.Example.ORG/prod/tracker", true},
      {"https://api.example.org/prod/tracker", "https://api.example.org:443/prod/tracker", true},
      {"http://127.0.0.1:8080/prod/tracker", "http://127.0.0.1:8080/x", true},
      {"https://api.example.org/prod/tracker", "http://api.example.org/prod/tracker", false},
      {"http://api.example.org/prod/tracker", "https://api.example.org/prod/tracker", false},
      {"https://api.example.org/prod/tracker", "https://evil.example.net/prod/tracker", false},
      {"https://api.example.org/prod/tracker", "https://api.example.org.evil.net/prod/tracker", false},
      {"https://api.example.org/prod/tracker", "https://api.example.org:8443/prod/tracker", false},
      {"http://127.0.0.1:8080/prod/tracker", "http://localhost:8080/prod/tracker", false},
      {"https://api.example.org/prod/tracker", "https://user@evil.example.net/", false},
      {"https://api.example.org/prod/tracker", "not a url", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// ------------------------------------------------------------ _post

Json click_entry(const std::string& url) {
  return Json::object({{"uid", "u-1"},
                       {"browser", "Chrome"},
                       {"platform", "desktop"},
                       {"url", url},
                       {"visit_ts", "2024-03-05T07:08:09.123Z"},
                       {"delivered", "2024-03-06"},
                       {"common_name", ""},
                       {"ticker", ""},
                       {"domain", "example.org"}});
}

Json track_payload() {
  // The action doubles as the name in the retry lines, as in "Retrying trackUrls (attempt 2/5)".
  return Json::object({{"action", "trackUrls"}, {"clickstreamData", Json::array({click_entry("https://example.org/")})}});
}

// Fixture for tests that post to the suite's endpoint_. SetUp points the configuration at it and
// swaps the real waiting between attempts for a recorder, so a test can read the retry schedule
// from waits_ without spending the time. Tests queue faults on the endpoint, call _post, then
// compare its outcome with endpoint_->requests(), waits_ and the captured log records.
class PostTest : public zolvane::testing::LocalEndpointSuite {
 protected:

  void SetUp() override {
    // Tests compare request counts with absolute numbers, so the log of requests has to start
    // empty.
    endpoint_->reset();
    config_.emplace(Platform::Other, std::map<std::string, std::string>{{"ZOLVANE_LAMBDA_URL", endpoint_->url()}});
    // A full run of five attempts would otherwise take 37 seconds of real waiting. The lambda
    // holds this, so it must not stay installed longer than the fixture lives.
    testing::set_retry_sleep([this](double seconds) { waits_.push_back(seconds); });
  }
  void TearDown() override {
    // Drops the lambda that points into this fixture; an empty function brings back the product's
    // own wait. The timeout and CA file are cleared as well, because a test may have changed them
    // and the next one must not inherit that.
    testing::set_retry_sleep({});
    testing::set_timeout_seconds(0);
    testing::set_ca_file("");
  }

  void use_url(const std::string& url) {
    // Ends the old scoped configuration before the new one begins, so that the two do not overlap.
    config_.reset();
    config_.emplace(Platform::Other, std::map<std::string, std::string>{{"ZOLVANE_LAMBDA_URL", url}});
  }

  // Picks the uploader's lines that begin with "Retrying", in the order they were logged, and
  // checks on the way that they have level Info. Captured records are not cleared between passes
  // of a test's loop, so the result covers the whole test so far.
  std::vector<std::string> retry_lines() const {
    std::vector<std::string> out;
    for (const auto& r : records_.records()) {
      // rfind with position 0 can match at the start of the message only, which makes it a prefix
      // test.
      if (r.logger == "zolvane_panel.uploader" && r.message.rfind("Retrying", 0) == 0) {
        EXPECT_EQ(r.level, logging::Level::Info);
        out.push_back(r.message);
      }
    }
    return out;
  }

  // Unlike retry_lines, takes the records of every logger, which lets a test show that some text
  // was logged nowhere.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records_.records()) out.push_back(r.message);
    return out;
  }

  // Runs the call and returns the text of the UploadError it throws. A call that returns normally
  // is recorded as a test failure and yields "", so the caller's own comparison still runs. An
  // exception of another type is not caught and fails the test.
  template <typename Call>
  static std::string post_failure_of(Call call) {
    try {
      call();
    } catch (const UploadError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no UploadError";
    return "";
  }

  // The same for a direct _post. Passing false for raise_on_failure covers failures that are
  // thrown regardless of it, such as an answer that is not JSON.
  static std::string post_failure(const Json& payload, bool raise_on_failure = true) {
    try {
      _post(payload, raise_on_failure);
    } catch (const UploadError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no UploadError";
    return "";
  }

  // Optional so that use_url can replace the configuration in the middle of a test.
  std::optional<ScopedConfig> config_;
  // Seconds asked for before each retry, in order. Resetting the endpoint does not touch this, so
  // a loop that checks it per case has to clear it itself.
  std::vector<double> waits_;
  logging::CapturedRecords records_;
};

TEST_F(PostTest, SendsTheBodyAsAsciiJsonWithItsContentType) {
  // The URL mixes a two-byte character, one that needs a surrogate pair, and DEL, so the body on
  // the wire proves the escaping and not just the writer's return value.
  Json payload = Json::object({{"action", "trackUrls"},
                               {"clickstreamData", Json::array({click_entry("https://ex.org/caf\xc3\xa9/\xf0\x9f\x98\x80?q=\x7f")})}});
  Json answer = _post(payload);
  EXPECT_EQ(answer, Json::parse(R"({"success": true})"));

  Json received = endpoint_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["method"], "POST");
  EXPECT_EQ(received[0]["content_type"], "application/json");
  const std::string body = received[0]["body"];
  EXPECT_EQ(body, to_request_text(payload));
  EXPECT_THAT(body, HasSubstr(R"("url": "https://ex.org/caf\u00e9/\ud83d\ude00?q=\u007f")"));
  EXPECT_EQ(endpoint_->stored()["batches"].back()["body"], body);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PostTest, RetriesPassingStatusesWithTheFixedWaitsThenRaisesTheLast) {
  // The count equals the number of attempts, so no attempt gets past the fault to a normal answer.
  // Five requests mean four waits: nothing is waited for after the last failure. A retry line
  // names the attempt about to start, hence it begins at 2.
  endpoint_->add_faults({{"status", 503}, {"count", 5}});
  EXPECT_EQ(post_failure(track_payload()), "HTTP 503: Service Unavailable");
  EXPECT_EQ(endpoint_->requests().size(), 5u);
  EXPECT_THAT(waits_, ElementsAre(2.0, 5.0, 10.0, 20.0));
  EXPECT_THAT(retry_lines(),
              ElementsAre("Retrying trackUrls (attempt 2/5) after 2.0s \u2014 last error: HTTP 503: Service Unavailable",
                          "Retrying trackUrls (attempt 3/5) after 5.0s \u2014 last error: HTTP 503: Service Unavailable",
                          "Retrying trackUrls (attempt 4/5) after 10.0s \u2014 last error: HTTP 503: Service Unavailable",
                          "Retrying trackUrls (attempt 5/5) after 20.0s \u2014 last error: HTTP 503: Service Unavailable"));
}

TEST_F(PostTest, ReturnsTheAnswerOfASuccessfulFifthAttemptAfter37Seconds) {
  // Stored batches are compared with a count taken beforehand, so the check does not depend on
  // what the endpoint already holds.
  std::size_t batches_before = endpoint_->stored()["batches"].size();
  // Faults are used up in order: 503 twice, 502, then 429, which leaves the fifth attempt with the
  // normal answer. The waits add up to 2 + 5 + 10 + 20 = 37.
  endpoint_->add_faults(Json::array({{{"status", 503}, {"count", 2}}, {{"status", 502}, {"body", "upstream down"}},
                                     {{"status", 429}}}));
  EXPECT_EQ(_post(track_payload()), Json::parse(R"({"success": true})"));
  EXPECT_EQ(endpoint_->requests().size(), 5u);
  double waited = 0;
  for (double w : waits_) waited += w;
  EXPECT_EQ(waited, 37.0);
  EXPECT_THAT(retry_lines(), ElementsAre(HasSubstr("last error: HTTP 503: Service Unavailable"),
                                         HasSubstr("last error: HTTP 503: Service Unavailable"),
                                         HasSubstr("last error: HTTP 502: upstream down"),
                                         HasSubstr("last error: HTTP 429: Too Many Requests")));
  // The four failed attempts stored nothing, so the batch arrives once.
  EXPECT_EQ(endpoint_->stored()["batches"].size(), batches_before + 1);
}

TEST_F(PostTest, RetriesOnlyTheRetryableStatuses) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{408, true},  {429, true},  {502, true},  {503, true},  {504, true},  {400, false}, {401, false},
               {403, false}, {404, false}, {409, false}, {500, false}, {501, false}, {505, false}};
  // With a single fault queued, a retried status shows as two requests and one 2-second wait, and
  // another status as one request and an exception. Note that 500 is not retried, although 502,
  // 503 and 504 are.
  for (const auto& c : cases) {
    endpoint_->reset();
    waits_.clear();
    endpoint_->add_faults({{"status", c.status}});
    if (c.retried) {
      EXPECT_EQ(_post(track_payload())["success"], true) << c.status;
      EXPECT_EQ(endpoint_->requests().size(), 2u) << c.status;
      EXPECT_THAT(waits_, ElementsAre(2.0)) << c.status;
    } else {
      EXPECT_THAT(post_failure(track_payload()), StartsWith("HTTP " + std::to_string(c.status) + ": ")) << c.status;
      EXPECT_EQ(endpoint_->requests().size(), 1u) << c.status;
      EXPECT_TRUE(waits_.empty()) << c.status;
    }
  }
}

TEST_F(PostTest, ErrorMessageCarriesTheBodyOrElseTheReasonPhrase) {
  // The answer's body is used as it came, without unpacking its JSON; the reason phrase stands in
  // when there is no body. Bytes that are not UTF-8 are replaced: 6f 6b ff reads "ok" followed by
  // U+FFFD. None of these statuses is retried, so one queued fault per case is enough.
  struct Case {
    Json fault;
    std::string expected;
  } cases[] = {
      {{{"status", 500}}, "HTTP 500: Internal Server Error"},
      {{{"status", 401}}, "HTTP 401: Unauthorized"},
      {{{"status", 401}, {"body", R"({"success": false, "error": "Invalid email or password"})"}},
       R"(HTTP 401: {"success": false, "error": "Invalid email or password"})"},
      {{{"status", 400}, {"body", "caf\xc3\xa9"}}, "HTTP 400: caf\xc3\xa9"},
      {{{"status", 404}, {"body_hex", "6f6bff"}}, "HTTP 404: ok\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    endpoint_->add_faults(c.fault);
    EXPECT_EQ(post_failure(track_payload()), c.expected) << c.fault.dump();
  }
}

// A hostile or broken endpoint's text becomes a failure message of bounded
// size, so last_error and the log stay small whatever it sends.
TEST_F(PostTest, LongAnswerTextsAreCutBeforeTheyBecomeTheMessage) {
  const std::size_t five_mb = 5'000'000;
  // The mark counts the dropped bytes of the answer's own text; prefixes such as "HTTP 500: " are
  // not part of the limit. For an answer that is not JSON, the closing quote comes before the
  // mark, so the quotes hold just the kept text.
  const std::string cut_mark = "\u2026 (" + std::to_string(five_mb - MAX_ANSWER_TEXT_BYTES) + " bytes cut)";
  const std::string kept(MAX_ANSWER_TEXT_BYTES, 'e');
  struct Case {
    const char* name;
    Json fault;
    std::string expected;
  } cases[] = {
      {"error body", {{"status", 500}, {"body", "e"}, {"body_repeat", five_mb}}, "HTTP 500: " + kept + cut_mark},
      {"retryable error body", {{"status", 503}, {"body", "e"}, {"body_repeat", five_mb}, {"count", 5}},
       "HTTP 503: " + kept + cut_mark},
      {"answer that is not JSON", {{"body", "e"}, {"body_repeat", five_mb}},
       "Non-JSON response: '" + kept + "' " + cut_mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_->reset();
    endpoint_->add_faults(c.fault);
    EXPECT_EQ(post_failure(track_payload()), c.expected);
  }
  // The lines come from the 503 case, which repeats the last error in each. Twice the limit leaves
  // room for the kept text, the wording around it and the mark.
  for (const auto& line : retry_lines()) EXPECT_LT(line.size(), 2 * MAX_ANSWER_TEXT_BYTES);

  // The endpoint's own "error" text, written out as the answer's JSON.
  const std::string long_error(2 * MAX_ANSWER_TEXT_BYTES, 'q');
  // The error member is cut like a raw body: 2 * MAX_ANSWER_TEXT_BYTES letters come in, half are
  // kept and the other half are reported as cut.
  endpoint_->add_faults({{"body", Json::object({{"success", false}, {"error", long_error}}).dump()}});
  EXPECT_EQ(post_failure(track_payload()),
            std::string(MAX_ANSWER_TEXT_BYTES, 'q') + "\u2026 (" + std::to_string(MAX_ANSWER_TEXT_BYTES) + " bytes cut)");
}

TEST_F(PostTest, JudgesTheAnswersSuccessByTheValueTest) {
  // "success" is judged by truthiness, not by comparison with true: 1 and "yes" pass, while 0,
  // 0.0, "", [], {}, null and a missing member fail, as does an answer that is not an object. The
  // error text is judged likewise, so an empty or null one gives way to the general message, and
  // an error that is an object is written out as JSON.
  struct Case {
    const char* answer;
    std::optional<std::string> failure;  // with raise_on_failure; nullopt: returned
  } cases[] = {
      {R"({"success": true})", std::nullopt},
      {R"({"success": 1, "x": [1]})", std::nullopt},
      {R"({"success": "yes"})", std::nullopt},
      {R"({"success": false, "error": "Batch rejected"})", "Batch rejected"},
      {R"({"success": false})", "Lambda reported failure"},
      {R"({"success": false, "error": ""})", "Lambda reported failure"},
      {R"({"success": false, "error": null})", "Lambda reported failure"},
      {R"({"success": 0, "error": "zero"})", "zero"},
      {R"({"success": 0.0})", "Lambda reported failure"},
      {R"({"success": ""})", "Lambda reported failure"},
      {R"({"success": []})", "Lambda reported failure"},
      {R"({"success": {}})", "Lambda reported failure"},
      {R"({"success": null})", "Lambda reported failure"},
      {R"({})", "Lambda reported failure"},
      {R"({"success": false, "error": {"code": 7}})", R"({"code": 7})"},
      {R"([true])", "Lambda reported failure"},
      {R"("success")", "Lambda reported failure"},
  };
  for (const auto& c : cases) {
    // Queued twice because the answer is fetched twice: once with failures raised, and once below
    // with raise_on_failure false, where the same answer must come back unchanged.
    endpoint_->add_faults({{"body", c.answer}, {"count", 2}});
    if (c.failure) {
      EXPECT_EQ(post_failure(track_payload()), *c.failure) << c.answer;
    } else {
      EXPECT_EQ(_post(track_payload()), Json::parse(c.answer)) << c.answer;
    }
    EXPECT_EQ(_post(track_payload(), false), Json::parse(c.answer)) << c.answer;
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PostTest, NonJsonAnswerIsQuotedInTheMessage) {
  // The quoting follows Python's repr: single quotes by default, double quotes if the text holds a
  // single quote but no double one, and an escaped single quote if it holds both. Line breaks,
  // tabs and backslashes are escaped, so the message stays on one line. Valid JSON with text after
  // it counts as not JSON.
  struct Case {
    Json fault;
    std::string expected;
  } cases[] = {
      {{{"status", 200}}, "Non-JSON response: ''"},
      {{{"body", "<html>it's down</html>"}}, "Non-JSON response: \"<html>it's down</html>\""},
      {{{"body", "line1\nline2\t\\"}}, "Non-JSON response: 'line1\\nline2\\t\\\\'"},
      {{{"body_hex", "ff6974277322"}}, "Non-JSON response: '\xef\xbf\xbdit\\'s\"'"},
      {{{"body", "{\"success\": true} trailing"}}, "Non-JSON response: '{\"success\": true} trailing'"},
  };
  for (const auto& c : cases) {
    // raise_on_failure is false below, yet the call still has to throw: the flag covers an answer
    // that reports failure, not one that cannot be read.
    endpoint_->add_faults(c.fault);
    EXPECT_EQ(post_failure(track_payload(), false), c.expected) << c.fault.dump();
  }
  EXPECT_EQ(endpoint_->requests().size(), std::size(cases));
}

TEST_F(PostTest, LogsAPayloadWithoutActionAsUnknown) {
  endpoint_->add_faults({{"status", 503}});
  Json payload = Json::object({{"clickstreamData", Json::array()}});
  // Queued behind the 503 above, so it answers the second attempt.
  endpoint_->add_faults({{"body", R"({"success": true})"}});
  EXPECT_EQ(_post(payload)["success"], true);
  EXPECT_THAT(retry_lines(),
              ElementsAre("Retrying unknown (attempt 2/5) after 2.0s \u2014 last error: HTTP 503: Service Unavailable"));
}

TEST_F(PostTest, FollowsSeeOtherWithABodylessGet) {
  for (int status : {301, 302, 303}) {
    endpoint_->reset();
    // The relative Location is resolved against the endpoint's own URL and so stays within its
    // origin. For 301 and 302 as well as 303 the POST turns into a GET without a body, and the
    // answer to that GET becomes the result of the call.
    endpoint_->add_faults(Json::array({{{"status", status}, {"headers", {{"Location", "/prod/tracker?moved=1"}}}},
                                       {{"body", R"({"success": true, "via": "redirect"})"}}}));
    EXPECT_EQ(_post(track_payload())["via"], "redirect") << status;
    Json received = endpoint_->requests();
    ASSERT_EQ(received.size(), 2u) << status;
    EXPECT_EQ(received[0]["method"], "POST");
    EXPECT_EQ(received[1]["method"], "GET");
    EXPECT_EQ(received[1]["body"], "");
  }
}

// Whatever answers at another origin is not the endpoint: taking its
// "success" would count batches as delivered that never were.
TEST_F(PostTest, RedirectToAnotherOriginIsRaisedWithoutBeingFollowed) {
  // Same host but another port, which is enough to make it a different origin.
  LocalEndpoint other;
  const std::string other_origin = origin_part(other.url());
  const std::string own_port = origin_part(endpoint_->url()).substr(std::string("http://127.0.0.1:").size());
  struct Case {
    int status;
    std::string location;
    std::string shown;
  } cases[] = {
      {302, other.url(), other_origin},
      {301, other.url() + "?moved=1", other_origin},
      {303, other_origin.substr(std::string("http:").size()) + "/prod/tracker", other_origin},  // scheme-relative
      // The same server under another name is another origin all the same.
      {302, "http://localhost:" + own_port + "/prod/tracker", "http://localhost:" + own_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    endpoint_->reset();
    endpoint_->add_faults({{"status", c.status}, {"headers", {{"Location", c.location}}}});
    EXPECT_EQ(post_failure(track_payload()),
              "HTTP " + std::to_string(c.status) + ": redirect to another origin not followed (" + c.shown + ")");
    EXPECT_EQ(endpoint_->requests().size(), 1u);
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PostTest, RaisesTemporaryAndPermanentRedirectsWithoutFollowing) {
  // These two statuses ask for the POST to be sent again with its body. They are raised even
  // though the target lies within the same origin, and they are not retried either.
  for (auto [status, phrase] : {std::pair{307, "Temporary Redirect"}, std::pair{308, "Permanent Redirect"}}) {
    endpoint_->reset();
    endpoint_->add_faults({{"status", status}, {"headers", {{"Location", "/prod/tracker"}}}});
    EXPECT_EQ(post_failure(track_payload()), "HTTP " + std::to_string(status) + ": " + phrase);
    EXPECT_EQ(endpoint_->requests().size(), 1u);
  }
}

TEST_F(PostTest, RaisesAnEndlessRedirectAsItsStatus) {
  // The count covers the first POST plus MAX_REDIRECTS followed redirects, so the last permitted
  // request is itself answered with a redirect, and that status is what gets raised.
  endpoint_->add_faults({{"status", 302}, {"headers", {{"Location", "/prod/tracker"}}}, {"count", MAX_REDIRECTS + 1}});
  EXPECT_EQ(post_failure(track_payload()), "HTTP 302: Found");
  EXPECT_EQ(endpoint_->requests().size(), static_cast<std::size_t>(MAX_REDIRECTS + 1));
}

TEST_F(PostTest, NetworkFailureIsRetriedAndOnlyLogged) {
  // The first attempt times out waiting for the answer; the second gets a 400.
  testing::set_timeout_seconds(1);
  // The 3-second delay outlasts the 1-second timeout. The 400 then ends the retries, and the
  // exception carries the last failure alone; the timeout shows up in the retry line.
  endpoint_->add_faults(Json::array({{{"delay_ms", 3000}}, {{"status", 400}, {"body", "no"}}}));
  EXPECT_EQ(post_failure(track_payload()), "HTTP 400: no");
  EXPECT_THAT(retry_lines(),
              ElementsAre("Retrying trackUrls (attempt 2/5) after 2.0s \u2014 last error: Network error: timed out"));
}

TEST_F(PostTest, RefusedConnectionRaisesNetworkErrorAfterFiveAttempts) {
  // Started just to obtain a port and stopped again before the call, so that nothing listens at
  // that address and the connection is refused.
  LocalEndpoint closed;
  std::string url = closed.url();
  ASSERT_EQ(closed.stop(), 0);
  use_url(url);
  std::string failure = post_failure(track_payload());
  EXPECT_THAT(failure, StartsWith("Network error: "));
  // Some reason must follow the prefix; its wording is left open.
  EXPECT_GT(failure.size(), std::string("Network error: ").size());
  EXPECT_THAT(waits_, ElementsAre(2.0, 5.0, 10.0, 20.0));
  EXPECT_EQ(retry_lines().size(), 4u);
}

TEST_F(PostTest, ConnectionDroppedAfterTheRequestIsAnotherFailureAndNotRetried) {
  // After "after_store" the batch is already kept although the client saw no answer. The client
  // cannot tell the two cases apart, and sending again could deliver the batch twice, which is why
  // this failure is raised at once, unlike a refused connection.
  for (const char* when : {"before_store", "after_store"}) {
    endpoint_->reset();
    endpoint_->add_faults({{"drop", when}});
    std::size_t batches_before = endpoint_->stored()["batches"].size();
    EXPECT_THROW(_post(track_payload()), TransportError) << when;
    EXPECT_EQ(endpoint_->requests().size(), 1u) << when;
    EXPECT_EQ(endpoint_->stored()["batches"].size(), batches_before + (std::string(when) == "after_store" ? 1 : 0));
  }
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(retry_lines().empty());
}

TEST_F(PostTest, BoundsWhatIsReadOfAnAnswer) {
  // A JSON text of exactly the bound is read; one byte more is refused.
  std::string largest = "\"" + std::string(MAX_ANSWER_BYTES - 2, 'a') + "\"";
  // The two quotes count as well: MAX_ANSWER_BYTES - 2 letters make a body of exactly
  // MAX_ANSWER_BYTES.
  endpoint_->add_faults({{"body", largest}});
  EXPECT_EQ(_post(track_payload(), false).get_ref<const std::string&>().size(), MAX_ANSWER_BYTES - 2);

  endpoint_->add_faults({{"body", "a"}, {"body_repeat", MAX_ANSWER_BYTES + 1}});
  EXPECT_THROW(_post(track_payload()), TransportError);
  // An answer that is too long wins over its status: 503 alone would be retried, but here the call
  // ends after one request.
  endpoint_->add_faults({{"status", 503}, {"body", "a"}, {"body_repeat", MAX_ANSWER_BYTES + 1}});
  EXPECT_THROW(_post(track_payload()), TransportError);
  EXPECT_EQ(endpoint_->requests().size(), 3u);
  EXPECT_TRUE(waits_.empty());
}

// Installs the interrupt handler even where SIGINT was ignored at start (a
// test run in the background), and leaves SIGINT as it found it.
class InterruptHandlerInstalled {
 public:
  InterruptHandlerInstalled() {
    // Has to come first, since the next two calls change the very setting that the destructor puts
    // back.
    sigaction(SIGINT, nullptr, &previous_);
    signal(SIGINT, SIG_DFL);
    install_interrupt_handler();
  }
  ~InterruptHandlerInstalled() {
    // The product's handler is taken out before the saved setting is restored, so the restored one
    // is what remains in force.
    uninstall_interrupt_handler();
    sigaction(SIGINT, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

TEST_F(PostTest, KeyboardInterruptEndsARequestInFlight) {
  // Declared before the future, so it is destroyed after it. A future from std::async waits for
  // its thread on destruction, hence the handler stays installed until the call has ended.
  InterruptHandlerInstalled handler;
  // Held until the interrupt has ended the call: without it, the call would
  // wait for the answer however late the interrupt came.
  endpoint_->add_faults({{"hold", true}});
  auto pending = std::async(std::launch::async, [] { _post(track_payload()); });
  while (endpoint_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // raise delivers the signal to this thread, while _post runs on another. The interrupt therefore
  // has to reach a call that the signal itself did not break into. The loop above has made sure
  // that the request is already at the endpoint.
  raise(SIGINT);
  EXPECT_THROW(pending.get(), KeyboardInterrupt);
  endpoint_->release();
}

// Every attempt is answered 503, so that an interrupt raised late on a busy
// machine still finds the call waiting: each wait is longer than the one
// before it, and a refused request lasts a moment.
TEST_F(PostTest, KeyboardInterruptEndsTheWaitBetweenAttempts) {
  // Outlives the future below for the same reason as in the previous test.
  InterruptHandlerInstalled handler;
  testing::set_retry_sleep({});  // the product's own wait
  endpoint_->add_faults({{"count", MAX_ATTEMPTS}, {"status", 503}});
  auto pending = std::async(std::launch::async, [] { _post(track_payload()); });
  // The wait begins right after its line is written.
  ASSERT_TRUE(zolvane::testing::wait_until([&] { return !retry_lines().empty(); }));
  raise(SIGINT);
  EXPECT_THROW(pending.get(), KeyboardInterrupt);
  // Ended in a wait: no request after the last wait that began.
  EXPECT_EQ(endpoint_->requests().size(), retry_lines().size());
}

TEST_F(PostTest, RunsOnSeveralThreadsAtOnce) {
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop moves on while the thread runs. No fault is queued,
    // so the sleep hook, which appends to waits_ without a lock, does not come into play on these
    // threads.
    calls.push_back(std::async(std::launch::async, [i] {
      Json payload = Json::object({{"action", "trackUrls"},
                                   {"clickstreamData", Json::array({click_entry("https://t/" + std::to_string(i))})}});
      return _post(payload);
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get()["success"], true);
  EXPECT_EQ(endpoint_->requests().size(), 8u);
}

TEST(PostOverTls, RefusesAnUntrustedCertificateAsANetworkError) {
  TempDir dir;
  auto cert = zolvane::testing::make_self_signed_certificate(dir.path());
  LocalEndpoint endpoint(LocalEndpoint::Options{std::nullopt, cert});
  ASSERT_THAT(endpoint.url(), StartsWith("https://127.0.0.1:"));
  ScopedConfig config(Platform::Other, {{"ZOLVANE_LAMBDA_URL", endpoint.url()}});
  std::vector<double> waits;
  // This test has no fixture, so it installs the hook itself. The lambda refers to the local
  // vector and is removed at the end of the test, before the vector goes away.
  testing::set_retry_sleep([&](double s) { waits.push_back(s); });

  try {
    _post(track_payload());
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const UploadError& e) {
    EXPECT_THAT(e.what(), StartsWith("Network error: "));
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
  }
  // A failed certificate check is treated like other network failures, with the full four waits.
  // The endpoint logs no request, because the handshake fails before any HTTP is sent.
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_TRUE(endpoint.requests().empty());

  // Same server, same certificate: naming it as the CA file is the one change, so the success
  // below shows that trust alone decided the earlier refusal.
  testing::set_ca_file(cert.cert.string());
  EXPECT_EQ(_post(track_payload())["success"], true);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  testing::set_ca_file("");
  testing::set_retry_sleep({});
}

TEST(PostOverTls, RedirectFromHttpsToHttpIsRaisedWithoutBeingFollowed) {
  TempDir dir;
  auto cert = zolvane::testing::make_self_signed_certificate(dir.path());
  LocalEndpoint secure(LocalEndpoint::Options{std::nullopt, cert});
  LocalEndpoint plain;
  ScopedConfig config(Platform::Other, {{"ZOLVANE_LAMBDA_URL", secure.url()}});
  testing::set_ca_file(cert.cert.string());
  // The same host and port without TLS, and another server without TLS.
  for (const std::string& location : {"http" + secure.url().substr(std::string("https").size()), plain.url()}) {
    SCOPED_TRACE(location);
    secure.reset();
    secure.add_faults({{"status", 302}, {"headers", {{"Location", location}}}});
    try {
      _post(track_payload());
      ADD_FAILURE() << "the redirect was followed";
    } catch (const UploadError& e) {
      EXPECT_THAT(e.what(), StartsWith("HTTP 302: redirect to another origin not followed (http://127.0.0.1:"));
    }
    EXPECT_EQ(secure.requests().size(), 1u);
  }
  EXPECT_TRUE(plain.requests().empty());

  // Within the origin a redirect is still followed over TLS.
  secure.reset();
  // An absolute Location with the same scheme, host and port is within the origin, just like a
  // relative one.
  secure.add_faults(Json::array({{{"status", 303}, {"headers", {{"Location", secure.url()}}}},
                                 {{"body", R"({"success": true, "via": "redirect"})"}}}));
  EXPECT_EQ(_post(track_payload())["via"], "redirect");
  testing::set_ca_file("");
}

// ------------------------------------------------------------ account calls

class AccountTest : public PostTest {};

TEST_F(AccountTest, RegistrationSettlesIdentityByEmail) {
  Json first = Json::object({{"uid", "proposed-1"}, {"email", "ann@example.org"}, {"data_sharing", true},
                             {"password", "s3cret!"}});
  Json answer = register_user(first);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["uid"], "proposed-1");
  EXPECT_EQ(answer["isExistingUser"], false);

  // The account has a password: registering its e-mail again needs it.
  Json again = Json::object({{"uid", "proposed-2"}, {"email", "Ann@Example.org"}, {"password", "s3cret!"}});
  // The address differs from the first in case only and must find the same account. The answer
  // then carries the stored uid, proposed-1, and the newly proposed one is dropped, so a caller
  // has to adopt the uid it gets back.
  answer = register_user(again);
  EXPECT_EQ(answer["uid"], "proposed-1");
  EXPECT_EQ(answer["isExistingUser"], true);

  Json received = endpoint_->requests();
  ASSERT_EQ(received.size(), 2u);
  // The endpoint's log of requests shows the body as sent, its password
  // hidden.
  Json shown = first;
  // Assigning to an existing member keeps its place, so the expected text has the same member
  // order as the body that was sent.
  shown["password"] = "(hidden)";
  EXPECT_EQ(received[0]["body"], R"({"action": "registerUser", "userData": )" + to_request_text(shown) + "}");
  EXPECT_THAT(messages(), ElementsAre("Submitting registration for ann@example.org",
                                      "Submitting registration for Ann@Example.org"));
  Json user = endpoint_->stored()["users"][0];
  EXPECT_EQ(user["hasPassword"], true);
  EXPECT_FALSE(user["profile"].contains("password"));
}

// A redirect target must not settle who the member is.
TEST_F(AccountTest, RegistrationAndLoginRedirectedToAnotherOriginFailWithoutReachingIt) {
  LocalEndpoint other;
  const Json profile = Json::object({{"uid", "proposed-r"}, {"email", "redirected@example.org"}, {"password", "pw"}});
  register_user(profile);  // the account exists on the endpoint itself
  ASSERT_EQ(other.stored()["users"].size(), 0u);
  // A believable success waits at the other server: had a redirect been followed, the calls below
  // would return the foreign uid instead of throwing. Both counts are 2, one for the registration
  // and one for the login.
  other.add_faults({{"body", R"({"success": true, "uid": "chosen-elsewhere", "isExistingUser": true})"}, {"count", 2}});
  endpoint_->add_faults({{"status", 303}, {"headers", {{"Location", other.url()}}}, {"count", 2}});

  EXPECT_THAT(post_failure_of([&] { register_user(profile); }), StartsWith("HTTP 303: redirect to another origin"));
  EXPECT_THAT(post_failure_of([&] { login_user("redirected@example.org", "pw"); }),
              StartsWith("HTTP 303: redirect to another origin"));
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(AccountTest, LoginReturnsSuccessAndLegacyAnswersAndRaisesWrongCredentials) {
  // One account with a password and one without. A login to the second gives the legacy answer,
  // which is returned to the caller although its success is false; wrong credentials arrive as
  // HTTP 401 and are raised.
  register_user(Json::object({{"uid", "u-pw"}, {"email", "pw@example.org"}, {"password", "right"}}));
  register_user(Json::object({{"uid", "u-legacy"}, {"email", "old@example.org"}}));

  Json ok = login_user("pw@example.org", "right");
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["uid"], "u-pw");
  EXPECT_EQ(ok["user_data"]["email"], "pw@example.org");

  Json legacy = login_user("old@example.org", "anything");
  EXPECT_EQ(legacy["success"], false);
  EXPECT_EQ(legacy["legacyUser"], true);
  EXPECT_EQ(legacy["uid"], "u-legacy");
  EXPECT_TRUE(legacy["error"].is_string());

  // Empties the request log, so the two requests counted below are the failed logins alone.
  endpoint_->reset();
  for (auto [email, password] : {std::pair{"pw@example.org", "wrong"}, std::pair{"nobody@example.org", "right"}}) {
    try {
      login_user(email, password);
      ADD_FAILURE() << "wrong credentials were accepted";
    } catch (const UploadError& e) {
      EXPECT_THAT(e.what(), StartsWith("HTTP 401: {"));
      // No space after the colon: the message carries the endpoint's own text, not one rewritten
      // by to_request_text.
      EXPECT_THAT(e.what(), HasSubstr("\"success\":false"));
    }
  }
  Json received = endpoint_->requests();
  ASSERT_EQ(received.size(), 2u);  // one attempt each
  // The endpoint's log of requests shows no password, the rest as sent.
  EXPECT_EQ(received[0]["body"], R"json({"action": "login", "email": "pw@example.org", "password": "(hidden)"})json");
  EXPECT_TRUE(waits_.empty());

  // Covers the whole test, successful logins included. The e-mail addresses contain neither word,
  // so logging them does not trip the check.
  for (const auto& m : messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("right")));
    EXPECT_THAT(m, ::testing::Not(HasSubstr("wrong")));
  }
  EXPECT_THAT(messages(), ::testing::Contains("Submitting login for pw@example.org"));
}

TEST_F(AccountTest, UpdateSendsTheProfileAndRaisesTheEndpointsRefusal) {
  register_user(Json::object({{"uid", "u-up"}, {"email", "up@example.org"}}));
  // Taken after the registration, which logs a line of its own; the update is expected to add
  // none.
  std::size_t logged = messages().size();
  Json changed = Json::object({{"uid", "u-up"}, {"email", "up@example.org"}, {"data_sharing", false}});
  EXPECT_EQ(update_user(changed)["success"], true);
  EXPECT_EQ(messages().size(), logged);
  EXPECT_EQ(endpoint_->requests().back()["body"],
            R"({"action": "updateUserData", "userData": {"uid": "u-up", "email": "up@example.org", "data_sharing": false}})");
  EXPECT_EQ(endpoint_->stored()["users"].back()["profile"]["data_sharing"], false);

  // Posts directly to name a uid the endpoint does not know, which it refuses by status. The fault
  // queued next refuses inside an ordinary answer instead, and there the error text alone becomes
  // the message, without an "HTTP" prefix.
  EXPECT_THAT(post_failure(Json::object({{"action", "updateUserData"}, {"userData", {{"uid", "nobody"}}}})),
              StartsWith("HTTP 404: "));
  endpoint_->add_faults({{"body", R"({"success": false, "error": "Profile locked"})"}});
  try {
    update_user(changed);
    ADD_FAILURE() << "a refusal was returned";
  } catch (const UploadError& e) {
    EXPECT_STREQ(e.what(), "Profile locked");
  }
}

}  // namespace
}  // namespace zolvane::uploader
