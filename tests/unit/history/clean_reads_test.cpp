// The collection pass leaving out profiles whose files have not changed
// since a read that offered nothing. Whether a pass made a snapshot is seen
// without any seam: during the pass TMPDIR names a missing directory, so a
// snapshot attempt is logged as "Skipping <key>: ..." and a left-out read
// logs nothing.
#include "history/clean_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "history/browser_history.h"
#include "os/os.h"
#include "state/storage.h"
#include "support/test_support.h"
#include "unit/history/history_fixture.h"

namespace zolvane::browser_history {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zolvane::logging::CapturedRecords;
using zolvane::testing::HistoryDb;
using zolvane::testing::PrivateTmpdir;
using zolvane::testing::Schema;
using zolvane::testing::ScopedConfig;
using zolvane::testing::TempDir;

constexpr std::int64_t kBaseUs = 1709622489123000;  // 2024-03-05T07:08:09.123Z

HistoryDb::Time stored(Schema s, std::int64_t us) { return zolvane::testing::stored_time(s, kBaseUs + us); }

std::string schema_name(Schema s) {
  return s == Schema::Chromium ? "Chromium" : s == Schema::Firefox ? "Firefox" : "Safari";
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one pass did: the visits it offered and the warnings it logged.
struct Pass {
  std::vector<std::string> urls;
  std::vector<std::string> warnings;
};

// One profile of the family under test on a macOS machine in a temporary
// home, with a private state file and TMPDIR, and a short settle time that
// the fixture waits out before each pass that should be recorded.
class CleanReadsPass : public ::testing::TestWithParam<Schema> {
 protected:
  void SetUp() override {
    saved_settle_ms_ = CLEAN_READ_SETTLE_MS.load();
    CLEAN_READ_SETTLE_MS = kSettleMs;
    fs::path dir;
    switch (GetParam()) {
      case Schema::Chromium:
        dir = home_.path() / "Library/Application Support/Google/Chrome/Default";
        db_ = dir / "History";
        key_ = "Chrome::Default";
        break;
      case Schema::Firefox:
        dir = home_.path() / "Library/Application Support/Firefox/Profiles/p.default";
        db_ = dir / "places.sqlite";
        key_ = "Firefox::p.default";
        break;
      case Schema::Safari:
        dir = home_.path() / "Library/Safari";
        db_ = dir / "History.db";
        key_ = "Safari::Default";
        break;
    }
    fs::create_directories(dir);
    HistoryDb db(GetParam(), db_);
    db.visit("https://clean.example/a", stored(GetParam(), 0));
  }
  void TearDown() override { CLEAN_READ_SETTLE_MS = saved_settle_ms_; }

  // A pass; with `snapshots` false, no snapshot directory can be made.
  Pass pass(bool snapshots = true) {
    if (!snapshots) ::setenv("TMPDIR", (tmp_.path() / "missing").c_str(), 1);
    CapturedRecords log;
    last_ = read_new_visits(machine_);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    Pass result;
    for (const auto& v : last_) result.urls.push_back(std::string(v.url()));
    for (const auto& r : log.records()) result.warnings.push_back(r.message);
    return result;
  }
  // Whether a pass made (tried to make) a snapshot of the profile.
  bool copies() {
    Pass p = pass(false);
    EXPECT_THAT(p.urls, IsEmpty());
    return !p.warnings.empty();
  }
  void accept_all() { advance_watermarks(last_); }

  // Waits until the profile's files are older than the settle time.
  void settle() {
    std::int64_t newest = 0;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      fs::path file = db_;
      file += suffix;
      if (auto v = os::file_version(file)) newest = std::max({newest, v->modified_ns, v->changed_ns});
    }
    while (now_ns() <= newest + (kSettleMs + 20) * 1'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A read that offers nothing, made once the files have settled.
  void clean_read() {
    ASSERT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
    accept_all();
    settle();
    ASSERT_THAT(pass().urls, IsEmpty());
  }
  fs::path record_file() const { return state_.config().USER_DATA_DIR / "clean_reads.json"; }

  static constexpr std::int64_t kSettleMs = 50;
  std::int64_t saved_settle_ms_ = 0;
  ScopedConfig state_;
  PrivateTmpdir tmp_;
  TempDir home_;
  Machine machine_{Platform::MacOS, Env::from_map({{"HOME", home_.path().string()}})};
  fs::path db_;
  std::string key_;
  std::vector<Visit> last_;
};

TEST_P(CleanReadsPass, UnchangedProfileIsNotCopiedAfterAReadThatOfferedNothing) {
  clean_read();
  EXPECT_TRUE(fs::exists(record_file()));
  EXPECT_FALSE(copies());
  EXPECT_FALSE(copies()) << "the record holds for every later pass";
}

TEST_P(CleanReadsPass, ChangedProfileIsCopiedAndItsNewVisitOffered) {
  clean_read();
  HistoryDb(GetParam(), db_).visit("https://clean.example/b", stored(GetParam(), 5000));
  EXPECT_TRUE(copies());
  EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/b"));
}

// The first row's time moved forward in place: SQLite rewrites one page, the
// file keeps its size (checked), and the visit is new again.
TEST_P(CleanReadsPass, DatabaseRewrittenInPlaceAtTheSameSizeIsRead) {
  struct Case {
    const char* name;
    bool restore_modification_time;  // so that only the change time tells
  } cases[] = {{"new modification time", false}, {"modification time put back", true}};
  const char* update = GetParam() == Schema::Chromium  ? "UPDATE visits SET visit_time = ?1"
                       : GetParam() == Schema::Firefox ? "UPDATE moz_historyvisits SET visit_date = ?1"
                                                       : "UPDATE history_visits SET visit_time = ?1";
  std::int64_t shift_us = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::reset_for_uninstall();
    clean_read();
    struct stat before {};
    ASSERT_EQ(::stat(db_.c_str(), &before), 0);
    {
      HistoryDb db(GetParam(), db_);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.get(), update, -1, &stmt, nullptr), SQLITE_OK);
      shift_us += 10'000;
      std::visit([&](auto t) {
        if constexpr (std::is_same_v<decltype(t), double>) {
          sqlite3_bind_double(stmt, 1, t);
        } else {
          sqlite3_bind_int64(stmt, 1, t);
        }
      }, *stored(GetParam(), shift_us));
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
    }
    if (c.restore_modification_time) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, db_.c_str(), times, 0), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(db_.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size) << "the premise: an in-place rewrite";
    ASSERT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(copies());
    EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
  }
}

