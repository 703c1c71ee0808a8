// Profiles written to hurt the reader: history files that are FIFOs or
// links, tables that are views computing rows without end, reads that would
// outrun their time or fill the disk with temporary files. Each must end
// quickly, skip only its own profile and leave no snapshot behind.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "history/browser_history_internal.h"
#include "os/interrupt.h"
#include "support/test_support.h"
#include "unit/history/history_fixture.h"

namespace zolvane::browser_history {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zolvane::logging::CapturedRecords;
using zolvane::logging::Level;
using zolvane::testing::HistoryDb;
using zolvane::testing::PrivateTmpdir;
using zolvane::testing::Schema;
using zolvane::testing::ScopedConfig;
using zolvane::testing::TempDir;

// 2024-03-05T07:08:09Z in Chromium's scale.
constexpr std::int64_t kChromiumSecond = 13'353'096'489'000'000;

// A history whose `visits` computes rows for ever, the way the issue's
// 8 KB profile did.
constexpr const char* kEndlessVisitsView = R"sql(
  CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, hidden INTEGER DEFAULT 0 NOT NULL);
  INSERT INTO urls VALUES (1, 'https://endless.example/', 0);
  CREATE VIEW visits AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)
    SELECT x AS id, 1 AS url, 13353096489000000 + x AS visit_time FROM c;
)sql";

// A database made of `sql` alone.
void sql_file(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  char* message = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string what = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + what);
}

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Runs `read`; should it still block after a minute (a FIFO opened for
// reading waits for a writer), opens each of `fifos` for writing, which
// releases it, and reports the hang as a failure instead of hanging.
template <typename Read>
auto within_a_minute(Read read, const std::vector<fs::path>& fifos) {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read blocked";
    for (const fs::path& fifo : fifos) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return result.get();
}

TEST(HostileProfiles, AreRefusedAtOnceWithTheirOwnErrorAndLeaveNoSnapshot) {
  PrivateTmpdir tmp;
  TempDir home;
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
    bool database_error;
    const char* message;
  } cases[] = {
      {"History is a FIFO", [](const fs::path& db) { make_fifo(db); }, false, "not a regular file"},
      {"History-wal is a FIFO",
       [](const fs::path& db) {
         HistoryDb(Schema::Chromium, db).visit("https://a.example/", kChromiumSecond);
         make_fifo(fs::path(db.string() + "-wal"));
       },
       false, "not a regular file"},
      {"History links to a FIFO",
       [](const fs::path& db) {
         make_fifo(db.parent_path() / "fifo");
         fs::create_symlink(db.parent_path() / "fifo", db);
       },
       false, "a symbolic link"},
      {"History links to a device", [](const fs::path& db) { fs::create_symlink("/dev/zero", db); }, false,
       "a symbolic link"},
      {"History-journal links to a device",
       [](const fs::path& db) {
         HistoryDb(Schema::Chromium, db).visit("https://a.example/", kChromiumSecond);
         fs::create_symlink("/dev/urandom", fs::path(db.string() + "-journal"));
       },
       false, "a symbolic link"},
      {"visits is an endless view", [](const fs::path& db) { sql_file(db, kEndlessVisitsView); },
       true, "visits is a view, not a table"},
      {"urls is a view",
       [](const fs::path& db) {
         HistoryDb d(Schema::Chromium, db);
         d.visit("https://a.example/", kChromiumSecond);
         d.exec("ALTER TABLE urls RENAME TO real_urls;"
                "CREATE VIEW urls AS SELECT * FROM real_urls, real_urls AS a, real_urls AS b;");
       },
       true, "urls is a view, not a table"},
      {"visits is a virtual table",
       [](const fs::path& db) {
         HistoryDb d(Schema::Chromium, db);
         d.exec("DROP TABLE visits; CREATE VIRTUAL TABLE visits USING fts5(id, url, visit_time);");
       },
       true, "visits is a virtual table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = home.path() / c.name / "Default";
    fs::create_directories(dir);
    c.make(dir / "History");
    std::vector<fs::path> fifos = {dir / "History", dir / "History-wal", dir / "fifo"};
    std::optional<std::string> error = within_a_minute(
        [&]() -> std::optional<std::string> {
          try {
            _read_chromium("Chrome", dir);
          } catch (const DatabaseError& e) {
            if (c.database_error) return e.what();
            return std::string("unexpected DatabaseError: ") + e.what();
          } catch (const FileSystemError& e) {
            if (!c.database_error) return e.what();
            return std::string("unexpected FileSystemError: ") + e.what();
          }
          return std::nullopt;
        },
        fifos);
    ASSERT_TRUE(error.has_value()) << "read without error";
    EXPECT_THAT(*error, HasSubstr(c.message));
    EXPECT_THAT(tmp.entries(), IsEmpty());
  }
}

// A macOS home whose Chrome "Default" is healthy while "Profile 1" holds the
// endless view and Brave's History is a FIFO.
TEST(HostileProfiles, AreSkippedByThePassWhichReadsTheHealthyOnes) {
  ScopedConfig state;
  PrivateTmpdir tmp;
  TempDir home;
  CapturedRecords log;
  fs::path chrome = home.path() / "Library/Application Support/Google/Chrome";
  fs::path brave = home.path() / "Library/Application Support/BraveSoftware/Brave-Browser/Default";
  for (const fs::path& dir : {chrome / "Default", chrome / "Profile 1", brave}) fs::create_directories(dir);
  HistoryDb(Schema::Chromium, chrome / "Default" / "History").visit("https://healthy.example/", kChromiumSecond);
  sql_file(chrome / "Profile 1" / "History", kEndlessVisitsView);
  make_fifo(brave / "History");
  Machine machine{Platform::MacOS, Env::from_map({{"HOME", home.path().string()}})};

  std::vector<Visit> visits = within_a_minute([&] { return read_new_visits(machine); }, {brave / "History"});

  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].url(), "https://healthy.example/");
  EXPECT_EQ(visits[0].profile(), "Default");
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.level, Level::Warning) << r.message;
    warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings, ElementsAre("Skipping Chrome::Profile 1: visits is a view, not a table",
                                    StartsWith("Skipping Brave::Default: not a regular file: ")));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// A large history with no index on the visit time, stored out of order: an
