/*
 * Drives the state store through its public functions and checks both what they return and the
 * bytes they leave on disk. Many tests put a file in place with StateStore::write_state, run an
 * operation, and compare the result with expected_defaults() plus the expected change. The file
 * holds members sorted while memory keeps document order, so comparisons between the two go
 * through unordered(). Other tests block the temporary file, make a rename fail, or hold the
 * thread or process lock, to show that a change lands whole or not at all and that none is lost.
 */
#include "state/storage.h"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/os.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace zolvane::storage {
namespace {

namespace fs = std::filesystem;
using zolvane::testing::read_file;
using zolvane::testing::ScopedConfig;
using zolvane::testing::write_file;

// YYYY-MM-DDTHH:MM:SS, then .ffffff or nothing, then +00:00 ('9' stands for a digit).
bool is_state_timestamp(std::string_view text) {
  // Compares shape only: a 9 in the pattern accepts any digit and other characters must match
  // exactly, so month 99 would pass. The length check comes first and keeps the index within both
  // texts.
  auto matches = [](std::string_view s, std::string_view pattern) {
    if (s.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool ok = pattern[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
      if (!ok) return false;
    }
    return true;
  };
  // Only 25 or 32 characters can match, so a fraction of three digits fits neither pattern.
  return matches(text, "9999-99-99T99:99:99+00:00") || matches(text, "9999-99-99T99:99:99.999999+00:00");
}

// The document a missing file reads as, in its in-memory order.
Json expected_defaults() {
  // The order of members matters here: Json keeps insertion order and its equality compares it, so
  // comparing load() with this document also checks the order in which the store builds the
  // defaults.
  return parse_json(R"({
    "schema_version": 1,
    "installed_at": null,
    "registered": false,
    "uid": null,
    "user_data": null,
    "data_sharing": {"automotive": true, "internet": true, "medical": true, "retail": true, "entertainment": true},
    "browser_watermarks": {},
    "stats": {"urls_uploaded": 0, "last_upload_at": null, "last_error": null}
  })")
      .value();
}

// The file after a first initialize_if_needed, with the timestamp as @TS@.
constexpr const char* kFirstFile =
    "{\n"
    "  \"browser_watermarks\": {},\n"
    "  \"data_sharing\": {\n"
    "    \"automotive\": true,\n"
    "    \"entertainment\": true,\n"
    "    \"internet\": true,\n"
    "    \"medical\": true,\n"
    "    \"retail\": true\n"
    "  },\n"
    "  \"installed_at\": \"@TS@\",\n"
    "  \"registered\": false,\n"
    "  \"schema_version\": 1,\n"
    "  \"stats\": {\n"
    "    \"last_error\": null,\n"
    "    \"last_upload_at\": null,\n"
    "    \"urls_uploaded\": 0\n"
    "  },\n"
    "  \"uid\": null,\n"
    "  \"user_data\": null\n"
    "}";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. Turning \n into \r\n would otherwise find the
  // newline just inserted and never end. `from` must not be empty, for it would match at each
  // position without end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The same document with members in any order; the file holds them sorted,
// memory in document order.
nlohmann::json unordered(const Json& v) {
  // Rebuilds each object as nlohmann::json, which keeps its keys sorted, so two documents that
  // differ only in member order compare equal. Arrays keep their order, because there it carries
  // meaning.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : v.items()) out[key] = unordered(value);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : v) out.push_back(unordered(element));
    return out;
  }
  // Scalars cross between the two document types by way of their text.
  return nlohmann::json::parse(v.dump());
}

// Returns 0 when the path cannot be read, so a missing file fails a comparison with 0600 or 0700.
// The mask keeps the setuid, setgid and sticky bits, so a stray one shows up as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Googletest builds a new fixture for each test, so each one starts with its own ScopedConfig and
// without a state file. The helpers go to the file directly, which lets a test see what the store
// wrote without the store's own reading in between.
class StateStore : public ::testing::Test {
 protected:
  const Config& cfg() const { return scoped_.config(); }
  fs::path file() const { return cfg().STATE_FILE; }

  void write_state(std::string_view text) {
    // The store creates its directories only when it writes, so a test that plants a file first
    // has to make them itself.
    fs::create_directories(cfg().USER_DATA_DIR);
    write_file(file(), text);
  }
  std::string file_text() const { return read_file(file()); }
  // Unlike load(), this does not fill in defaults: a member missing from the file is missing here
  // too. Text that does not parse throws with its content in the message.
  Json file_json() const {
    auto doc = parse_json(file_text());
    if (!doc) throw std::runtime_error("state file does not parse: " + file_text());
    return *doc;
  }

  ScopedConfig scoped_;
};