TEST_P(CleanReadsPass, ProfileWhoseVisitsWereNotAllAcceptedIsReadAgain) {
  settle();
  EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
  // Nothing accepted; the files have long settled and stay as they were.
  EXPECT_TRUE(copies());
  EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
}

// However the watermark moves (a reset, a hand edit, another process), a
// record made at another starting point never hides a visit.
TEST_P(CleanReadsPass, RecordDoesNotApplyOnceTheWatermarkOrCursorChanged) {
  struct Case {
    const char* name;
    void (*change)(const std::string& key);
  } cases[] = {
      {"state cleared", [](const std::string&) { storage::reset_for_uninstall(); }},
      {"watermark set back", [](const std::string& key) { storage::set_watermark(key, "2024-01-01T00:00:00.000Z"); }},
      {"cursor gone",
       [](const std::string&) {
         storage::modify([](Json& state) { state.erase("browser_cursors"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::reset_for_uninstall();
    clean_read();
    c.change(key_);
    EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
  }
}

TEST_P(CleanReadsPass, FilesChangedWithinTheSettleTimeAreCopiedAgain) {
  CLEAN_READ_SETTLE_MS = 3'600'000;
  EXPECT_THAT(pass().urls, ElementsAre("https://clean.example/a"));
  accept_all();
  EXPECT_THAT(pass().urls, IsEmpty());
  EXPECT_TRUE(copies());
}

TEST_P(CleanReadsPass, DamagedOrForeignRecordFileMeansCopying) {
  for (const char* text : {"{not json", "[]", "{\"Chrome::Default\": 1, \"Firefox::p.default\": {}, \"Safari::Default\": null}"}) {
    SCOPED_TRACE(text);
    storage::reset_for_uninstall();
    clean_read();
    zolvane::testing::write_file(record_file(), text);
    EXPECT_TRUE(copies());
    EXPECT_THAT(pass().urls, IsEmpty());
    EXPECT_FALSE(copies()) << "the pass that read wrote a fresh record";
  }
}

INSTANTIATE_TEST_SUITE_P(Schemas, CleanReadsPass, ::testing::Values(Schema::Chromium, Schema::Firefox, Schema::Safari),
                         [](const auto& info) { return schema_name(info.param); });

}  // namespace
}  // namespace zolvane::browser_history
