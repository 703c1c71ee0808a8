// The registration bridge against the local endpoint, and the window's flow
// driven through a web view module that draws nothing.
#include "ui/registration_window.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "os/background_work.h"
#include "os/interrupt.h"
#include "state/storage.h"
#include "support/endpoint_suite.h"
#include "support/local_endpoint.h"
#include "support/test_support.h"
#include "upload/uploader.h"
#include "upload/uploader_internal.h"

namespace zolvane::registration_window {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zolvane::testing::LocalEndpoint;
using zolvane::testing::ScopedConfig;
using zolvane::testing::TempDir;

// Spliced unescaped into the JSON text that the login table expects for an account without a
// password, so it must hold no double quote, backslash or control character.
constexpr const char* kLegacyText =
    "This email is registered but doesn't have a password on file yet. Please use the full registration form to "
    "add one.";

// Throws on malformed text, so a typo in a test's literal ends the test there instead of passing
// on as an empty value. The table below needs it for a 30-digit uid, which no C++ integer literal
// can hold.
Json parsed(std::string_view text) {
  auto value = parse_json(text);
  if (!value) throw std::invalid_argument("test JSON: " + std::string(text));
  return *value;
}

// Bridge results and window results in their text form: member order counts.
std::string text(const Json& value) { return to_request_text(value); }

// The state file's text, or "" when there is none.
std::string state_file_text() {
  // With an error code, fs::exists reports a failed lookup as false instead of throwing. An absent
  // file and an empty one both read as "".
  std::error_code ec;
  return fs::exists(storage::state_path(), ec) ? zolvane::testing::read_file(storage::state_path()) : "";
}

// A home whose agent talks to the suite's local endpoint, retries without waiting.
class BridgeTest : public zolvane::testing::LocalEndpointSuite {
 protected:

  // The table tests call this again for each case, so it has to work in mid-test too. The login
  // test registers its members once, before its loop, and counts on the endpoint still knowing
  // them after this has run again.
  void SetUp() override {
    endpoint_->reset();
    uploader::testing::set_retry_sleep([](double) {});
    use_endpoint(endpoint_->url());
  }
  // The sleep hook is set outside the fixture, so the replacement is taken out again with an empty
  // function; otherwise it would stay in place for tests that run later.
  void TearDown() override { uploader::testing::set_retry_sleep({}); }

  void use_endpoint(const std::string& url) {
    // The old configuration is gone before its successor is built, so two ScopedConfig objects do
    // not overlap.
    config_.reset();
    config_.emplace(Platform::Other, std::map<std::string, std::string>{{"ZOLVANE_LAMBDA_URL", url}});
  }

  // A member the endpoint already knows, registered directly.
  static void known_member(const Json& user_data) {
    // Goes straight to the endpoint by HTTP, past the bridge, so it leaves the agent's state file
    // alone. The assertion returns from this helper only: on a failed registration the calling
    // test still carries on.
    Json request = Json::object({{"action", "registerUser"}, {"userData", user_data}});
    auto reply = zolvane::testing::http_request("POST", endpoint_->url(), text(request));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // The fault's "body" is the answer's raw text, so the JSON value is turned into text first and
  // sits in the fault as a string.
  static void answer_next_with(const Json& body) { endpoint_->add_faults(Json::object({{"body", text(body)}})); }

  // Reads the fixture's records, which gather from before SetUp to the end of the test. The table
  // tests keep a capture of their own per case, so that one case's lines do not count for the
  // next.
  std::vector<std::string> window_log(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records_.records()) {
      if (r.logger == "zolvane_panel.registration_window" && r.level == level) out.push_back(r.message);
    }
    return out;
  }

  // The detail lines of the window logger's ERROR record `message`, joined.
  std::string failure_detail(const std::string& message) const {
    // Matches by logger and message alone and joins the details of all records that match. With no
    // match the result is "", which makes a HasSubstr check for a nonempty text fail.
    std::string out;
    for (const auto& r : records_.records()) {
      if (r.logger != "zolvane_panel.registration_window" || r.message != message) continue;
      for (const auto& line : r.detail) out += line + "\n";
    }
    return out;
  }

  // Looks at the records of all loggers, not just the window's, and at the state file. The
  // password must be nonempty and distinctive: an empty one is a substring of everything and would
  // fail each check.
  void expect_password_nowhere(const std::string& password) const {
    for (const auto& r : records_.records()) {
      EXPECT_THAT(r.message, Not(HasSubstr(password))) << r.logger;
      for (const auto& line : r.detail) EXPECT_THAT(line, Not(HasSubstr(password))) << r.logger;
    }
    EXPECT_THAT(state_file_text(), Not(HasSubstr(password)));
  }

  // The close has to come first, since wait blocks until the window is closed. With no window
  // attached, closing only releases the waiter.
  static Json window_result(RegistrationApi& api) {
    api.close_window();
    return api.wait();
  }