// The rows fix how a file is laid over the defaults. Objects under stats and data_sharing merge
// member by member, so {"urls_uploaded": 7} still gets its null last_error. A value of another
// type replaces the default as it stands, even null or a string. A file that is not one valid JSON
// object counts as no file at all.
TEST_F(StateStore, ReadsMissingDamagedAndPartialFilesOverTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    // Edits a copy of the defaults into the document the row should read as, so a row states only
    // its difference from them.
    std::function<void(Json&)> expect;
  } cases[] = {
      {"missing file", std::nullopt, [](Json&) {}},
      {"empty file", "", [](Json&) {}},
      {"only registered", R"({"registered": true})", [](Json& d) { d["registered"] = true; }},
      {"stats with only a count", R"({"stats": {"urls_uploaded": 7}})",
       [](Json& d) { d["stats"]["urls_uploaded"] = 7; }},
      {"stats in another order with extras", R"({"stats": {"zeta": [1], "last_error": "boom", "urls_uploaded": 2}})",
       [](Json& d) {
         // Known members keep the order of the defaults whatever order the file has, and unknown
         // ones such as zeta follow behind.
         d["stats"] = parse_json(R"({"urls_uploaded": 2, "last_upload_at": null, "last_error": "boom", "zeta": [1]})")
                          .value();
       }},
      {"data_sharing with only medical", R"({"data_sharing": {"medical": false}})",
       [](Json& d) { d["data_sharing"]["medical"] = false; }},
      {"data_sharing with another category", R"({"data_sharing": {"sports": "maybe"}})",
       [](Json& d) { d["data_sharing"]["sports"] = "maybe"; }},
      {"extra top-level member", R"({"later": {"k": [1, null]}, "uid": "u-1"})",
       [](Json& d) {
         d["uid"] = "u-1";
         d["later"] = parse_json(R"({"k": [1, null]})").value();
       }},
      {"watermarks taken whole", R"({"browser_watermarks": {"Chrome::Default": "2026-05-14T09:30:05.123Z"}})",
       [](Json& d) { d["browser_watermarks"]["Chrome::Default"] = "2026-05-14T09:30:05.123Z"; }},
      {"invalid JSON", R"({"registered": true)", [](Json&) {}},
      {"trailing data", R"({"registered": true} {})", [](Json&) {}},
      {"invalid UTF-8", "{\"registered\": true, \"uid\": \"\xff\"}", [](Json&) {}},
      {"byte-order mark", "\xef\xbb\xbf{\"registered\": true}", [](Json&) {}},
      {"top-level array", R"([{"registered": true}])", [](Json&) {}},
      {"top-level null", "null", [](Json&) {}},
      {"string under stats", R"({"stats": "lots"})", [](Json& d) { d["stats"] = "lots"; }},
      {"number under watermarks", R"({"browser_watermarks": 5})", [](Json& d) { d["browser_watermarks"] = 5; }},
      {"null under data_sharing", R"({"data_sharing": null})", [](Json& d) { d["data_sharing"] = nullptr; }},
      {"array under stats", R"({"stats": [1]})", [](Json& d) { d["stats"] = Json::array({1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous row left, so the row without a file starts without the directory as
    // well.
    fs::remove_all(cfg().USER_DATA_DIR, ec);
    if (c.file) write_state(*c.file);
    Json expected = expected_defaults();
    c.expect(expected);
    EXPECT_EQ(load(), expected);
    if (c.file) {
      // Reading must not repair: a damaged file keeps its bytes until something writes.
      EXPECT_EQ(file_text(), *c.file);
    } else {
      // Loading creates nothing, not even the directory.
      EXPECT_FALSE(fs::exists(cfg().USER_DATA_DIR));
    }
  }
}

TEST_F(StateStore, FirstInitializationWritesTheNormalFormByteForByte) {
  auto before = std::chrono::system_clock::now();
  Json doc = initialize_if_needed();
  auto after = std::chrono::system_clock::now();

  std::string text = file_text();
  std::string stamp = doc["installed_at"].get<std::string>();
  EXPECT_TRUE(is_state_timestamp(stamp)) << stamp;
  // The timestamps have a fixed layout, so comparing them as text compares them in time. Only the
  // first 19 characters, down to the second, are used as bounds, because the fraction may be
  // absent: '+' sorts before '.', so 05+00:00 would count as earlier than 05.000250+00:00 only by
  // accident of the characters.
  EXPECT_GE(stamp, format_state_timestamp(before).substr(0, 19));
  EXPECT_LE(stamp.substr(0, 19), format_state_timestamp(after).substr(0, 19));
  EXPECT_EQ(text, replace_all(kFirstFile, "@TS@", stamp));
  // The file is sorted, yet load() gives the same member order as the document returned, because
  // known members are placed in the order of the defaults.
  EXPECT_EQ(load(), doc);
}

TEST_F(StateStore, WindowsRulesEndLinesWithCrLf) {
  // A second configuration on top of the fixture's. The file is therefore read through `windows`
  // below and not through file(), which belongs to the outer one.
  ScopedConfig windows(Platform::Windows);
  Json doc = initialize_if_needed();
  std::string expected = replace_all(kFirstFile, "@TS@", doc["installed_at"].get<std::string>());
  // The expected text has bare newlines, so one replacement gives the CRLF form. Line breaks
  // inside strings are escaped in the file and so not affected.
  EXPECT_EQ(read_file(windows.config().STATE_FILE), replace_all(expected, "\n", "\r\n"));
  EXPECT_EQ(load(), doc);
}

TEST_F(StateStore, InitializationKeepsAStampAndStillRewritesTheFile) {
  write_state(R"({"installed_at": "2020-01-02T03:04:05+00:00", "registered": true})");
  Json doc = initialize_if_needed();
  EXPECT_EQ(doc["installed_at"], "2020-01-02T03:04:05+00:00");
  EXPECT_EQ(doc["registered"], true);
  Json expected = expected_defaults();
  expected["installed_at"] = "2020-01-02T03:04:05+00:00";
  expected["registered"] = true;
  EXPECT_EQ(unordered(file_json()), unordered(expected));
  // The file began as one short line with two members; finding the full sorted text proves that it
  // was rewritten although the stamp was already there.
  EXPECT_EQ(file_text(), to_state_text(expected, "\n"));

  // An empty stamp counts as missing and is replaced with the current time.
  write_state(R"({"installed_at": ""})");
  EXPECT_TRUE(is_state_timestamp(initialize_if_needed()["installed_at"].get<std::string>()));
}

TEST_F(StateStore, EveryWriteCarriesUnknownMembersAndRestoresMissingOnes) {
  write_state(R"({"later": {"k": [1, "\u00e9"]}, "registered": true, "stats": {"urls_uploaded": 4, "extra": 1}})");
  const Json later = parse_json(R"({"k": [1, "\u00e9"]})").value();
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"set_watermark", [] { set_watermark("Firefox::default", "2026-01-01T00:00:00.000Z"); }},
      {"bump_stats", [] { bump_stats(2); }},
      {"mark_registered", [] { mark_registered("u-9", Json::object()); }},
      {"update", [] { update(Json::object({{"uid", "u-10"}})); }},
      {"initialize_if_needed", [] { initialize_if_needed(); }},
  };
  // The operations run one after another on the same file. The first meets the incomplete document
  // and must complete it; the later ones must keep what is there.
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    write();
    Json doc = file_json();
    EXPECT_EQ(doc["later"], later);
    EXPECT_EQ(doc["stats"]["extra"], 1);
    const Json defaults = expected_defaults();
    for (const auto& [key, value] : defaults.items()) EXPECT_TRUE(doc.contains(key)) << key;
    // The eight default members and `later`; more would mean that an operation had added a member
    // of its own.
    EXPECT_EQ(doc.size(), 9u);
  }
  // 4 from the file plus the 2 of bump_stats; the other writes must leave the count alone.
  EXPECT_EQ(load()["stats"]["urls_uploaded"], 6);
}

