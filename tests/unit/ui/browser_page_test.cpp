// The registration page served to the member's browser: the request reader's
// limits, the site's refusals, and the server over real sockets against the
// local endpoint.
#include "ui/browser_page.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "os/event.h"
#include "state/storage.h"
#include "support/endpoint_suite.h"
#include "support/local_endpoint.h"
#include "support/test_support.h"
#include "upload/uploader_internal.h"

namespace zolvane::browser_page {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zolvane::testing::http_request;
using zolvane::testing::ScopedConfig;
using zolvane::testing::TempDir;
using zolvane::testing::write_file;

// No socket is opened on this port: the Site tests pass requests straight to PageSite::route.
// kOrigin and kHost spell the number out again, so the three must change together, along with the
// near misses on 48214 in the refusal tests.
constexpr std::uint16_t kPort = 48213;
// Has the length and alphabet that new_secret is tested for, 64 lowercase hex digits, so swapping
// one 'a' for 'b' gives a wrong secret that is still well formed.
const std::string kSecret(64, 'a');
const std::string kOrigin = "http://127.0.0.1:48213";
const std::string kHost = "127.0.0.1:48213";

// ------------------------------------------------------------ reading

std::string head(const std::string& lines) { return lines + "\r\n\r\n"; }

// Feeds one byte at a time, so every split point is covered, including those inside the "\r\n\r\n"
// that ends the head and between the head and the body.
TEST(RequestReader, TakesAHeadAndABodyThatArriveInPieces) {
  RequestReader reader;
  // Content-Length is 7 because the body is the seven bytes ["a",1] once the C++ escapes are gone.
  // A changed body needs a changed length, or the reader completes early or not at all.
  std::string text = "POST /s/call/submit_login HTTP/1.1\r\nHost: " + kHost +
                     "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n[\"a\",1]";
  // Stops one byte short of the end: until the last body byte arrives the state has to stay
  // Incomplete, and that byte alone turns it to Complete.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    ASSERT_EQ(reader.feed(text.substr(i, 1)), RequestReader::State::Incomplete) << "after byte " << i;
  }
  ASSERT_EQ(reader.feed(text.substr(text.size() - 1)), RequestReader::State::Complete);
  EXPECT_EQ(reader.request().method, "POST");
  EXPECT_EQ(reader.request().target, "/s/call/submit_login");
  // Sent as "Host" and asked for as "host": header names are matched without regard to case. A
  // header that was not sent gives nullopt, not an empty string, as the Origin check below shows.
  EXPECT_EQ(reader.request().header("host"), kHost);
  EXPECT_EQ(reader.request().header("content-type"), "application/json");
  EXPECT_EQ(reader.request().body, "[\"a\",1]");
  EXPECT_EQ(reader.request().header("Origin"), std::nullopt);
}