  // Optional because use_endpoint swaps the configuration during a test, and because it is first
  // filled in SetUp, when the endpoint's address is asked for.
  std::optional<ScopedConfig> config_;
  logging::CapturedRecords records_;
};

// ------------------------------------------------------------ registration

TEST_F(BridgeTest, RegistrationChoosesTheUidByTheAnswerThenTheFormThenTheStateAndRecordsIt) {
  // The uid comes from the first of these that is set: the answer's "uid", its "userId", the
  // form's "uid", the stored one. An empty text counts as not set: with "" in the answer's two
  // members and in the form, the choice falls to "u-state-8".
  struct Case {
    const char* name;
    Json form;                          // gets a password and a unique e-mail
    std::optional<Json> answer;         // injected; else the endpoint's own
    std::optional<std::string> known;   // uid under which the endpoint knows the e-mail
    std::optional<std::string> stored;  // uid already in the state
    std::string reply;
    std::string stored_uid;
    // The profile gets a uid from the answer, else it keeps what the form had. One reused from the
    // state is not copied in: without a uid in the form the profile has none, and a form's ""
    // stays "".
    Json profile_uid;  // the stored profile's "uid", null when it has none
    // Expected only where the answer's uid differs from the one in the form. The line shows
    // isExistingUser as received, so an absent one reads None and a 1 reads 1, while the reply to
    // the page turns them into false and true.
    std::optional<std::string> merge;  // the merge line after "canonical_uid="
  } cases[] = {
      {"a new member keeps the page's uid",
       Json::object({{"uid", "u-new-1"}, {"data_sharing", Json::object({{"medical", false}})}}),
       std::nullopt, std::nullopt, std::nullopt,
       R"({"success": true, "uid": "u-new-1", "isExistingUser": false})", "u-new-1", "u-new-1", std::nullopt},
      {"a known e-mail is merged into its existing identity", Json::object({{"uid", "u-new-2"}}), std::nullopt,
       "u-old-2", std::nullopt, R"({"success": true, "uid": "u-old-2", "isExistingUser": true})", "u-old-2",
       "u-old-2", "u-old-2 (client had proposed u-new-2, isExistingUser=True)"},
      {"userId stands in for a missing uid", Json::object({{"uid", "u-77"}}),
       Json::object({{"success", true}, {"userId", "u-77"}, {"isExistingUser", false}}), std::nullopt,
       std::nullopt, R"({"success": true, "uid": "u-77", "isExistingUser": false})", "u-77", "u-77", std::nullopt},
      {"a userId other than the page's uid merges, an absent isExistingUser shows as None",
       Json::object({{"uid", "u-form-4"}}), Json::object({{"success", true}, {"userId", "u-78"}}), std::nullopt,
       std::nullopt, R"({"success": true, "uid": "u-78", "isExistingUser": false})", "u-78", "u-78",
       "u-78 (client had proposed u-form-4, isExistingUser=None)"},
      {"uid wins over userId", Json::object({{"uid", "u-a"}}),
       Json::object({{"success", true}, {"uid", "u-a"}, {"userId", "u-b"}, {"isExistingUser", true}}),
       std::nullopt, std::nullopt, R"({"success": true, "uid": "u-a", "isExistingUser": true})", "u-a", "u-a",
       std::nullopt},
      {"an answer without uid takes the page's", Json::object({{"uid", "u-form-6"}}),
       Json::object({{"success", true}}), std::nullopt, "u-state-6",
       R"({"success": true, "uid": "u-form-6", "isExistingUser": false})", "u-form-6", "u-form-6", std::nullopt},
      {"with no uid in answer or form the stored one is reused", Json::object(),
       Json::object({{"success", true}, {"isExistingUser", true}}), std::nullopt, "u-state-7",
       R"({"success": true, "uid": "u-state-7", "isExistingUser": true})", "u-state-7", nullptr, std::nullopt},
      {"empty uids are not set", Json::object({{"uid", ""}}),
       Json::object({{"success", true}, {"uid", ""}, {"userId", ""}}), std::nullopt, "u-state-8",
       R"({"success": true, "uid": "u-state-8", "isExistingUser": false})", "u-state-8", "", std::nullopt},
      {"a numeric uid is kept as received and stored as its text", Json::object({{"uid", "u-form-9"}}),
       Json::object({{"success", true}, {"uid", 4242}, {"isExistingUser", 1}}), std::nullopt, std::nullopt,
       R"({"success": true, "uid": 4242, "isExistingUser": true})", "4242", 4242,
       "4242 (client had proposed u-form-9, isExistingUser=1)"},
      {"a uid beyond 64 bits keeps its digits", Json::object({{"uid", "u-form-10"}}),
       parsed(R"({"success": true, "uid": 123456789012345678901234567890, "isExistingUser": false})"),
       std::nullopt, std::nullopt, R"({"success": true, "uid": 123456789012345678901234567890, "isExistingUser": false})",
       "123456789012345678901234567890", parsed("123456789012345678901234567890"),
       "123456789012345678901234567890 (client had proposed u-form-10, isExistingUser=False)"},
  };
  // Numbers the e-mail addresses, so that a member registered by one case is not already known in
  // the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not per case, so each case asks for its own reset
    // and new configuration.
    SetUp();
    std::string email = "reg-" + std::to_string(++n) + "@example.org";
    std::string password = "pw-Tr0ub4dor-" + std::to_string(n);
    if (c.known) known_member(Json::object({{"uid", *c.known}, {"email", email}}));
    if (c.stored) storage::mark_registered(*c.stored, Json::object({{"uid", *c.stored}}));
    // Queued after known_member, whose own request to the endpoint would otherwise use up the
    // answer meant for the submit.
    if (c.answer) answer_next_with(*c.answer);
    // Starts after the preparations above, so whatever they log cannot be taken for a line of the
    // submit.
    logging::CapturedRecords records;
    Json form = c.form;
    form["email"] = email;
    form["password"] = password;

    RegistrationApi api;
    Json reply = api.submit_registration(form);

    EXPECT_EQ(text(reply), c.reply);
    // Built in the order the text comparison demands: completed, uid, isExistingUser. The uid is
    // copied from the reply with its type, so the numeric case expects the number 4242 here,
    // although the state holds the text "4242".
    Json expected_result = Json::object();
    expected_result["completed"] = true;
    expected_result["uid"] = reply["uid"];
    expected_result["isExistingUser"] = reply["isExistingUser"];
    EXPECT_EQ(text(window_result(api)), text(expected_result));

    Json state = storage::load();
    EXPECT_EQ(state["registered"], true);
    EXPECT_EQ(state["uid"], c.stored_uid);
    Json stored_profile = state["user_data"];
    EXPECT_EQ(stored_profile["email"], email);
    EXPECT_FALSE(stored_profile.contains("password"));
    // An absent uid and a null one compare alike here. The comparison keeps types apart, so the
    // profile must hold the number 4242 where the state's own uid is text.
    EXPECT_EQ(stored_profile.contains("uid") ? stored_profile["uid"] : Json(nullptr), c.profile_uid);
    // The sharing choices are expected at the top level of the state, beside user_data and not
    // only inside it.
    if (c.form.contains("data_sharing")) {
      EXPECT_EQ(state["data_sharing"]["medical"], false);
    }

    // Takes the window logger's lines of every level, despite the name, so an unexpected error
    // line breaks the checks below as well.
    std::vector<std::string> info;
    for (const auto& r : records.records()) {
      if (r.logger == "zolvane_panel.registration_window") info.push_back(r.message);
    }
    if (c.merge) {
      EXPECT_THAT(info, ::testing::ElementsAre("Lambda merged this install to an existing identity: canonical_uid=" +
                                               *c.merge));
    } else {
      EXPECT_THAT(info, ::testing::IsEmpty());
    }
    expect_password_nowhere(password);
  }
}