// Nothing is rescued from damaged text: the first row breaks off inside "registered": tru, and the
// document written afterwards has the default false there. The write starts from the defaults and
// adds only its own change.
TEST_F(StateStore, TheNextWriteReplacesADamagedFile) {
  for (const char* damaged : {"{\"registered\": tru", "\xef\xbb\xbf{}", "[1, 2]", "\x80\x81"}) {
    write_state(damaged);
    set_watermark("Safari::Default", "2026-02-03T04:05:06.007Z");
    Json expected = expected_defaults();
    expected["browser_watermarks"]["Safari::Default"] = "2026-02-03T04:05:06.007Z";
    EXPECT_EQ(unordered(file_json()), unordered(expected)) << damaged;
  }
}

TEST_F(StateStore, FileIsPureAsciiAndTextsComeBackUnchanged) {
  Json profile = Json::object();
  profile["name"] = "Zo\xc3\xab \xf0\x9f\x98\x80 \"quoted\" back\\slash\n\x7f\x01";
  mark_registered("\xe2\x82\xac-id", profile);
  // Unsigned on purpose: a signed char holding 0xc3 is negative and would pass the comparison with
  // 0x80.
  for (unsigned char c : file_text()) ASSERT_LT(c, 0x80);
  Json doc = load();
  EXPECT_EQ(doc["uid"], "\xe2\x82\xac-id");
  EXPECT_EQ(doc["user_data"], profile);
  EXPECT_THAT(file_text(), ::testing::HasSubstr(R"("name": "Zo\u00eb \ud83d\ude00 \"quoted\" back\\slash\n\u007f\u0001")"));
}

TEST_F(StateStore, NumbersBeyondDoubleAndSixtyFourBitsSurviveARewrite) {
  write_state(
      R"({"big": 123456789012345678901234567890, "huge": 1e400, "tiny": -1e-400, "tenth": 0.1,)"
      R"( "stats": {"urls_uploaded": 5, "odd": 1E999}})");
  // The operation touches only stats, but the whole document is read and written, so the unrelated
  // numbers pass through the parser and the writer too. `odd` sits inside the very object that is
  // changed.
  bump_stats(1);
  std::string text = file_text();
  for (const char* kept : {R"("big": 123456789012345678901234567890)", R"("huge": 1e400)", R"("tiny": -1e-400)",
                           R"("tenth": 0.1)", R"("odd": 1E999)", R"("urls_uploaded": 6)"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(kept));
  }
  Json doc = load();
  // Held as raw text in memory, not as a rounded double, which is why all thirty digits come back.
  EXPECT_EQ(raw_number_text(doc["big"]), "123456789012345678901234567890");
  EXPECT_EQ(doc["tenth"].get<double>(), 0.1);
}

TEST_F(StateStore, ReturnedDocumentsAreFreshCopies) {
  Json first = load();
  first["browser_watermarks"]["Chrome::Default"] = "2026-01-01T00:00:00.000Z";
  first["data_sharing"]["medical"] = false;
  first["stats"]["urls_uploaded"] = 99;
  // The changes above went into the caller's copy. Were a cached document handed out by reference,
  // they would show up in this second load.
  EXPECT_EQ(load(), expected_defaults());
  EXPECT_FALSE(fs::exists(file()));

  Json updated = update(Json::object({{"uid", "u-1"}}));
  Json initialized = initialize_if_needed();
  std::string text = file_text();
  updated["browser_watermarks"]["x"] = "y";
  initialized["stats"]["urls_uploaded"] = 5;
  // Changing the documents that update() and initialize_if_needed() returned must reach neither
  // the file nor later reads.
  EXPECT_EQ(file_text(), text);
  EXPECT_FALSE(load()["browser_watermarks"].contains("x"));
  EXPECT_EQ(load()["stats"]["urls_uploaded"], 0);
}

TEST_F(StateStore, SaveWritesTheDocumentWholeWithoutMerging) {
  save(parse_json(R"({"registered": true, "stats": {"urls_uploaded": 3}})").value());
  // Just the two given members are written. The missing defaults are absent from the file and are
  // filled in only by a later read.
  EXPECT_EQ(file_text(), "{\n  \"registered\": true,\n  \"stats\": {\n    \"urls_uploaded\": 3\n  }\n}");
}

TEST_F(StateStore, UpdateReplacesWholeMembersAndReturnsTheNewDocument) {
  write_state(R"({"stats": {"urls_uploaded": 4, "last_error": "x"}, "uid": "old"})");
  Json doc = update(parse_json(R"({"stats": {"urls_uploaded": 9}, "uid": "new", "added": [true]})").value());
  // update() replaces at the top level only: the old last_error does not survive inside the new
  // stats object, unlike in a read, where stats is merged over the defaults.
  EXPECT_EQ(doc["stats"], Json::object({{"urls_uploaded", 9}}));
  EXPECT_EQ(doc["uid"], "new");
  EXPECT_EQ(doc["added"], Json::array({true}));
  EXPECT_EQ(unordered(file_json()), unordered(doc));

  std::string before = file_text();
  // A patch has to be an object; an array is refused before anything is written.
  EXPECT_THROW(update(Json::array({1})), std::invalid_argument);
  EXPECT_EQ(file_text(), before);
}

TEST_F(StateStore, MarkRegisteredStoresTheProfileWithoutItsPassword) {
  write_state(R"({"data_sharing": {"medical": false}})");
  Json profile = parse_json(R"({"email": "m@example.org", "password": "s3cret",
                                "age": 41, "data_sharing": {"retail": false}})")
                     .value();
  const Json original = profile;
  mark_registered("uid-123", profile);
  // The password is removed from a copy, so the caller still has the complete profile after the
  // call.
  EXPECT_EQ(profile, original);

  Json doc = load();
  EXPECT_EQ(doc["registered"], true);
  EXPECT_EQ(doc["uid"], "uid-123");
  Json stored = original;
  stored.erase("password");
  EXPECT_EQ(unordered(doc["user_data"]), unordered(stored));
  // Three layers meet here: the defaults are all true, the file turned medical off, and the
  // profile turns retail off. Each layer changes only the members it names.
  EXPECT_EQ(doc["data_sharing"], parse_json(R"({"automotive": true, "internet": true, "medical": false,
                                               "retail": false, "entertainment": true})")
                                     .value());
  // Searches the raw text, so the password would be found under any member, not just under
  // user_data.
  EXPECT_THAT(file_text(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

// Null, an empty object and values of other types leave the stored choices as they were. A
// non-empty object is laid over them member by member, and its values are not checked: "no" and 0
// are stored as given, and the unknown category sports is added.
TEST_F(StateStore, MarkRegisteredLaysOnlyANonEmptySharingObjectOverTheChoices) {
  struct Case {
    const char* profile;
    const char* sharing_after;
  } cases[] = {
      {R"({})", R"({"automotive": true, "internet": true, "medical": false, "retail": true, "entertainment": true})"},
      {R"({"data_sharing": null})",
       R"({"automotive": true, "internet": true, "medical": false, "retail": true, "entertainment": true})"},
      {R"({"data_sharing": {}})",
       R"({"automotive": true, "internet": true, "medical": false, "retail": true, "entertainment": true})"},
      {R"({"data_sharing": "none"})",
       R"({"automotive": true, "internet": true, "medical": false, "retail": true, "entertainment": true})"},
      {R"({"data_sharing": [false]})",
       R"({"automotive": true, "internet": true, "medical": false, "retail": true, "entertainment": true})"},
      {R"({"data_sharing": {"medical": true, "sports": 0, "internet": "no"}})",
       R"({"automotive": true, "internet": "no", "medical": true, "retail": true, "entertainment": true,
           "sports": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Rewritten for each row, so that medical is false again before the next profile is applied.
    write_state(R"({"data_sharing": {"medical": false}})");
    mark_registered("u", parse_json(c.profile).value());
    EXPECT_EQ(load()["data_sharing"], parse_json(c.sharing_after).value());
  }
}

TEST_F(StateStore, MarkRegisteredReplacesAnEarlierRegistration) {
  mark_registered("first", parse_json(R"({"a": 1, "password": "p"})").value());
  mark_registered("second", parse_json(R"({"b": 2})").value());
  Json doc = load();
  EXPECT_EQ(doc["uid"], "second");
  // The earlier profile is replaced and not merged, so its member `a` is gone.
  EXPECT_EQ(doc["user_data"], parse_json(R"({"b": 2})").value());

  // A profile that is no object is stored as it is.
  mark_registered("third", Json("plain"));
  EXPECT_EQ(load()["user_data"], "plain");
}

TEST_F(StateStore, MarkRegisteredRepairsASharingMemberOfTheWrongShape) {
  write_state(R"({"data_sharing": "all"})");
  mark_registered("u", parse_json(R"({"data_sharing": {"retail": false}})").value());
  // The text "all" is no object to lay choices over, so the defaults take its place before the
  // profile turns retail off.
  EXPECT_EQ(load()["data_sharing"], parse_json(R"({"automotive": true, "internet": true, "medical": true,
                                                   "retail": false, "entertainment": true})")
                                        .value());
}

TEST_F(StateStore, BumpStatsAddsStampsAndSetsOrClearsTheError) {
  write_state(R"({"stats": {"urls_uploaded": 5, "last_error": "old failure", "mine": true}})");
  // Adding 0 is still a full update: it sets the upload time, and the missing error argument
  // clears the old failure.
  bump_stats(0);
  Json stats = load()["stats"];
  EXPECT_EQ(stats["urls_uploaded"], 5);
  EXPECT_TRUE(is_state_timestamp(stats["last_upload_at"].get<std::string>()));
  EXPECT_TRUE(stats["last_error"].is_null());

  bump_stats(3, "Network error: timed out");
  stats = load()["stats"];
  EXPECT_EQ(stats["urls_uploaded"], 8);
  EXPECT_EQ(stats["last_error"], "Network error: timed out");
  std::string keys;
  for (const auto& [key, value] : stats.items()) keys += key + " ";
  // Members of the defaults come first in their own order, and the unknown `mine` comes last.
  // Spaces separate the names so that the joined text stays unambiguous.
  EXPECT_EQ(keys, "urls_uploaded last_upload_at last_error mine ");
}

// The stored count is first made a 64-bit integer, then added to without wrapping. Fractions are
// cut toward zero, so 7.9 + 1 gives 8 and -2.5 + 1 gives -1. Anything that is not a number counts
// as 0, even "12" and true. Values out of range are clamped before the addition, so the
// thirty-digit number with -1 gives max - 1, and a sum beyond either end stays at that end.
TEST_F(StateStore, BumpStatsTakesTheStoredCountAsAWholeNumber) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* stats;
    std::int64_t add;
    std::int64_t expected;
  } cases[] = {
      {R"({"urls_uploaded": 7})", 1, 8},
      {R"({"urls_uploaded": -3})", 1, -2},
      {R"({"urls_uploaded": 7.9})", 1, 8},
      {R"({"urls_uploaded": -2.5})", 1, -1},
      {R"({"urls_uploaded": 1e3})", 0, 1000},
      {R"({"urls_uploaded": "12"})", 1, 1},
      {R"({"urls_uploaded": null})", 1, 1},
      {R"({"urls_uploaded": true})", 1, 1},
      {R"({"urls_uploaded": [3]})", 1, 1},
      {R"({"last_error": null})", 2, 2},
      {R"({"urls_uploaded": 9223372036854775807})", 1, max},
      {R"({"urls_uploaded": -9223372036854775808})", -1, min},
      {R"({"urls_uploaded": 18446744073709551615})", 0, max},
      {R"({"urls_uploaded": 123456789012345678901234567890})", 1, max},
      {R"({"urls_uploaded": 123456789012345678901234567890})", -1, max - 1},
      {R"({"urls_uploaded": 9.3e18})", 0, max},
      {R"({"urls_uploaded": 1e400})", 1, max},
      {R"({"urls_uploaded": -1e400})", 1, min + 1},
      {R"({"urls_uploaded": 1e-400})", 1, 1},
      {R"("lots")", 4, 4},
      {R"([1, 2])", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    write_state(std::string(R"({"stats": )") + c.stats + "}");
    bump_stats(c.add);
    Json stats = file_json()["stats"];
    // In the last two rows stats is a text or an array; the write must have replaced it with an
    // object before the count can go in. This is an assertion because the lookups below need one.
    ASSERT_TRUE(stats.is_object());
    EXPECT_TRUE(stats["urls_uploaded"].is_number_integer());
    EXPECT_EQ(stats["urls_uploaded"].get<std::int64_t>(), c.expected);
    EXPECT_TRUE(stats["last_upload_at"].is_string());
  }
}

TEST_F(StateStore, WatermarksAreSetAndReadAsOpaqueText) {
  EXPECT_EQ(get_watermark("Chrome::Default"), std::nullopt);
  // Asking for a watermark must not create the directory.
  EXPECT_FALSE(fs::exists(cfg().USER_DATA_DIR));

  set_watermark("Chrome::Default", "2026-05-14T09:30:05.123Z");
  set_watermark("Chrome::Profile 1", "2026-05-14T10:00:00.000Z");
  // A later call wins, even with an earlier time.
  set_watermark("Chrome::Default", "1999-01-01T00:00:00.000Z");
  EXPECT_EQ(get_watermark("Chrome::Default"), "1999-01-01T00:00:00.000Z");
  EXPECT_EQ(get_watermark("Chrome::Profile 1"), "2026-05-14T10:00:00.000Z");
  EXPECT_EQ(get_watermark("Firefox::default"), std::nullopt);
}

// Only a text counts as a watermark. One bad entry hides itself alone, so C::z is still readable
// next to a number and a null; a container of the wrong type hides them all.
TEST_F(StateStore, WatermarksOfTheWrongShapeReadAsAbsentAndAreRepairedByAWrite) {
  write_state(R"({"browser_watermarks": {"A::x": 5, "B::y": null, "C::z": "t"}})");
  EXPECT_EQ(get_watermark("A::x"), std::nullopt);
  EXPECT_EQ(get_watermark("B::y"), std::nullopt);
  EXPECT_EQ(get_watermark("C::z"), "t");

  write_state(R"({"browser_watermarks": ["A::x"]})");
  EXPECT_EQ(get_watermark("A::x"), std::nullopt);
  set_watermark("A::x", "t2");
  // The array has no keys to keep, so the write starts a new object that holds just this entry.
  EXPECT_EQ(file_json()["browser_watermarks"], Json::object({{"A::x", "t2"}}));
}

TEST_F(StateStore, ResetDeletesOnlyTheStateFile) {
  // Without a file there is nothing to delete: the call must succeed and must not create the
  // directory.
  EXPECT_NO_THROW(reset_for_uninstall());
  EXPECT_FALSE(fs::exists(cfg().USER_DATA_DIR));

  mark_registered("u", Json::object());
  write_file(cfg().USER_DATA_DIR / "state.json.tmp", "partial");
  write_file(cfg().LOG_FILE, "log line\n");
  reset_for_uninstall();
  EXPECT_FALSE(fs::exists(file()));
  // Files beside the state file stay, even a leftover under the temporary name that the store
  // itself writes to.
  EXPECT_EQ(read_file(cfg().USER_DATA_DIR / "state.json.tmp"), "partial");
  EXPECT_EQ(read_file(cfg().LOG_FILE), "log line\n");
  EXPECT_EQ(load(), expected_defaults());
  EXPECT_NO_THROW(reset_for_uninstall());

  // The store must remain usable after a reset: the next write starts again from the defaults, so
  // the count is 1.
  bump_stats(1);
  EXPECT_EQ(load()["stats"]["urls_uploaded"], 1);
}

TEST_F(StateStore, ResetReportsAFileThatCannotBeDeleted) {
  // A directory that is not empty stands under the file's name. Unlike a missing file, which is no
  // error, this cannot be removed and has to be reported.
  fs::create_directories(file() / "inside");
  EXPECT_THROW(reset_for_uninstall(), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(file() / "inside"));
}

TEST_F(StateStore, FilesAreOwnerOnlyAndNewDirectoriesPrivate) {
  // With no umask the modes seen below are those the store asked for; a strict umask in the test's
  // environment would hide a mode that is too open. It is put back right after the call.
  mode_t previous = ::umask(0);
  initialize_if_needed();
  ::umask(previous);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(cfg().USER_DATA_DIR / "state.lock"), 0600u);
  // Walks from the data directory up to, but not including, the home directory, so each level
  // created on the way is checked. This relies on home() being an ancestor: parent_path() of the
  // root is the root, and the loop would not end.
  for (fs::path dir = cfg().USER_DATA_DIR; dir != scoped_.home(); dir = dir.parent_path()) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(cfg().LOG_DIR), 0700u);
}