// honest database that still makes SQLite sort every row, spilling the sort
// into temporary files.
class UnsortedHistory : public ::testing::Test {
 protected:
  static constexpr int kVisits = 60'000;

  void SetUp() override {
    fs::create_directories(dir_);
    HistoryDb db(Schema::Chromium, dir_ / "History");
    db.exec("DROP INDEX visits_time_index; BEGIN;"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000)"
            " INSERT INTO urls(id, url) SELECT x, 'https://many.example/' || x || '/' || hex(randomblob(40)) FROM c;"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000)"
            " INSERT INTO visits(url, visit_time) SELECT x, 13353096489000000 + ((x * 7919) % 60000) * 1000 FROM c;"
            "COMMIT;");
  }
  void TearDown() override { _set_read_limits(ReadLimits{}); }

  PrivateTmpdir tmp_;
  TempDir home_;
  fs::path dir_ = home_.path() / "Default";
};

TEST_F(UnsortedHistory, IsReadWholeInOrderUnderTheReadersOwnLimits) {
  std::vector<Visit> visits = _read_chromium("Chrome", dir_);
  ASSERT_EQ(visits.size(), static_cast<std::size_t>(kVisits));
  for (std::size_t i = 1; i < visits.size(); ++i) {
    ASSERT_LT(*visits[i - 1].position(), *visits[i].position()) << i;
  }
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(UnsortedHistory, ReadThatOutrunsItsBudgetIsAbandonedWithoutSnapshot) {
  _set_read_limits(ReadLimits{.budget = std::chrono::milliseconds(1), .temp_bytes = std::nullopt});
  try {
    _read_chromium("Chrome", dir_);
    ADD_FAILURE() << "read within 1 ms";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_INTERRUPT);
    EXPECT_THAT(e.what(), HasSubstr("took longer than"));
  } catch (const FileSystemError& e) {
    // The copy alone took the whole millisecond on a busy machine.
    EXPECT_EQ(e.code(), std::errc::timed_out);
    EXPECT_THAT(e.what(), HasSubstr("took longer than"));
  }
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(UnsortedHistory, SortThatOutgrowsItsTemporaryStorageIsAbandonedWithoutSnapshot) {
  _set_read_limits(ReadLimits{.temp_bytes = 256 << 10});
  try {
    _read_chromium("Chrome", dir_);
    ADD_FAILURE() << "read within 256 KiB of temporary storage";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_FULL);
    EXPECT_THAT(e.what(), HasSubstr("temporary storage"));
  }
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(UnsortedHistory, InterruptAbandonsTheReadAndRemovesItsSnapshot) {
  install_interrupt_handler();
  ::raise(SIGINT);
  EXPECT_THROW(_read_chromium("Chrome", dir_), KeyboardInterrupt);
  uninstall_interrupt_handler();
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

}  // namespace
}  // namespace zolvane::browser_history