TEST_F(BridgeTest, AFailedOrUidlessRegistrationStoresNothingAndLeavesTheWindowIncomplete) {
  // An empty `reply` means that the text is not compared: what a dropped connection reports
  // depends on the network layer. The log check still ties that text to the record's detail. A
  // success without any uid logs nothing, because the request itself went through.
  struct Case {
    const char* name;
    Json fault;
    std::string reply;
    bool logged_failure;
  } cases[] = {
      {"no uid anywhere", Json::object({{"body", R"({"success": true, "isExistingUser": true})"}}),
       R"({"success": false, "error": "Server did not return a UID. Please contact support."})", false},
      {"an error status", Json::object({{"status", 500}, {"body", "boom"}}),
       R"({"success": false, "error": "HTTP 500: boom"})", true},
      {"an answer that reports failure", Json::object({{"body", R"({"success": false, "error": "E-mail blocked"})"}}),
       R"({"success": false, "error": "E-mail blocked"})", true},
      {"an answer that is not JSON", Json::object({{"body", "<html>"}}),
       R"({"success": false, "error": "Non-JSON response: '<html>'"})", true},
      {"a connection dropped before the answer", Json::object({{"drop", "before_store"}}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Creates the state first, so that the comparison after the submit covers real contents and
    // not just the absence of a file.
    storage::initialize_if_needed();
    std::string before = state_file_text();
    endpoint_->add_faults(c.fault);
    logging::CapturedRecords records;
    const std::string password = "pw-never-seen-9";

    RegistrationApi api;
    Json reply = api.submit_registration(
        Json::object({{"email", "failing@example.org"}, {"password", password}}));

    EXPECT_EQ(reply["success"], false);
    if (!c.reply.empty()) {
      EXPECT_EQ(text(reply), c.reply);
    }
    EXPECT_EQ(state_file_text(), before);
    EXPECT_EQ(text(window_result(api)), R"({"completed": false})");
    std::vector<std::string> errors;
    std::string detail;
    for (const auto& r : records.records()) {
      if (r.logger != "zolvane_panel.registration_window") continue;
      // All lines of the window logger must be errors here, so a merge line for a registration
      // that failed would be caught too.
      EXPECT_EQ(r.level, logging::Level::Error) << r.message;
      errors.push_back(r.message);
      for (const auto& line : r.detail) detail += line + "\n";
    }
    if (c.logged_failure) {
      EXPECT_THAT(errors, ::testing::ElementsAre("Registration failed"));
      // The log has to carry the same failure text the page was given, which holds for the dropped
      // connection as well, where the wording is not fixed.
      EXPECT_THAT(detail, HasSubstr(reply["error"].get<std::string>()));
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    }
    expect_password_nowhere(password);
  }
}

// ------------------------------------------------------------ login

TEST_F(BridgeTest, LoginAnswersThePageForEachKindOfAnswerAndStoresOnlyASuccess) {
  const std::string right = "Right-Pass-1";
  known_member(Json::object(
      {{"uid", "u-login-1"}, {"email", "Login-PW@Example.org"}, {"password", right}, {"year_of_birth", 1980}}));
  // Registered without a password, which is what brings the legacyUser answer for this address.
  known_member(Json::object({{"uid", "u-legacy"}, {"email", "legacy@example.org"}}));

  struct Case {
    const char* name;
    std::string email;
    std::string password;
    std::optional<Json> fault;
    std::string reply;
    // Also decides which half of the checks runs: null expects an unchanged state file and an
    // incomplete window, anything else a stored login.
    Json stored_profile;  // null: nothing stored
    // Set for the cases that fail with an HTTP status. An answer that arrives normally and merely
    // refuses the login, or lacks a uid, goes to the page without an error record.
    bool logged_failure = false;
  } cases[] = {
      {"wrong password: the endpoint's 401", "login-pw@example.org", "Wrong-Pass-2", std::nullopt,
       R"({"success": false, "error": "Invalid email or password."})", nullptr, true},
      {"another status naming invalid credentials", "a@example.org", "Pass-3",
       Json::object({{"status", 403}, {"body", "Invalid email or password"}}),
       R"({"success": false, "error": "Invalid email or password."})", nullptr, true},
      {"any other failure passes its text", "a@example.org", "Pass-4",
       Json::object({{"status", 500}, {"body", "down for maintenance"}}),
       R"({"success": false, "error": "HTTP 500: down for maintenance"})", nullptr, true},
      {"success keeps the profile's own e-mail", "login-pw@example.org", right, std::nullopt,
       R"({"success": true, "uid": "u-login-1"})",
       Json::object({{"uid", "u-login-1"}, {"email", "Login-PW@Example.org"}, {"year_of_birth", 1980}})},
      {"success without user_data stores the typed e-mail and the uid", "typed@example.org", "Pass-6",
       Json::object({{"body", R"({"success": true, "uid": "u-l6"})"}}), R"({"success": true, "uid": "u-l6"})",
       Json::object({{"email", "typed@example.org"}, {"uid", "u-l6"}})},
      {"a profile without e-mail gets the typed one", "typed@example.org", "Pass-7",
       Json::object({{"body", R"({"success": true, "uid": "u-l7", "user_data": {"country": "NL", "email": ""}})"}}),
       R"({"success": true, "uid": "u-l7"})",
       Json::object({{"country", "NL"}, {"email", "typed@example.org"}, {"uid", "u-l7"}})},
      {"a numeric uid becomes text", "typed@example.org", "Pass-8",
       Json::object({{"body", R"({"success": true, "uid": 77, "user_data": {"email": "own@example.org", "uid": 77}})"}}),
       R"({"success": true, "uid": "77"})", Json::object({{"email", "own@example.org"}, {"uid", "77"}})},
      {"success without uid", "typed@example.org", "Pass-9",
       Json::object({{"body", R"({"success": true, "user_data": {"email": "x@example.org"}})"}}),
       R"({"success": false, "error": "Server did not return a UID."})", nullptr},
      {"an account without a password", "legacy@example.org", "Pass-10", std::nullopt,
       R"({"success": false, "legacyUser": true, "error": ")" + std::string(kLegacyText) + R"("})", nullptr},
      {"another answer passes its error", "typed@example.org", "Pass-11",
       Json::object({{"body", R"({"success": false, "error": "Account locked"})"}}),
       R"({"success": false, "error": "Account locked"})", nullptr},
      {"another answer without error", "typed@example.org", "Pass-12",
       Json::object({{"body", R"({"success": 0, "error": ""})"}}), R"({"success": false, "error": "Login failed."})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    storage::initialize_if_needed();
    std::string before = state_file_text();
    // Has to follow SetUp, which resets the endpoint.
    if (c.fault) endpoint_->add_faults(*c.fault);
    logging::CapturedRecords records;

    RegistrationApi api;
    Json reply = api.submit_login(c.email, c.password);

    EXPECT_EQ(text(reply), c.reply);
    if (c.stored_profile.is_null()) {
      EXPECT_EQ(state_file_text(), before);
      EXPECT_EQ(text(window_result(api)), R"({"completed": false})");
    } else {
      Json state = storage::load();
      EXPECT_EQ(state["registered"], true);
      // Login turns a numeric uid into text everywhere: 77 in the answer becomes "77" in the
      // reply, the state and the profile. Registration differs, as its reply and profile keep the
      // number.
      EXPECT_EQ(state["uid"], reply["uid"]);
      // Both sides are parsed again as plain nlohmann::json, which sorts object keys, so the order
      // of the profile's members does not count. The other comparisons here go by text, where it
      // does.
      EXPECT_EQ(nlohmann::json::parse(state["user_data"].dump()), nlohmann::json::parse(c.stored_profile.dump()));
      EXPECT_EQ(text(window_result(api)),
                R"({"completed": true, "uid": ")" + reply["uid"].get<std::string>() + R"(", "loggedIn": true})");
    }
    std::vector<std::string> errors;
    std::string detail;
    for (const auto& r : records.records()) {
      if (r.logger != "zolvane_panel.registration_window") continue;
      EXPECT_EQ(r.level, logging::Level::Error);
      errors.push_back(r.message);
      for (const auto& line : r.detail) detail += line + "\n";
    }
    if (c.logged_failure) {
      EXPECT_THAT(errors, ::testing::ElementsAre("Login failed"));
      // The record keeps the status even where the page sees only "Invalid email or password.", so
      // the cause can still be told from the log.
      EXPECT_THAT(detail, HasSubstr("HTTP "));
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    }
    expect_password_nowhere(c.password);
  }
}

TEST_F(BridgeTest, LoginWithoutANetworkGivesThePageTheNetworkFailure) {
  // Port 1 of the loopback address is expected to have no listener, so the connection fails before
  // there is any answer to read.
  use_endpoint("http://127.0.0.1:1/prod/tracker");
  RegistrationApi api;
  Json reply = api.submit_login("kim@example.org", "Pass-net-1");
  EXPECT_EQ(reply["success"], false);
  // Asserted, not just expected, because get<std::string>() below throws on any other type.
  ASSERT_TRUE(reply["error"].is_string());
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("Network error: "));
  EXPECT_THAT(window_log(logging::Level::Error), ::testing::ElementsAre("Login failed"));
  EXPECT_THAT(failure_detail("Login failed"), HasSubstr(reply["error"].get<std::string>()));
  // No state was initialised in this test, so "" shows that a failed login does not create the
  // file either.
  EXPECT_EQ(state_file_text(), "");
  expect_password_nowhere("Pass-net-1");
}

// ------------------------------------------------------------ the window result

TEST_F(BridgeTest, AFailedSubmitAfterASuccessLeavesTheWindowCompleted) {
  RegistrationApi api;
  Json ok = api.submit_registration(Json::object({{"uid", "u-keep"}, {"email", "keep@example.org"}}));
  ASSERT_EQ(ok["success"], true);
  endpoint_->add_faults(Json::object({{"status", 500}, {"body", "boom"}}));
  EXPECT_EQ(api.submit_registration(Json::object({{"uid", "u-other"}, {"email", "other@example.org"}}))["success"],
            false);
  // The first form had no password, so the account has none on file and a login to it is refused
  // whatever is typed. Two different kinds of failure thus follow the success.
  EXPECT_EQ(api.submit_login("keep@example.org", "not-its-password")["success"], false);
  EXPECT_EQ(text(window_result(api)), R"({"completed": true, "uid": "u-keep", "isExistingUser": false})");
  EXPECT_EQ(storage::load()["uid"], "u-keep");
}

TEST_F(BridgeTest, EachSuccessfulSubmitReplacesTheWindowResultWhole) {
  const Json form = Json::object({{"uid", "u-swap"}, {"email", "swap@example.org"}, {"password", "Swap-Pass-1"}});
  RegistrationApi api;
  ASSERT_EQ(api.submit_registration(form)["success"], true);
  ASSERT_EQ(api.submit_login("swap@example.org", "Swap-Pass-1")["success"], true);
  // Read through a second close: wait gives the result as it stands.
  api.close_window();
  // Once closed, the bridge stays closed: this wait and the one below return at once, each with
  // the latest result.
  EXPECT_EQ(text(api.wait()), R"({"completed": true, "uid": "u-swap", "loggedIn": true})");
  ASSERT_EQ(api.submit_registration(form)["success"], true);
  // The e-mail is known by now, hence isExistingUser true. That loggedIn is gone shows the result
  // being replaced rather than merged into the login's.
  EXPECT_EQ(text(api.wait()), R"({"completed": true, "uid": "u-swap", "isExistingUser": true})");
}

TEST_F(BridgeTest, AStateWriteThatFailsAfterTheRequestPassesOutOfTheCall) {
  storage::initialize_if_needed();
  // A directory where the temporary state file must go makes every write fail.
  fs::create_directories(storage::state_path().parent_path() / "state.json.tmp" / "blocker");
  RegistrationApi api;
  // The request succeeds and only the write afterwards fails, so this is an exception and not a
  // reply with success false.
  EXPECT_THROW(api.submit_registration(
                   Json::object({{"uid", "u-fail"}, {"email", "fail@example.org"}, {"password", "Fail-Pass-1"}})),
               fs::filesystem_error);
  // The registration above reached the endpoint before its write failed, so the account exists and
  // this login gets as far as storing the state.
  EXPECT_THROW(api.submit_login("fail@example.org", "Fail-Pass-1"), fs::filesystem_error);
  // The window counts as completed only once the state is written, so neither call has marked it.
  EXPECT_EQ(text(window_result(api)), R"({"completed": false})");
}

// ------------------------------------------------------------ the window

// A web view module that draws nothing. window_run acts as the GUI loop on
// the calling thread: it plays the page's script, then waits until the
// window is destroyed, fires the closed event and returns.
class FakeModule {
 public:
  // The record's address travels through the bridge as the reply context, so it must stay put
  // until the answer arrives. The reply fills the fields under the module's mutex; tests read them
  // after wait_answered.
  struct Call {
    FakeModule* module = nullptr;
    std::string method;
    bool answered = false;
    bool after_free = false;  // what a real module drops
    std::optional<std::string> result, error;
    std::thread::id reply_thread;
  };

  FakeModule() {
    // window_new and free_text are given no window pointer, so they find the fake through this
    // static. Only one fake can therefore be in use at a time.
    current_ = this;
    table_.abi_version = ZOLVANE_WEBVIEW_BACKEND_ABI;
    table_.window_new = &window_new;
    table_.window_run = &window_run;
    table_.window_destroy = &window_destroy;
    table_.window_present = &window_present;
    table_.window_free = &window_free;
    table_.free_text = &free_text;
  }
  // Late answers must find their records.
  ~FakeModule() {
    // A reply writes into its Call record and notifies this object, possibly long after the window
    // was released. The destructor therefore waits until all calls are answered, for a minute at
    // most, before the members go.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] {
      for (const auto& c : calls_) {
        if (!c.answered) return false;
      }
      return true;
    });
    current_ = nullptr;
  }

  zolvane_webview_backend table_{};
  std::function<void(FakeModule&)> page;  // the page's script, on the GUI thread
  std::optional<std::string> creation_failure;

  // Created with:
  std::string title, page_path;
  // The flags start at -1, a value that is neither 0 nor 1, so a test can tell a flag passed as 0
  // from one that was not passed at all.
  int width = 0, height = 0, resizable = -1, text_selectable = -1, developer_tools = -1;
  int created = 0, presented = 0, closed_events = 0, freed = 0, texts_freed = 0;
  std::thread::id gui_thread;

  // From the page's script: calls the bridge as the page would.
  Call& invoke(const std::string& method, const std::string& args_json) {
    Call* call;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back();
      calls_.back().module = this;
      calls_.back().method = method;
      call = &calls_.back();
    }
    // Called with the mutex released: reply locks it too, so an answer given from within this call
    // would otherwise deadlock.
    call_(context_, method.c_str(), args_json.c_str(), &reply, call);
    return *call;
  }
  bool answered(const Call& call) {
    std::lock_guard lock(mutex_);
    return call.answered;
  }
  void wait_answered(const Call& call) {
    std::unique_lock lock(mutex_);
    // The time limit turns a lost answer into a failure instead of a hang. The assertion leaves
    // only this helper, so the test itself goes on.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return call.answered; })) << call.method;
  }
  // As the user closing the window.
  void close_by_user() { window_destroy(this); }
  int destroy_requests() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  std::thread::id destroy_thread() {
    std::lock_guard lock(mutex_);
    return destroy_thread_;
  }

 private:
  static void* window_new(const char* title, const char* page_path, int width, int height, int resizable,
                          int text_selectable, zolvane_webview_call_fn call, zolvane_webview_closed_fn closed,
                          void* context, char** error) {
    FakeModule& m = *current_;
    ++m.created;
    // The attempt is counted before this failure, so `created` tells a refused window from one
    // that was not asked for. The text is allocated with strdup, matching the std::free in
    // free_text.
    if (m.creation_failure) {
      *error = strdup(m.creation_failure->c_str());
      return nullptr;
    }
    m.title = title;
    m.page_path = page_path;
    m.width = width;
    m.height = height;
    m.resizable = resizable;
    m.text_selectable = text_selectable;
    m.call_ = call;
    m.closed_ = closed;
    m.context_ = context;
    // The fake serves as its own window handle, which is why the other entry points cast the
    // handle straight back to FakeModule.
    return &m;
  }
  static void window_run(void* window, int developer_tools) {
    FakeModule& m = *static_cast<FakeModule*>(window);
    m.developer_tools = developer_tools;
    m.gui_thread = std::this_thread::get_id();
    if (m.page) m.page(m);
    {
      std::unique_lock lock(m.mutex_);
      // Returns at once when the script has already closed the window, since the count is checked
      // before sleeping. There is no time limit: a script after which nobody closes the window
      // keeps the test here.
      m.changed_.wait(lock, [&] { return m.destroyed_ > 0; });
    }
    ++m.closed_events;
    // Runs after the lock's block has ended, so the callback can call back into the fake without
    // deadlocking.
    m.closed_(m.context_);
  }
  static void window_destroy(void* window) {
    FakeModule& m = *static_cast<FakeModule*>(window);
    std::lock_guard lock(m.mutex_);
    // Counts every request but keeps only the first one's thread: the first raises the count from
    // 0 to 1 and is recorded, a second leaves the thread as it is.
    if (m.destroyed_++ == 0) m.destroy_thread_ = std::this_thread::get_id();
    m.changed_.notify_all();
  }
  static void window_present(void* window) { ++static_cast<FakeModule*>(window)->presented; }
  static void window_free(void* window) {
    FakeModule& m = *static_cast<FakeModule*>(window);
    std::lock_guard lock(m.mutex_);
    // Only counts; the fake stays alive, so late answers can still be seen. Locked because reply
    // reads the count from other threads.
    ++m.freed;
  }
  static void free_text(char* text) {
    ++current_->texts_freed;
    std::free(text);
  }
  static void reply(void* reply_context, const char* result_json, const char* error) {
    Call& call = *static_cast<Call*>(reply_context);
    // Found through the call record and not through current_, as the answer belongs to the module
    // that made the call.
    FakeModule& m = *call.module;
    std::lock_guard lock(m.mutex_);
    EXPECT_FALSE(call.answered) << "answered twice: " << call.method;
    call.answered = true;
    call.after_free = m.freed > 0;
    call.reply_thread = std::this_thread::get_id();
    if (result_json != nullptr) call.result = result_json;
    if (error != nullptr) call.error = error;
    m.changed_.notify_all();
  }

  static inline FakeModule* current_ = nullptr;
  std::mutex mutex_;
  // Shared by window_run, wait_answered and the destructor, which wait for different conditions.
  // Notifications therefore wake all waiters, and each checks its own.
  std::condition_variable changed_;
  // A deque, because appending to it leaves references to earlier elements valid. invoke hands out
  // such references, and a vector could move the records when it grows.
  std::deque<Call> calls_;
  zolvane_webview_call_fn call_ = nullptr;
  zolvane_webview_closed_fn closed_ = nullptr;
  void* context_ = nullptr;
  int destroyed_ = 0;
  std::thread::id destroy_thread_;
};