TEST_F(StateStore, AFailedWriteThrowsAndLeavesTheFileUnchanged) {
  mark_registered("u-1", Json::object());
  const std::string before = file_text();
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"bump_stats", [] { bump_stats(5, "x"); }},
      {"set_watermark", [] { set_watermark("k", "v"); }},
      {"mark_registered", [] { mark_registered("u-2", Json::object()); }},
      {"update", [] { update(Json::object({{"uid", "u-3"}})); }},
      {"initialize_if_needed", [] { initialize_if_needed(); }},
      {"save", [] { save(Json::object()); }},
  };
  // A directory under the name of the temporary file keeps the store from creating it, so each
  // operation fails before the real file could be replaced.
  fs::create_directory(cfg().USER_DATA_DIR / "state.json.tmp");
  for (const auto& [name, write] : writes) {
    EXPECT_THROW(write(), fs::filesystem_error) << name;
  }
  EXPECT_EQ(file_text(), before);

  // The blocking directory is still there, so this write could fail in two ways. Getting
  // invalid_argument and not filesystem_error shows that the document is turned into text before
  // the disk is touched.
  EXPECT_THROW(save(Json::object({{"uid", "\xff"}})), std::invalid_argument);
  EXPECT_EQ(file_text(), before);
}

TEST_F(StateStore, AWriteThatCannotCreateTheDirectoriesThrows) {
  // A plain file stands where the store needs a directory, so creating the path fails. Reading is
  // not affected and still gives the defaults.
  write_file(scoped_.home() / ".local", "a file where a directory belongs");
  EXPECT_THROW(bump_stats(1), fs::filesystem_error);
  EXPECT_EQ(load(), expected_defaults());
}