TEST(RequestReader, RefusesMalformedAndOversizedRequests) {
  struct Case {
    const char* what;
    std::string text;
    RequestReader::State expected;
  };
  // The filler alone is MAX_HEAD_BYTES long, so with the request line and header name added the
  // head is over the limit whatever value the constant has.
  const std::string big_head = "GET / HTTP/1.1\r\nX-Fill: " + std::string(MAX_HEAD_BYTES, 'x') + "\r\n\r\n";
  // Invalid stands for a malformed or unsupported request, TooLarge for a size limit. The
  // oversized body is refused on its declared length, before any body byte is sent. The endless
  // head has no closing blank line, so the reader must give up on size alone and not wait for the
  // end.
  const std::vector<Case> cases = {
      {"no version", head("GET /"), RequestReader::State::Invalid},
      {"HTTP/2 line", head("GET / HTTP/2.0"), RequestReader::State::Invalid},
      {"target not a path", head("GET http://evil.example/ HTTP/1.1"), RequestReader::State::Invalid},
      {"two Host lines", head("GET / HTTP/1.1\r\nHost: a\r\nHost: " + kHost), RequestReader::State::Invalid},
      {"two Origin lines", head("GET / HTTP/1.1\r\nOrigin: " + kOrigin + "\r\norigin: http://evil.example"),
       RequestReader::State::Invalid},
      {"chunked body", head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked"), RequestReader::State::Invalid},
      {"folded header", head("GET / HTTP/1.1\r\nHost: a\r\n  b"), RequestReader::State::Invalid},
      {"length not a number", head("POST / HTTP/1.1\r\nContent-Length: 1e3"), RequestReader::State::Invalid},
      {"negative length", head("POST / HTTP/1.1\r\nContent-Length: -1"), RequestReader::State::Invalid},
      {"control byte in a value", head("GET / HTTP/1.1\r\nHost: a\x01"), RequestReader::State::Invalid},
      {"body over the limit",
       head("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES + 1)),
       RequestReader::State::TooLarge},
      {"head over the limit", big_head, RequestReader::State::TooLarge},
      {"endless head", "GET / HTTP/1.1\r\nX-Fill: " + std::string(MAX_HEAD_BYTES, 'x'), RequestReader::State::TooLarge},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, since a refusal sticks to the reader that made it.
    RequestReader reader;
    EXPECT_EQ(reader.feed(c.text), c.expected) << c.what;
    // Nothing more is taken once the request is refused.
    EXPECT_EQ(reader.feed("\r\n\r\n"), c.expected) << c.what;
  }
}

// The limit is inclusive: exactly MAX_BODY_BYTES is accepted here, while one byte more is TooLarge
// in the table above.
TEST(RequestReader, ABodyWithinTheLimitIsTakenWhole) {
  RequestReader reader;
  std::string body(MAX_BODY_BYTES, 'b');
  // The head is complete at this point, but the declared body is still owed, so the state is
  // Incomplete.
  ASSERT_EQ(reader.feed(head("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()))),
            RequestReader::State::Incomplete);
  ASSERT_EQ(reader.feed(body), RequestReader::State::Complete);
  EXPECT_EQ(reader.request().body, body);
}

// ------------------------------------------------------------ the site

TEST(Secret, ComparedWholeAndNeverEmpty) {
  struct Case {
    std::string given;
    std::string secret;
    bool same;
  };
  // Differences at the last character, at the first, and in length both ways, so neither a prefix
  // match nor a partial comparison passes. Two empty strings are equal as text yet must give
  // false, so that an empty secret admits nobody.
  const std::vector<Case> cases = {
      {kSecret, kSecret, true},
      {kSecret.substr(0, 63) + "b", kSecret, false},
      {"b" + kSecret.substr(1), kSecret, false},
      {kSecret.substr(0, 63), kSecret, false},
      {kSecret + "a", kSecret, false},
      {"", kSecret, false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_secret(c.given, c.secret), c.same) << c.given;
}

// MatchesRegex has to match the whole string, so {64} fixes the exact length. Two draws must
// differ, which rules out a constant or cached value.
TEST(Secret, IsFreshHexFromTheSystem) {
  std::string first = new_secret();
  std::string second = new_secret();
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(second, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first, second);
}

// Tests the routing rules without a server: each test builds a Request with from_page, alters one
// thing, and reads the Route that comes back. Since the unaltered request is accepted, a refusal
// can be put down to that one change.
class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written with connect-src 'none' on purpose: the serving test expects the site to hand the
    // page out with 'self' there, without which the browser would block the page's own calls back
    // to the server.
    write_file(ui_.path() / "registration.html",
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; connect-src 'none'; "
               "script-src 'self'\"><p>page</p>");
    write_file(ui_.path() / "registration.js", "// script");
    fs::create_directories(ui_.path() / "assets");
    write_file(ui_.path() / "assets" / "icon.png", "PNG");
    // This file, notes.txt and the outside script really exist, so a 404 for them shows a refusal
    // and not just a missing file.
    write_file(ui_.path() / ".hidden.js", "// hidden");
    write_file(ui_.path() / "notes.txt", "notes");
    // Lies beside the temporary folder, not in it. The folder's own name is part of the file name,
    // which keeps runs with different folders from colliding.
    write_file(ui_.path().parent_path() / (ui_.path().filename().string() + "-outside.js"), "// outside");
  }
  void TearDown() override {
    // The outside file is not under ui_, so it is removed by hand. The error_code overload keeps a
    // failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove(ui_.path().parent_path() / (ui_.path().filename().string() + "-outside.js"), ec);
  }

  // A request as the page in the browser sends it, with `changes` applied:
  // a header given an empty value is left out.
  static Request from_page(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> changes = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", kHost}, {"Sec-Fetch-Site", "same-origin"}};
    // Only POST gets an Origin, a JSON type and a body by default, so a GET test that lists an
    // Origin adds one rather than replacing one.
    if (r.method == "POST") {
      headers.emplace_back("Origin", kOrigin);
      headers.emplace_back("Content-Type", "application/json");
      r.body = "[]";
    }
    for (const auto& [name, value] : changes) {
      // Erasing first makes a change replace the default instead of adding a second line. The
      // comparison is case-sensitive, so changes must spell names as above: {"origin", x} would
      // leave the default Origin in place beside the new one.
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      if (!value.empty()) headers.emplace_back(name, value);
    }
    r.headers = headers;
    return r;
  }

  // Must stay declared before site_, whose initializer reads its path. SetUp writes the files
  // after site_ is built, so the tests rely on the site looking them up when a request comes.
  TempDir ui_;
  PageSite site_{ui_.path(), kPort, kSecret};
  const std::string base_ = "/" + kSecret + "/";
};

TEST_F(Site, ServesThePageWithItsOwnConnectionsAllowedAndItsFiles) {
  EXPECT_EQ(site_.address(), kOrigin + base_ + "registration.html");
  // The page is reachable by name, by the bare folder with its trailing slash, and with a query
  // string, which plays no part in finding the file.
  for (const std::string& target : std::vector<std::string>{base_ + "registration.html", base_, base_ + "registration.html?x=1"}) {
    Route r = site_.route(from_page("GET", target));
    ASSERT_EQ(r.kind, Route::Kind::Answer) << target;
    EXPECT_EQ(r.response.status, 200) << target;
    EXPECT_EQ(r.response.content_type, "text/html; charset=utf-8");
    EXPECT_THAT(r.response.body, HasSubstr("connect-src 'self'"));
    EXPECT_THAT(r.response.body, Not(HasSubstr("connect-src 'none'")));
  }
  // The empty value drops Sec-Fetch-Site altogether: a request without that header is still
  // served, and only a foreign value is refused.
  Route script = site_.route(from_page("GET", base_ + "registration.js", {{"Sec-Fetch-Site", ""}}));
  EXPECT_EQ(script.response.status, 200);
  EXPECT_EQ(script.response.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.response.body, "// script");
  Route image = site_.route(from_page("GET", base_ + "assets/icon.png"));
  EXPECT_EQ(image.response.status, 200);
  EXPECT_EQ(image.response.content_type, "image/png");
  // Opened by the desktop: no page sent it.
  EXPECT_EQ(site_.route(from_page("GET", base_ + "registration.html", {{"Sec-Fetch-Site", "none"}})).response.status, 200);

  std::string text = script.response.text();
  EXPECT_THAT(text, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Content-Length is 9 for the nine bytes of "// script". Changing that file's text in SetUp
  // means changing this number.
  for (const char* header : {"Content-Length: 9\r\n", "Cache-Control: no-store\r\n", "X-Frame-Options: DENY\r\n",
                             "Referrer-Policy: no-referrer\r\n", "Connection: close\r\n"}) {
    EXPECT_THAT(text, HasSubstr(header));
  }
}

TEST_F(Site, RefusesAWrongSecret) {
  // In order: last digit changed, one digit short, one digit too many, no secret, the bare root,
  // and a doubled leading slash.
  for (const std::string& target : std::vector<std::string>{"/" + kSecret.substr(0, 63) + "b/registration.html", "/" + kSecret.substr(0, 63) + "/registration.html",
        "/" + kSecret + "a/registration.html", "/registration.html", "/",
        "//" + kSecret + "/registration.html"}) {
    for (const char* method : {"GET", "POST"}) {
      // Comparing with a std::string compares text; two const char* would compare pointers. The
      // POST targets are not valid call paths either, yet 403 is expected, so the secret has to be
      // checked before the rest of the path.
      Route r = site_.route(from_page(method, method == std::string("GET") ? target : target + "/call/close_window"));
      EXPECT_EQ(r.kind, Route::Kind::Answer) << method << " " << target;
      EXPECT_EQ(r.response.status, 403) << method << " " << target;
      // The fixture's page holds the word "page", so its absence shows that no page content
      // leaked. The refusal text itself must therefore avoid that word too.
      EXPECT_THAT(r.response.body, Not(HasSubstr("page")));
    }
  }
  // The secret alone is not a folder of the site.
  EXPECT_EQ(site_.route(from_page("GET", "/" + kSecret)).response.status, 403);
}

TEST_F(Site, RefusesAForeignHost) {
  // A name rebound to 127.0.0.1 arrives with its own name as Host.
  for (const std::string& host : std::vector<std::string>{"evil.example:48213", "localhost:48213", "127.0.0.1:48214", "127.0.0.1", "",
                                  "127.0.0.1:48213.evil.example", "[::1]:48213"}) {
    for (const char* method : {"GET", "POST"}) {
      std::string target = base_ + (method == std::string("GET") ? "registration.html" : "call/submit_login");
      Route r = site_.route(from_page(method, target, {{"Host", host}}));
      EXPECT_EQ(r.kind, Route::Kind::Answer) << method << " Host " << host;
      EXPECT_EQ(r.response.status, 403) << method << " Host " << host;
    }
  }
}

TEST_F(Site, RefusesAForeignOrigin) {
  // Origin is compared as exact text: another scheme, port or host name, or just a trailing slash,
  // is refused. "null" is the literal text browsers send for an opaque origin. A GET may come
  // without an Origin, but one that is present must match.
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://127.0.0.1:48214", "https://127.0.0.1:48213",
                                    "http://localhost:48213", "http://127.0.0.1:48213/"}) {
    for (const char* method : {"GET", "POST"}) {
      std::string target = base_ + (method == std::string("GET") ? "registration.html" : "call/submit_registration");
      Route r = site_.route(from_page(method, target, {{"Origin", origin}}));
      EXPECT_EQ(r.kind, Route::Kind::Answer) << method << " Origin " << origin;
      EXPECT_EQ(r.response.status, 403) << method << " Origin " << origin;
    }
  }
  // Sent by another site, even with the secret in hand.
  for (const char* site : {"cross-site", "same-site"}) {
    Route r = site_.route(from_page("GET", base_ + "registration.html", {{"Sec-Fetch-Site", site}}));
    EXPECT_EQ(r.response.status, 403) << site;
  }
}

TEST_F(Site, CallsNeedTheOriginAndTheJsonType) {
  Route no_origin = site_.route(from_page("POST", base_ + "call/submit_login", {{"Origin", ""}}));
  EXPECT_EQ(no_origin.kind, Route::Kind::Answer);
  EXPECT_EQ(no_origin.response.status, 403);
  // The three named types are those an HTML form can send to another site without a CORS
  // preflight; JSON cannot be sent that way. The empty entry drops the header. The Origin is right
  // here, so the answer is 415 and not 403.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", ""}) {
    Route r = site_.route(from_page("POST", base_ + "call/submit_login", {{"Content-Type", type}}));
    EXPECT_EQ(r.kind, Route::Kind::Answer) << type;
    EXPECT_EQ(r.response.status, 415) << type;
  }
}

TEST_F(Site, RoutesTheThreeCallsAndTheKeepAlive) {
  struct Case {
    std::string path;
    Route::Kind kind;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"call/submit_registration", Route::Kind::Call, "submit_registration"},
      {"call/submit_login", Route::Kind::Call, "submit_login"},
      {"call/close_window", Route::Kind::Close, "close_window"},
      {"alive", Route::Kind::Alive, ""},
  };
  for (const Case& c : cases) {
    // The charset parameter is there to show that the type is accepted with parameters after it,
    // not only as the bare "application/json".
    Request request = from_page("POST", base_ + c.path, {{"Content-Type", "application/json; charset=utf-8"}});
    request.body = R"(["x@example.com","pw"])";
    Route r = site_.route(request);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.method, c.method) << c.path;
    if (c.kind != Route::Kind::Alive) {
      // The body reaches the caller byte for byte and unparsed, for close_window too; wrong
      // arguments are not the router's concern.
      EXPECT_EQ(r.args_json, request.body) << c.path;
    }
  }
  // Only the listed names become calls. The name must match all that follows "call/", so an empty
  // name or an extra segment gets 404 rather than the nearest call.
  for (const char* path : {"call/attach", "call/wait", "call/_mark_closed", "call/", "call/submit_login/x"}) {
    Route r = site_.route(from_page("POST", base_ + path));
    EXPECT_EQ(r.kind, Route::Kind::Answer) << path;
    EXPECT_EQ(r.response.status, 404) << path;
  }
}