class WindowFlow : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    zolvane::testing::write_file(page_, "<!doctype html><title>test page</title>");
  }

  TempDir resources_;
  // Initialised from resources_, so it must be declared after it.
  fs::path page_ = resources_.path() / "registration.html";
  // Declared last and so destroyed first: its destructor waits for late answers while the page's
  // directory and the base fixture's configuration still exist.
  FakeModule fake_;
};

TEST_F(WindowFlow, ServesPageCallsOffTheGuiThreadAndReturnsTheResultOnceThePageClosesTheWindow) {
  FakeModule::Call* submit = nullptr;
  FakeModule::Call* close = nullptr;
  fake_.page = [&](FakeModule& page) {
    submit = &page.invoke("submit_registration",
                          R"([{"uid": "u-flow-1", "email": "flow@example.org", "password": "Flow-Pass-1"}])");
    // Without this wait the close could overtake the registration, and the window would return as
    // not completed.
    page.wait_answered(*submit);
    close = &page.invoke("close_window", "[]");
  };

  Json result = open_registration_window(fake_.table_, page_);

  EXPECT_EQ(text(result), R"({"completed": true, "uid": "u-flow-1", "isExistingUser": false})");
  EXPECT_EQ(fake_.title, "Zolvane Panel, Panel Registration");
  EXPECT_EQ(fake_.page_path, page_.string());
  EXPECT_EQ(fake_.width, 820);
  EXPECT_EQ(fake_.height, 900);
  EXPECT_EQ(fake_.resizable, 1);
  EXPECT_EQ(fake_.text_selectable, 1);
  EXPECT_EQ(fake_.developer_tools, 0);
  EXPECT_EQ(fake_.gui_thread, std::this_thread::get_id());

  ASSERT_NE(submit, nullptr);
  ASSERT_NE(close, nullptr);
  // The bridge destroys the window from within close_window, so the flow can return before that
  // call's own answer has been delivered.
  fake_.wait_answered(*close);
  EXPECT_EQ(submit->result, R"({"success": true, "uid": "u-flow-1", "isExistingUser": false})");
  EXPECT_NE(submit->reply_thread, fake_.gui_thread);
  // A call without a value is answered with the JSON text null, which differs from having no
  // result, the mark of a rejected call.
  EXPECT_EQ(close->result, "null");
  EXPECT_EQ(close->error, std::nullopt);
  EXPECT_EQ(fake_.destroy_requests(), 1);
  EXPECT_NE(fake_.destroy_thread(), fake_.gui_thread);
  EXPECT_EQ(fake_.closed_events, 1);
  EXPECT_EQ(fake_.freed, 1);
  EXPECT_EQ(storage::load()["uid"], "u-flow-1");
  expect_password_nowhere("Flow-Pass-1");
}