TEST_F(StateStore, ConcurrentThreadsLoseNoChange) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        bump_stats(1);
        // Each key is unique to its thread and round, so no two writes overwrite each other, and
        // the number of entries shows directly whether one was lost.
        set_watermark("T::" + std::to_string(t) + "-" + std::to_string(i), "ts");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json doc = load();
  // 6 threads with 15 rounds each make 90. A read, change and write that were not under one lock
  // would let two threads start from the same count and drop a bump.
  EXPECT_EQ(doc["stats"]["urls_uploaded"], kThreads * kRounds);
  EXPECT_EQ(doc["browser_watermarks"].size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST_F(StateStore, AThreadHoldingTheLockRunsOperationsWhileOthersWait) {
#if !defined(__linux__)
  GTEST_SKIP() << "seeing a thread blocked in a lock needs Linux's /proc";
#else
  std::atomic<bool> other_done{false};
  // Declared outside the block because it is joined after `hold` is released; joining inside would
  // wait for a thread that itself waits for the lock.
  std::thread other;
  {
    std::lock_guard hold(LOCK);
    // The holder calls into the store with the lock already taken, so the lock has to let the same
    // thread in again.
    bump_stats(1);
    std::atomic<pid_t> other_tid{0};
    other = std::thread([&] {
      other_tid = gettid();
      bump_stats(10);
      other_done = true;
    });
    Json doc = update(Json::object({{"uid", "held"}}));
    initialize_if_needed();
    // Waits until the other thread is seen blocked in a futex call, or has finished. Without this,
    // other_done could be false merely because the thread had not started yet, and the check would
    // prove nothing. A thread id of 0 means that it is not running so far.
    ASSERT_TRUE(testing::wait_until([&] {
      return other_done || (other_tid != 0 && testing::blocked_in_system_call(other_tid, SYS_futex));
    }));
    EXPECT_FALSE(other_done);
    // Only the holder's own bump is visible; the 10 of the waiting thread come in after the
    // release and make 11 at the end.
    EXPECT_EQ(load()["stats"]["urls_uploaded"], 1);
    EXPECT_EQ(doc["uid"], "held");
  }
  other.join();
  EXPECT_EQ(load()["stats"]["urls_uploaded"], 11);
#endif
}

TEST_F(StateStore, WritersExcludeAnotherProcessHoldingTheStateLock) {
#if !defined(__linux__)
  GTEST_SKIP() << "seeing a thread blocked in a lock needs Linux's /proc";
#else
  // Creates the directory in which the lock file is opened below, and a state file with a count of
  // 0.
  initialize_if_needed();
  std::atomic<bool> written{false};
  std::thread writer;
  {
    // Stands in for another process: a separate open of the lock file.
    os::InterProcessLock other_process(cfg().USER_DATA_DIR / "state.lock");
    std::atomic<pid_t> writer_tid{0};
    writer = std::thread([&] {
      writer_tid = gettid();
      bump_stats(1);
      written = true;
    });
    ASSERT_TRUE(testing::wait_until([&] {
      return written || (writer_tid != 0 && testing::blocked_in_system_call(writer_tid, SYS_flock));
    }));
    EXPECT_FALSE(written);
    // Read straight from the file and not through the store, while the writer is still held up.
    EXPECT_EQ(file_json()["stats"]["urls_uploaded"], 0);
  }
  writer.join();
  EXPECT_EQ(load()["stats"]["urls_uploaded"], 1);
#endif
}

// The loop, the full agent, the upload and the tray all ask is_registered,
// so a hand-edited value can no longer show a registered tray while every
// upload is skipped. Asking writes nothing.
TEST_F(StateStore, RegistrationIsTheBooleanTrueAloneAndTheUploadUidANonEmptyText) {
  struct Case {
    const char* file;  // nullptr: no file
    bool registered;
    std::optional<std::string> upload_uid;
    // The uid as the file has it, whatever its type and whether or not the state is registered: 42
    // comes back as 42, and a missing one as null. upload_uid is stricter and needs registered to
    // be true as well as a non-empty text.
    Json stored_uid;
  } cases[] = {
      {nullptr, false, std::nullopt, nullptr},
      {R"({"registered": true, "uid": "u-1"})", true, "u-1", "u-1"},
      {R"({"registered": true})", true, std::nullopt, nullptr},
      {R"({"registered": true, "uid": ""})", true, std::nullopt, nullptr},
      {R"({"registered": true, "uid": 42})", true, std::nullopt, 42},
      {R"({"registered": false, "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"({"registered": null, "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"({"registered": "true", "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"({"registered": "yes", "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"({"registered": 1, "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"({"registered": [true], "uid": "u-1"})", false, std::nullopt, "u-1"},
      {R"([{"registered": true, "uid": "u-1"}])", false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    std::error_code ec;
    // The first row needs the file to be absent; a file that is already missing is no error here.
    fs::remove(file(), ec);
    if (c.file) write_state(c.file);

    EXPECT_EQ(is_registered(), c.registered);
    EXPECT_EQ(upload_uid(), c.upload_uid);
    EXPECT_EQ(stored_uid(), c.stored_uid);

    if (c.file) {
      EXPECT_EQ(file_text(), c.file);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

// A stored cursor counts only if the watermark recorded inside it equals the profile's current
// one. If the two differ, even by milliseconds as in 09.000Z against 09.123Z, the watermark is
// still returned, but without a cursor.
TEST_F(StateStore, AProfileMarkCarriesOnlyACursorThatBelongsToItsWatermark) {
  constexpr const char* kMark = "2024-03-05T07:08:09.123Z";
  auto with_cursor = [](const std::string& cursor) {
    return std::string(R"({"browser_watermarks": {"K": "2024-03-05T07:08:09.123Z"}, "browser_cursors": {"K": )") +
           cursor + "}}";
  };
  using Time = std::variant<std::int64_t, double>;
  struct Case {
    std::string file;
    std::optional<std::string> watermark;
    // The time keeps the kind of number the file has. Integers stay integers, since above 2^53 a
    // double can no longer tell neighbouring values apart. 18446744073709551615 does not fit the
    // signed 64-bit alternative, so that cursor is dropped.
    std::optional<Time> time;  // the cursor's, when there is one
    std::int64_t row_id = 0;
  } cases[] = {
      {R"({"browser_watermarks": {"K": "2024-03-05T07:08:09.123Z"}})", kMark, std::nullopt},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 13350000000123456, "id": 7})"), kMark,
       Time{std::int64_t{13350000000123456}}, 7},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 731401689.1234, "id": 7})"), kMark,
       Time{731401689.1234}, 7},
      // A cursor of another watermark, or of none, is not this one's.
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.000Z", "time": 1, "id": 7})"), kMark, std::nullopt},
      {with_cursor(R"({"time": 1, "id": 7})"), kMark, std::nullopt},
      // Numbers that name no row or no time.
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 1, "id": 7.5})"), kMark, std::nullopt},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 1, "id": 18446744073709551615})"), kMark,
       std::nullopt},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 18446744073709551615, "id": 7})"), kMark,
       std::nullopt},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": "1", "id": 7})"), kMark, std::nullopt},
      {with_cursor(R"({"watermark": "2024-03-05T07:08:09.123Z", "time": 1})"), kMark, std::nullopt},
      {with_cursor(R"([1, 7])"), kMark, std::nullopt},
      {R"({"browser_watermarks": {"K": "2024-03-05T07:08:09.123Z"}, "browser_cursors": []})", kMark, std::nullopt},
      // No watermark text: no cursor either.
      {R"({"browser_watermarks": {"K": 5}, "browser_cursors": {"K": {"watermark": 5, "time": 1, "id": 7}}})",
       std::nullopt, std::nullopt},
      {R"({"browser_watermarks": [], "browser_cursors": {}})", std::nullopt, std::nullopt},
      {R"({"browser_watermarks": {"L": "2024-03-05T07:08:09.123Z"}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_state(c.file);
    ProfileMark mark = profile_mark("K");
    EXPECT_EQ(mark.watermark, c.watermark);
    // An assertion and not an expectation, because the block below dereferences c.time whenever
    // there is a cursor.
    ASSERT_EQ(mark.cursor.has_value(), c.time.has_value());
    if (mark.cursor) {
      // Comparing variants also compares which alternative is held, so an integer time returned as
      // a double would fail even with an equal value.
      EXPECT_EQ(mark.cursor->time, *c.time);
      EXPECT_EQ(mark.cursor->row_id, c.row_id);
    }
    EXPECT_EQ(file_text(), c.file);
  }
}