TEST_F(Site, ServesNothingOutsideThePageFolderNorHiddenOrUnknownFiles) {
  // Seen from the page folder this leads to the file SetUp put beside it, so a site that followed
  // ".." would find it and answer 200.
  std::string outside = "../" + ui_.path().filename().string() + "-outside.js";
  // Some of these would resolve to a servable file inside the folder, such as
  // "assets/../registration.html" and "assets//icon.png". They are still refused, so the path has
  // to be in plain form and not merely end up inside.
  for (const std::string& path : std::vector<std::string>{outside, "%2e%2e/x.js", ".hidden.js", "assets/../registration.html",
                                  "assets//icon.png", "notes.txt", "missing.js", "assets", "registration.html/"}) {
    Route r = site_.route(from_page("GET", base_ + path));
    EXPECT_EQ(r.kind, Route::Kind::Answer) << path;
    EXPECT_EQ(r.response.status, 404) << path;
  }
  // The target exists and is served for GET, so 405 can only come from the method.
  for (const char* method : {"PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(site_.route(from_page(method, base_ + "registration.html")).response.status, 405) << method;
  }
}

TEST_F(Site, RefusesEverythingAfterTheClose) {
  // The requests below are otherwise valid, so 410 comes from the close alone. A second
  // close_window gives an Answer, not another Route::Kind::Close.
  site_.close();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "registration.html"}, {"POST", "call/submit_registration"}, {"POST", "call/close_window"},
           {"POST", "alive"}}) {
    Route r = site_.route(from_page(method, base_ + path));
    EXPECT_EQ(r.kind, Route::Kind::Answer) << path;
    EXPECT_EQ(r.response.status, 410) << path;
  }
}