TEST_F(WindowFlow, ACallStillRunningWhenTheUserClosesTheWindowFinishesAfterItsRelease) {
  // Holds the answer back for 1.5 seconds, long enough for the script to close the window while
  // the call is still under way.
  endpoint_->add_faults(Json::object({{"delay_ms", 1500}}));
  FakeModule::Call* submit = nullptr;
  bool answered_at_once = true;
  fake_.page = [&](FakeModule& page) {
    submit = &page.invoke("submit_registration", R"([{"uid": "u-late", "email": "late@example.org"}])");
    answered_at_once = page.answered(*submit);
    page.close_by_user();
  };

  Json result = open_registration_window(fake_.table_, page_);
  // Read straight after the return, before the delayed answer is due; any later, the work might
  // have finished.
  bool working_after_return = background_work::any_running();

  EXPECT_FALSE(answered_at_once);
  EXPECT_EQ(text(result), R"({"completed": false})");
  EXPECT_TRUE(working_after_return);
  ASSERT_NE(submit, nullptr);
  fake_.wait_answered(*submit);
  EXPECT_TRUE(submit->after_free);
  EXPECT_EQ(submit->result, R"({"success": true, "uid": "u-late", "isExistingUser": false})");
  // What the late call stored lives on.
  EXPECT_EQ(storage::load()["uid"], "u-late");
  // Only the user's own close is counted: the call that finished late did not ask for a window
  // already released.
  EXPECT_EQ(fake_.destroy_requests(), 1);
}