TEST_F(StateStore, SetMarksWritesEachWatermarkWithItsCursorOrRemovesAStaleOne) {
  write_state(R"({"browser_watermarks": {"A": "old", "Z": "kept"}, "browser_cursors": {"B": {"watermark": "old"}}})");
  // The three marks cover the cases: A replaces an old watermark and brings a cursor, B has no
  // cursor and must lose its stale one, and C is new with a fractional time. Z is not named and
  // must stay.
  const NewMark marks[] = {
      {"A", "2024-01-01T00:00:00.001Z", Cursor{std::int64_t{42}, 3}},
      {"B", "2024-01-01T00:00:00.002Z", std::nullopt},
      {"C", "2024-01-01T00:00:00.003Z", Cursor{0.25, 4}},
  };
  set_marks(marks);
  Json doc = file_json();
  EXPECT_EQ(unordered(doc["browser_watermarks"]), unordered(parse_json(R"({"A": "2024-01-01T00:00:00.001Z",
      "B": "2024-01-01T00:00:00.002Z", "C": "2024-01-01T00:00:00.003Z", "Z": "kept"})").value()));
  // Each cursor is written with a copy of its watermark, which is what profile_mark() later checks
  // it against. B is absent, since its old cursor belonged to a watermark that has moved.
  EXPECT_EQ(unordered(doc["browser_cursors"]), unordered(parse_json(R"({
      "A": {"watermark": "2024-01-01T00:00:00.001Z", "time": 42, "id": 3},
      "C": {"watermark": "2024-01-01T00:00:00.003Z", "time": 0.25, "id": 4}})").value()));
  EXPECT_EQ(profile_mark("C").cursor->time, (std::variant<std::int64_t, double>{0.25}));

  // No marks: no write, not even of a missing file.
  fs::remove(file());
  set_marks({});
  EXPECT_FALSE(fs::exists(file()));
}

// Counters and watermarks of one upload go into the file together: a write
// that fails at any of its renames leaves both as they were, and never the
// counters of visits whose watermarks did not move (which would count them
// again when they are sent again).
TEST_F(StateStore, RecordUploadWritesCountersAndWatermarksTogetherOrNotAtAll) {
  const NewMark marks[] = {
      {"A", "2024-01-01T00:00:00.001Z", Cursor{std::int64_t{42}, 3}},
      {"B", "2024-01-01T00:00:00.002Z", std::nullopt},
  };
  // A round whose number is higher than the count of renames made fails nowhere and goes on to the
  // success checks. Had counters and marks been written one after the other, round 2 would fail
  // with the first half already in the file.
  for (int failing_rename = 1; failing_rename <= 3; ++failing_rename) {
    SCOPED_TRACE("rename " + std::to_string(failing_rename) + " fails");
    write_state(R"({"registered": true, "stats": {"urls_uploaded": 40, "last_error": "before"}})");
    const std::string before = file_text();
    int renames = 0;
    os::DurableWriteOps real = os::real_durable_write_ops();
    os::DurableWriteOps failing = real;
    failing.rename = [&](const fs::path& tmp, const fs::path& target) {
      if (++renames == failing_rename) {
        throw fs::filesystem_error("rename", tmp, target, std::make_error_code(std::errc::io_error));
      }
      real.rename(tmp, target);
    };
    os::DurableWriteOps previous = os::install_durable_write_ops(failing);
    bool threw = false;
    try {
      record_upload(7, std::string("Network error"), marks);
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
    // The previous operations go back before the checks, since the rest of the test and later
    // tests write through them too.
    os::install_durable_write_ops(previous);

    if (threw) {
      EXPECT_EQ(file_text(), before);
      continue;
    }
    Json doc = file_json();
    // 40 from the file plus 7; the two watermarks checked below must have arrived with the same
    // write.
    EXPECT_EQ(doc["stats"]["urls_uploaded"], 47);
    EXPECT_EQ(doc["stats"]["last_error"], "Network error");
    EXPECT_TRUE(is_state_timestamp(doc["stats"]["last_upload_at"].get<std::string>()));
    EXPECT_EQ(doc["browser_watermarks"]["A"], "2024-01-01T00:00:00.001Z");
    EXPECT_EQ(doc["browser_watermarks"]["B"], "2024-01-01T00:00:00.002Z");
    EXPECT_EQ(doc["browser_cursors"]["A"]["id"], 3);
    EXPECT_FALSE(doc["browser_cursors"].contains("B"));
  }

  // Without an error the last one is cleared; no marks still records the counters.
  record_upload(0, std::nullopt, {});
  // Adding 0 to the 47 left by the last round changes nothing, but the stored error is cleared.
  EXPECT_EQ(file_json()["stats"]["urls_uploaded"], 47);
  EXPECT_EQ(file_json()["stats"]["last_error"], nullptr);
}

TEST_F(StateStore, AFailureTextThatIsNotUtf8StillRecordsTheUploadAndItsWatermarks) {
  // A German Windows reports a TLS failure in its code page ("\xFC" is u-umlaut).
  const std::string error = "Network error: schannel: Sperrpr\xFC" "fung fehlgeschlagen";
  // The invalid byte is replaced with U+FFFD, which is ef bf bd in UTF-8. The writer refuses
  // invalid UTF-8, so an unchanged text would cost the whole record, counters and watermarks
  // included.
  const std::string stored = "Network error: schannel: Sperrpr\xEF\xBF\xBD" "fung fehlgeschlagen";
  const NewMark marks[] = {{"Chrome::Default", "2024-03-05T07:08:09.123Z", std::nullopt}};
  struct Case {
    const char* name;
    std::function<void()> record;
    bool moves_watermark;
  };
  const Case cases[] = {
      {"bump_stats", [&] { bump_stats(500, error); }, false},
      {"record_upload", [&] { record_upload(500, error, marks); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(R"({"registered": true, "stats": {"urls_uploaded": 40, "last_error": null}})");
    ASSERT_NO_THROW(c.record());
    Json doc = file_json();
    EXPECT_EQ(doc["stats"]["urls_uploaded"], 540);
    EXPECT_EQ(doc["stats"]["last_error"], stored);
    // bump_stats takes no marks, so the watermark may appear only after record_upload.
    EXPECT_EQ(doc["browser_watermarks"].contains("Chrome::Default"), c.moves_watermark);
  }
}

// Times are cut down to the microsecond, not rounded: 999 ns leave no fraction at all. Before 1970
// the seconds must be rounded down and not toward zero, so 1 us before the epoch is
// 23:59:59.999999 of the day before. 250 us is padded to .000250.
TEST(StateTimestamp, WritesMicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {sys_days{2026y / 5 / 14} + 9h + 30min + 5s, "2026-05-14T09:30:05+00:00"},
      {sys_days{2026y / 5 / 14} + 9h + 30min + 5s + 250us, "2026-05-14T09:30:05.000250+00:00"},
      // macOS counts its clock in microseconds: there the 999 ns are gone before the call.
      {time_point_cast<system_clock::duration>(sys_days{2026y / 5 / 14} + 9h + 30min + 5s + 999ns),
       "2026-05-14T09:30:05+00:00"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999999+00:00"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00+00:00"},
      {sys_days{1970y / 1 / 1} - 1us, "1969-12-31T23:59:59.999999+00:00"},
      {sys_days{2000y / 1 / 1} + 100ms, "2000-01-01T00:00:00.100000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_state_timestamp(c.t), c.text);
  }
  EXPECT_TRUE(is_state_timestamp(state_timestamp_now()));
  // Tests the helper itself, since other tests rely on it to reject a wrong shape: a three-digit
  // fraction, a Z in place of the offset, and a space in place of the T.
  for (const char* wrong : {"2026-05-14T09:30:05.000+00:00", "2026-05-14T09:30:05Z", "2026-05-14 09:30:05+00:00"}) {
    EXPECT_FALSE(is_state_timestamp(wrong)) << wrong;
  }
}

}  // namespace
}  // namespace zolvane::storage