// ------------------------------------------------------------ the server

// The page's folder served for real, against the local endpoint, with an
// opener that hands the address to the test.
class Server : public zolvane::testing::LocalEndpointSuite {
 protected:
  void SetUp() override {
    endpoint_->reset();
    // Retries wait for nothing while the hook is a no-op. TearDown replaces it with an empty
    // function so that this lambda does not outlast the test.
    uploader::testing::set_retry_sleep([](double) {});
    config_.emplace(Platform::Other, std::map<std::string, std::string>{{"ZOLVANE_LAMBDA_URL", endpoint_->url()}});
    storage::initialize_if_needed();
    write_file(ui_.path() / "registration.html", "<p>the page</p>");
  }
  void TearDown() override {
    // Stopping must come before waiting: a test that failed halfway leaves the server running, and
    // the wait would otherwise last until the idle timeout. The wait is needed because the opener
    // uses this fixture's members. After a test has called get() the future is no longer valid and
    // there is nothing to wait for.
    stop_open_page();
    if (served_.valid()) served_.wait();
    uploader::testing::set_retry_sleep({});
  }

  // Starts serving; gives the address the opener was handed.
  std::string start(std::chrono::milliseconds idle = IDLE_TIMEOUT) {
    ServeOptions options;
    // The opener runs while the test thread may read opened_, hence the lock. The event is set
    // only after the address is stored, so whoever wakes on it finds at least one entry.
    options.open = [this](const std::string& a) {
      {
        std::lock_guard lock(opened_mutex_);
        opened_.push_back(a);
      }
      first_open_.set();
    };
    options.idle_timeout = idle;
    // launch::async forces a separate thread; a deferred task would not start until get(), and the
    // wait below would find no address.
    served_ = std::async(std::launch::async, [this, options] { return serve_registration_page(ui_.path(), options); });
    // Waits in one-second slices to notice a server that ended before opening anything: get() then
    // rethrows its error here, where a plain wait would hang.
    while (!first_open_.wait(std::chrono::seconds(1))) {
      if (served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) served_.get();
    }
    return opened().front();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  static std::string origin_of(const std::string& address) { return address.substr(0, address.find('/', 7)); }
  // Keeps the last slash, so callers append "call/..." or a file name directly.
  static std::string folder_of(const std::string& address) { return address.substr(0, address.rfind('/') + 1); }

  zolvane::testing::HttpReply call(const std::string& address, const std::string& method, const std::string& args,
                                   std::vector<std::string> headers = {}) {
    // A caller's own Origin replaces the default. Sending both would make the request malformed,
    // as the reader refuses two Origin lines, and the test would miss the refusal it is after.
    bool has_origin = std::any_of(headers.begin(), headers.end(), [](const std::string& h) { return h.rfind("Origin:", 0) == 0; });
    if (!has_origin) headers.push_back("Origin: " + origin_of(address));
    return http_request("POST", folder_of(address) + "call/" + method, args, "", headers);
  }

  // Optional so that the configuration is made in SetUp, once the endpoint has been reset and its
  // address can be put in.
  std::optional<ScopedConfig> config_;
  TempDir ui_;
  std::future<Json> served_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
  agent::Event first_open_;
};

TEST_F(Server, RegistersThroughThePageThenStopsAtItsClose) {
  std::string address = start();
  ASSERT_THAT(address, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}/registration\\.html"));
  auto page = http_request("GET", address);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>the page</p>");

  auto registered = call(address, "submit_registration",
                         R"([{"uid":"u-browser-1","email":"browser@example.com","password":"pw-123456"}])");
  ASSERT_EQ(registered.status, 200) << registered.body;
  auto answer = parse_json(registered.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["success"], true);
  EXPECT_EQ((*answer)["result"]["uid"], "u-browser-1");
  EXPECT_TRUE(storage::is_registered());
  EXPECT_EQ(storage::upload_uid(), "u-browser-1");

  auto closed = call(address, "close_window", "[]");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"result": null})");
  // Blocks until serving has ended, so the check below that nothing answers does not race the
  // shutdown. The result keeps the uid from the registration made before the close.
  Json result = served_.get();
  EXPECT_EQ(to_request_text(result), R"({"completed": true, "uid": "u-browser-1", "isExistingUser": false})");

  // The server has gone with the page: nothing answers at its address.
  EXPECT_THROW(call(address, "submit_login", R"(["browser@example.com","pw-123456"])"), std::runtime_error);
}