TEST_F(WindowFlow, RefusesUnknownMethodsAndMalformedArgumentsWithoutReachingTheEndpoint) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  } cases[] = {
      {"get_profile", "[]", "Unknown bridge method: get_profile"},
      {"submit_login", R"(["kim@example.org", "Secret-Pass-1", 3])",
       "submit_login expects two texts, the e-mail address and the password"},
      {"submit_login", R"(["kim@example.org", 42])",
       "submit_login expects two texts, the e-mail address and the password"},
      {"submit_registration", R"(["not a form"])", "submit_registration expects one argument, the form object"},
      {"submit_registration", "[]", "submit_registration expects one argument, the form object"},
      {"close_window", "[1]", "close_window expects no arguments"},
      {"submit_login", R"({"email": "kim@example.org"})", "Bridge call submit_login: arguments are not a JSON array"},
      {"submit_login", R"(["kim@example.org", "Secret-Pass-1")",
       "Bridge call submit_login: arguments are not a JSON array"},
  };
  // Gathered while later calls are still being added, which relies on the records keeping their
  // addresses.
  std::vector<FakeModule::Call*> calls;
  fake_.page = [&](FakeModule& page) {
    for (const auto& c : cases) calls.push_back(&page.invoke(c.method, c.args));
    page.close_by_user();
  };

  EXPECT_EQ(text(open_registration_window(fake_.table_, page_)), R"({"completed": false})");

  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    fake_.wait_answered(*calls[i]);
    EXPECT_EQ(calls[i]->error, cases[i].error);
    EXPECT_EQ(calls[i]->result, std::nullopt);
  }
  // Together with the error texts this shows that the arguments are refused before any request is
  // sent.
  EXPECT_EQ(endpoint_->requests().size(), 0u);
  EXPECT_EQ(fake_.destroy_requests(), 1);
  expect_password_nowhere("Secret-Pass-1");
}

TEST_F(WindowFlow, ABridgeCallThatFailsAfterItsRequestRejectsWithTheFailureText) {
  storage::initialize_if_needed();
  fs::create_directories(storage::state_path().parent_path() / "state.json.tmp" / "blocker");
  FakeModule::Call* submit = nullptr;
  fake_.page = [&](FakeModule& page) {
    submit = &page.invoke("submit_registration", R"([{"uid": "u-nowrite", "email": "nowrite@example.org"}])");
    page.wait_answered(*submit);
    page.close_by_user();
  };

  EXPECT_EQ(text(open_registration_window(fake_.table_, page_)), R"({"completed": false})");

  ASSERT_NE(submit, nullptr);
  // An exception leaving the bridge call rejects it, with an error and no result. A request that
  // merely fails is different: the page then gets an ordinary result with success false.
  EXPECT_EQ(submit->result, std::nullopt);
  ASSERT_TRUE(submit->error.has_value());
  EXPECT_THAT(*submit->error, HasSubstr("state.json.tmp"));
  EXPECT_THAT(window_log(logging::Level::Error), ::testing::ElementsAre("Bridge call submit_registration failed"));
  EXPECT_THAT(failure_detail("Bridge call submit_registration failed"), HasSubstr(*submit->error));
}

TEST_F(WindowFlow, PresentAndCloseReachTheOpenWindowOnlyWhileItIsOpen) {
  EXPECT_FALSE(present_open_window());
  close_open_window();
  bool presented = false;
  int presents_seen = 0;
  fake_.page = [&](FakeModule& page) {
    // Tried from inside the script because the window counts as open only while the flow runs; the
    // same calls before and after it must have no effect.
    presented = present_open_window();
    presents_seen = page.presented;
    close_open_window();
  };

  EXPECT_EQ(text(open_registration_window(fake_.table_, page_)), R"({"completed": false})");

  EXPECT_TRUE(presented);
  EXPECT_EQ(presents_seen, 1);
  EXPECT_EQ(fake_.destroy_requests(), 1);
  // close_open_window destroys the window on its caller's thread, here the script's, whereas the
  // page's own close_window does so from a worker.
  EXPECT_EQ(fake_.destroy_thread(), fake_.gui_thread);
  EXPECT_FALSE(present_open_window());
  close_open_window();
  EXPECT_EQ(fake_.presented, 1);
  EXPECT_EQ(fake_.destroy_requests(), 1);
}