TEST_F(Server, RefusesForeignRequestsOverTheWire) {
  std::string address = start();
  std::string origin = origin_of(address);
  std::string wrong = folder_of(address);
  // The folder ends in '/', so size() - 2 is the secret's last digit. '0' becomes '1' and anything
  // else becomes '0', which always differs and stays hex: "...3f/" turns into "...30/".
  wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
  EXPECT_EQ(http_request("GET", wrong + "registration.html").status, 403);
  // The port is the real one and only the name is foreign, so the refusal rests on the name.
  EXPECT_EQ(http_request("GET", address, "", "", {"Host: rebound.example:" + origin.substr(origin.rfind(':') + 1)}).status,
            403);
  auto foreign = call(address, "submit_login", R"(["a@example.com","pw"])", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(storage::is_registered());
  // The Origin is right this time and only one of the two texts is given, so the request passes
  // the site's checks and fails on its arguments: 400, not 403.
  auto bad_args = call(address, "submit_login", R"(["a@example.com"])");
  EXPECT_EQ(bad_args.status, 400);
  EXPECT_THAT(bad_args.body, HasSubstr("submit_login expects two texts"));
  // Still serving the page after all that.
  EXPECT_EQ(http_request("GET", address).status, 200);
  ASSERT_EQ(call(address, "close_window", "[]").status, 200);
  // Closing without a registration or login gives completed false and no uid.
  EXPECT_EQ(to_request_text(served_.get()), R"({"completed": false})");
}

TEST_F(Server, StopsWhenThePageGoesQuiet) {
  // No request follows the opening, so the 300 ms idle limit is what ends the serving, and get()
  // returns without any close call.
  std::string address = start(std::chrono::milliseconds(300));
  EXPECT_EQ(to_request_text(served_.get()), R"({"completed": false})");
  EXPECT_THROW(http_request("GET", address), std::runtime_error);
}

TEST_F(Server, OpensTheSameAddressAgainWhenAskedAndStopsWhenTheAgentStops) {
  std::string address = start();
  EXPECT_TRUE(present_open_page());
  // Asking again runs the same opener with the same address: the port and secret are kept, and no
  // second server is started.
  EXPECT_EQ(opened(), (std::vector<std::string>{address, address}));
  stop_open_page();
  // Taken before the checks below so that serving is over by then; present_open_page then reports
  // that there is no page to show.
  EXPECT_EQ(to_request_text(served_.get()), R"({"completed": false})");
  EXPECT_FALSE(present_open_page());
  EXPECT_THROW(http_request("GET", address), std::runtime_error);
}

TEST(ServerFailures, AnOpenerThatFailsServesNothing) {
  ScopedConfig config;
  TempDir ui;
  ServeOptions options;
  std::string handed;
  options.open = [&handed](const std::string& a) {
    // Keeps the address before throwing, so the test can try it afterwards. Serving runs on the
    // test's own thread here, so the exception comes straight back to it.
    handed = a;
    throw std::runtime_error("cannot open the default browser: xdg-open is not on PATH");
  };
  EXPECT_THROW(
      {
        try {
          serve_registration_page(ui.path(), options);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("xdg-open is not on PATH"));
          // Rethrown so that EXPECT_THROW still sees the exception; the inner catch is there only
          // to check the message, which EXPECT_THROW cannot do.
          throw;
        }
      },
      std::runtime_error);
  // A non-empty address shows that the opener was reached. Without this check the next line could
  // pass merely because the address was empty.
  ASSERT_FALSE(handed.empty());
  EXPECT_THROW(http_request("GET", handed), std::runtime_error);
  EXPECT_FALSE(present_open_page());
}

}  // namespace
}  // namespace zolvane::browser_page