TEST_F(WindowFlow, AKeyboardInterruptClosesTheOpenWindow) {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  // A process can inherit an ignored SIGINT, as background jobs of a shell script do. The signal
  // would then be no use for closing the window, so the test is skipped.
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGINT is ignored in this process";
  install_interrupt_handler();
  fake_.page = [](FakeModule&) { raise(SIGINT); };
  Json result = open_registration_window(fake_.table_, page_);
  // Read before the handler is uninstalled, so the removal cannot affect the answer.
  bool requested = interrupt_requested();
  uninstall_interrupt_handler();
  EXPECT_EQ(text(result), R"({"completed": false})");
  EXPECT_TRUE(requested);
  EXPECT_EQ(fake_.destroy_requests(), 1);
  // The signal is raised on the GUI thread, yet the window must be destroyed from another one.
  EXPECT_NE(fake_.destroy_thread(), fake_.gui_thread);
}

TEST_F(WindowFlow, AMissingPageOpensNoWindow) {
  fs::path missing = resources_.path() / "ui" / "registration.html";
  try {
    open_registration_window(fake_.table_, missing);
    ADD_FAILURE() << "no failure";
  } catch (const MissingFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Registration UI not found at " + missing.string());
  }
  // The page is looked for before the module is asked for anything, so no window appears and
  // vanishes again.
  EXPECT_EQ(fake_.created, 0);
}

TEST_F(WindowFlow, AModuleThatCannotMakeTheWindowIsAWindowError) {
  fake_.creation_failure = "cannot open display :99";
  EXPECT_THAT([&] { open_registration_window(fake_.table_, page_); },
              ::testing::ThrowsMessage<WindowError>(HasSubstr("cannot open display :99")));
  // The module's error text must go back through free_text exactly once. No window came into
  // being, so there is none to free.
  EXPECT_EQ(fake_.texts_freed, 1);
  EXPECT_EQ(fake_.freed, 0);

  // With creation working again, the next failure can only come from the version. The unchanged
  // count then shows that a mismatch is found before window_new is called.
  fake_.creation_failure.reset();
  fake_.table_.abi_version = ZOLVANE_WEBVIEW_BACKEND_ABI + 1;
  int created = fake_.created;
  EXPECT_THROW(open_registration_window(fake_.table_, page_), WindowError);
  EXPECT_EQ(fake_.created, created);
}

TEST_F(WindowFlow, CloseWindowDestroysTheAttachedWindowAndReleasesWaiters) {
  RegistrationApi api;
  // Attached by hand, with no window_run and so no closed event: what releases the waiter below is
  // close_window itself.
  api.attach({&fake_.table_, &fake_});
  auto waiter = std::async(std::launch::async, [&api] { return api.wait(); });
  // A timeout is the wanted outcome here: it shows that wait blocks while nothing has closed the
  // window.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  api.close_window();
  EXPECT_EQ(text(waiter.get()), R"({"completed": false})");
  EXPECT_EQ(fake_.destroy_requests(), 1);

  // An empty attachment detaches the window, so the close that follows must not reach the module
  // and the count stays at 1.
  api.attach({});
  api.close_window();
  EXPECT_EQ(fake_.destroy_requests(), 1);
}

}  // namespace
}  // namespace zolvane::registration_window
