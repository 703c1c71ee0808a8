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
#include <cstdio>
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
  // Creates the file by opening it, then runs the whole script in one call. A failure at either
  // step throws, so a test never goes on to read a half-built database.
  sqlite3* db = nullptr;
  char* message = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The text is copied into a string first because neither source outlives the next two calls:
  // sqlite3_exec allocated `message`, and sqlite3_errmsg points into the connection. The open can
  // fail and still give a handle, which is why the close is unconditional.
  std::string what = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + what);
}

// Throws when the FIFO cannot be made, for example because the name is already taken, so that a
// failed setup is not mistaken for a result of the reader.
void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Runs `read`; should it still block after a minute (a FIFO opened for
// reading waits for a writer), opens each of `fifos` for writing, which
// releases it, and reports the hang as a failure instead of hanging.
template <typename Read>
auto within_a_minute(Read read, const std::vector<fs::path>& fifos) {
  // The async policy has to be spelt out: under the default one the call may be deferred, wait_for
  // would then report `deferred` instead of `timeout`, and the read would run unguarded inside
  // get().
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read blocked";
    for (const fs::path& fifo : fifos) {
      // With O_NONBLOCK, opening a FIFO that nobody is reading fails at once instead of blocking
      // this thread too. Paths that do not exist fail the same way, so callers may list more
      // candidates than a case creates. Closing the descriptor again gives the released reader an
      // end of file.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  // Waits for the read to finish and rethrows on this thread whatever it threw, so callers can
  // test for exceptions as if they had called the read directly. It has to follow the release
  // above, or it would wait on the blocked thread.
  return result.get();
}

// Each case builds one profile, reads it under within_a_minute and compares the error text. The
// flag `database_error` tells which of the two exception types carries the expected message: file
// kinds are refused with FileSystemError, schema contents with DatabaseError.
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
         // The temporary HistoryDb is destroyed at the end of this statement, so the object that
         // wrote the database is gone before the FIFO takes the -wal name. The database itself is
         // sound; only its companion file is not.
         HistoryDb(Schema::Chromium, db).visit("https://a.example/", kChromiumSecond);
         make_fifo(fs::path(db.string() + "-wal"));
       },
       false, "not a regular file"},
      {"History links to a FIFO",
       [](const fs::path& db) {
         // The FIFO gets a name of its own and History merely points to it. The expected message
         // names the link and not the FIFO, so the refusal must come from looking at the entry
         // itself and not at what it leads to.
         make_fifo(db.parent_path() / "fifo");
         fs::create_symlink(db.parent_path() / "fifo", db);
       },
       false, "a symbolic link"},
      {"History links to a device", [](const fs::path& db) { fs::create_symlink("/dev/zero", db); }, false,
       "a symbolic link"},
      {"History-journal links to a device",
       [](const fs::path& db) {
         // A good database with a bad companion, as in the -wal case, but for the journal and with
         // a link instead of a FIFO.
         HistoryDb(Schema::Chromium, db).visit("https://a.example/", kChromiumSecond);
         fs::create_symlink("/dev/urandom", fs::path(db.string() + "-journal"));
       },
       false, "a symbolic link"},
      {"visits is an endless view", [](const fs::path& db) { sql_file(db, kEndlessVisitsView); },
       true, "visits is a view, not a table"},
      {"urls is a view",
       [](const fs::path& db) {
         // The view keeps the name and columns a reader would ask for, while joining the renamed
         // table with itself twice: n stored addresses give n * n * n rows, so 1,000 of them would
         // become a thousand million.
         HistoryDb d(Schema::Chromium, db);
         d.visit("https://a.example/", kChromiumSecond);
         d.exec("ALTER TABLE urls RENAME TO real_urls;"
                "CREATE VIEW urls AS SELECT * FROM real_urls, real_urls AS a, real_urls AS b;");
       },
       true, "urls is a view, not a table"},
      {"visits is a virtual table",
       [](const fs::path& db) {
         // The ordinary table is dropped first to free its name. The replacement declares the same
         // three columns, so a query naming them would still compile; what differs is that a
         // module, and not the database file's own table, answers it.
         HistoryDb d(Schema::Chromium, db);
         d.exec("DROP TABLE visits; CREATE VIRTUAL TABLE visits USING fts5(id, url, visit_time);");
       },
       true, "visits is a virtual table"},
      // The schema's text spelt so that no comparison of it would know it.
      {"visits is a virtual table written with a tab",
       [](const fs::path& db) {
         // With writable_schema on, the UPDATE may edit the stored schema text directly. "CREATE
         // VIRTUAL TABLE visits" becomes "create", a tab, then "virtual table visits", which
         // SQLite still parses as the same statement. A check that searched the text for the usual
         // spelling would miss it, so the expected message requires another way of telling the
         // kind of table.
         HistoryDb d(Schema::Chromium, db);
         d.exec("DROP TABLE visits; CREATE VIRTUAL TABLE visits USING fts4(id, url, visit_time);"
                "PRAGMA writable_schema = ON;"
                "UPDATE sqlite_schema SET sql = replace(sql, 'CREATE VIRTUAL TABLE', 'create' || char(9) ||"
                " 'virtual table') WHERE name = 'visits';"
                "PRAGMA writable_schema = OFF;");
       },
       true, "visits is a virtual table"},
      {"visits is a virtual table written over two lines",
       [](const fs::path& db) {
         // The same edit with char(10), a line break, between the two words and with mixed case,
         // so that neither spacing nor capitals can be relied on.
         HistoryDb d(Schema::Chromium, db);
         d.exec("DROP TABLE visits; CREATE VIRTUAL TABLE visits USING fts5(id, url, visit_time);"
                "PRAGMA writable_schema = ON;"
                "UPDATE sqlite_schema SET sql = replace(sql, 'CREATE VIRTUAL', 'Create' || char(10) || 'Virtual')"
                " WHERE name = 'visits';"
                "PRAGMA writable_schema = OFF;");
       },
       true, "visits is a virtual table"},
      // A 16 KiB file whose every address is computed, 1 MB each.
      {"urls.url is a generated column",
       [](const fs::path& db) {
         // The column is VIRTUAL, so its value is worked out whenever a row is read and takes no
         // room in the file. The INSERT leaves `url` out because SQLite accepts no value for a
         // generated column; the ids are kept, so the visit still refers to an existing row.
         HistoryDb d(Schema::Chromium, db);
         d.visit("https://a.example/", kChromiumSecond);
         d.exec("ALTER TABLE urls RENAME TO old_urls;"
                "CREATE TABLE urls(id INTEGER PRIMARY KEY, n INTEGER,"
                " url LONGVARCHAR GENERATED ALWAYS AS (printf('%.*c', 1000000, 'a')) VIRTUAL,"
                " hidden INTEGER DEFAULT 0);"
                "INSERT INTO urls(id, n) SELECT id, 0 FROM old_urls; DROP TABLE old_urls;");
       },
       true, "urls.url is a generated column"},
      {"visits has a stored generated column",
       [](const fs::path& db) {
         // The opposite kind: STORED values are computed when the row is written, here
         // 26706192978000000 for the visit time 13353096489000000. The column is an extra one
         // beside id, url and visit_time, and the table is refused all the same, with the column's
         // name in the message.
         HistoryDb d(Schema::Chromium, db);
         d.visit("https://a.example/", kChromiumSecond);
         d.exec("ALTER TABLE visits RENAME TO old_visits;"
                "CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER,"
                " twice INTEGER GENERATED ALWAYS AS (visit_time * 2) STORED);"
                "INSERT INTO visits(id, url, visit_time) SELECT id, url, visit_time FROM old_visits;"
                "DROP TABLE old_visits;");
       },
       true, "visits.twice is a generated column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Naming the directory after the case gives each one an empty profile, so files made for one
    // case cannot meet those of the next.
    fs::path dir = home.path() / c.name / "Default";
    fs::create_directories(dir);
    c.make(dir / "History");
    // The same three candidates serve each case. Where one is an ordinary file, opening it for
    // writing without truncation leaves its contents alone.
    std::vector<fs::path> fifos = {dir / "History", dir / "History-wal", dir / "fifo"};
    // The exceptions are caught inside the lambda and turned into text, so the loop can compare
    // them. An empty optional stands for a read that ended normally.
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
    // This ends the whole test when there is no error text, which keeps the dereference below from
    // touching an empty optional.
    ASSERT_TRUE(error.has_value()) << "read without error";
    EXPECT_THAT(*error, HasSubstr(c.message));
    // Checked inside the loop because the cases share one temporary directory: the first case to
    // report a leftover is the one that made it.
    EXPECT_THAT(tmp.entries(), IsEmpty());
  }
}

// A macOS home whose Chrome "Default" is healthy while "Profile 1" holds the
// endless view and Brave's History is a FIFO.
TEST(HostileProfiles, AreSkippedByThePassWhichReadsTheHealthyOnes) {
  // The previous test calls one reader directly; this one goes through read_new_visits, where a
  // profile's exception has to become a warning while the remaining profiles are still read.
  ScopedConfig state;
  PrivateTmpdir tmp;
  TempDir home;
  CapturedRecords log;
  fs::path chrome = home.path() / "Library/Application Support/Google/Chrome";
  fs::path brave = home.path() / "Library/Application Support/BraveSoftware/Brave-Browser/Default";
  for (const fs::path& dir : {chrome / "Default", chrome / "Profile 1", brave}) fs::create_directories(dir);
  HistoryDb(Schema::Chromium, chrome / "Default" / "History").visit("https://healthy.example/", kChromiumSecond);
  // Two different failures are planted, one from the schema and one from the file kind, in two
  // browsers, so neither may end the pass for the profile or the browser beside it.
  sql_file(chrome / "Profile 1" / "History", kEndlessVisitsView);
  make_fifo(brave / "History");
  Machine machine{Platform::MacOS, Env::from_map({{"HOME", home.path().string()}})};

  std::vector<Visit> visits = within_a_minute([&] { return read_new_visits(machine); }, {brave / "History"});

  // Must be an ASSERT: with an empty result the indexing below would be out of bounds.
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].url(), "https://healthy.example/");
  EXPECT_EQ(visits[0].profile(), "Default");
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.level, Level::Warning) << r.message;
    warnings.push_back(r.message);
  }
  // ElementsAre fixes the number and order of the warnings as well as their text: one for each bad
  // profile, Chrome's before Brave's, and none for the healthy one.
  EXPECT_THAT(warnings, ElementsAre("Skipping Chrome::Profile 1: visits is a view, not a table",
                                    StartsWith("Skipping Brave::Default: not a regular file: ")));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// A large history with no index on the visit time, stored out of order: an
// honest database that still makes SQLite sort every row, spilling the sort
// into temporary files.
class UnsortedHistory : public ::testing::Test {
 protected:
  // The SQL in SetUp repeats this number as a literal, twice as the row limit and once as the
  // modulus, so all of them have to change together.
  static constexpr int kVisits = 60'000;

  void SetUp() override {
    fs::create_directories(dir_);
    HistoryDb db(Schema::Chromium, dir_ / "History");
    // Without the index, ordering by visit time needs a sort. Because 7919 and 60000 share no
    // factor, (x * 7919) % 60000 takes every value from 0 to 59999 once, so the times are distinct
    // and a millisecond apart but shuffled: row 1 lies 7,919 ms after the base and row 8 only
    // 3,352 ms. Each address carries 80 random hex digits, about 4.8 MB over all rows. The single
    // transaction spares a commit for each row.
    db.exec("DROP INDEX visits_time_index; BEGIN;"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000)"
            " INSERT INTO urls(id, url) SELECT x, 'https://many.example/' || x || '/' || hex(randomblob(40)) FROM c;"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000)"
            " INSERT INTO visits(url, visit_time) SELECT x, 13353096489000000 + ((x * 7919) % 60000) * 1000 FROM c;"
            "COMMIT;");
  }
  // The limits set through _set_read_limits outlast the test that set them. Restoring the defaults
  // here also covers a test left early by a failed ASSERT.
  void TearDown() override { _set_read_limits(ReadLimits{}); }

  PrivateTmpdir tmp_;
  TempDir home_;
  // Initialised from home_, so it has to stay declared after it.
  fs::path dir_ = home_.path() / "Default";
};

// The control for the tests below: the same database reads completely when nothing is lowered, so
// their failures come from the limits and not from the data.
TEST_F(UnsortedHistory, IsReadWholeInOrderUnderTheReadersOwnLimits) {
  std::vector<Visit> visits = _read_chromium("Chrome", dir_);
  ASSERT_EQ(visits.size(), static_cast<std::size_t>(kVisits));
  // The strict comparison holds because no two times are equal; it would also catch a row
  // delivered twice. An ASSERT stops at the first misplaced pair instead of reporting thousands.
  for (std::size_t i = 1; i < visits.size(); ++i) {
    ASSERT_LT(*visits[i - 1].position(), *visits[i].position()) << i;
  }
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(UnsortedHistory, ReadThatOutrunsItsBudgetIsAbandonedWithoutSnapshot) {
  _set_read_limits(ReadLimits{.budget = std::chrono::milliseconds(1), .temp_bytes = std::nullopt});
  // The budget covers copying as well as querying, so it can run out in either phase, and each
  // phase reports it with its own exception type. Both are accepted.
  try {
    _read_chromium("Chrome", dir_);
    ADD_FAILURE() << "read within 1 ms";
  } catch (const DatabaseError& e) {
    // The low byte is the primary result code; SQLite puts the detail of extended codes in the
    // bits above it. For instance 266, a read error, reduces to 10, the general I/O error.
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
  // 256 << 10 is 262,144 bytes, just over 4 for each of the 60,000 rows and so less than the visit
  // times alone need. The other limits keep their defaults, since the designated initialiser names
  // only this one.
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
  // The handler has to be in place before the signal is raised, as SIGINT's default action would
  // end the test program. The signal comes before the read starts, so the reader must notice an
  // interrupt that is already pending.
  install_interrupt_handler();
  ::raise(SIGINT);
  EXPECT_THROW(_read_chromium("Chrome", dir_), KeyboardInterrupt);
  // EXPECT_THROW does not leave the test on failure, so the handler is removed either way and does
  // not stay for later tests.
  uninstall_interrupt_handler();
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

}  // namespace
}  // namespace zolvane::browser_history

namespace zolvane::browser_history {
namespace {

// The bytes a file occupies on disk.
std::uint64_t allocated(const fs::path& p) {
  // st_blocks counts units of 512 bytes whatever the file system's own block size is: 8 blocks are
  // 4,096 bytes. For a file with holes this is far below its length. A file that cannot be
  // examined counts as 0.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The first 100 bytes of a database file with the given header fields.
std::string header(std::uint32_t page_size_field, std::uint32_t pages, std::uint32_t changes,
                   std::uint32_t valid_for, std::string_view magic = std::string_view("SQLite format 3\0", 16)) {
  // Starts from zero bytes, so fields that are not set read as 0, and a magic shorter than 16
  // bytes is padded with zeros.
  std::string h(100, '\0');
  h.replace(0, magic.size(), magic);
  // Writes `v` with its most significant byte first, as the SQLite format requires: 4096 in two
  // bytes at offset 16 becomes 0x10 0x00. The width matters, since the page size field has two
  // bytes and the others have four.
  auto put = [&](std::size_t at, std::size_t width, std::uint32_t v) {
    for (std::size_t i = 0; i < width; ++i) h[at + width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The page count at offset 28 counts as current only if the change counter at 24 equals the
  // number at 92. A case makes the count stale by passing different values for those two.
  put(16, 2, page_size_field);
  put(24, 4, changes);
  put(28, 4, pages);
  put(92, 4, valid_for);
  return h;
}

TEST(DatabaseLength, IsWhatThePagesOfAValidHeaderHoldAndNeverMoreThanTheFile) {
  // The braces make the shift 64 bits wide; a plain 2 << 30 would overflow an int. The cases use
  // this as a file size far above what the header claims, so that 4 * 4096 = 16,384 and the
  // fallback to the whole file cannot be confused. One case turns this round: 1000 pages of 4096
  // claim 4,096,000 bytes, and the file's 8,192 win.
  constexpr std::uint64_t k2GiB = std::uint64_t{2} << 30;
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size, length;
  } cases[] = {
      {"4 pages of 4096", header(4096, 4, 7, 7), k2GiB, 16384},
      {"page size 1 stands for 65536", header(1, 3, 2, 2), k2GiB, 3 * 65536},
      {"more pages than the file holds", header(4096, 1000, 1, 1), 8192, 8192},
      {"no page count", header(4096, 0, 1, 1), k2GiB, k2GiB},
      {"a stale page count", header(4096, 4, 8, 7), k2GiB, k2GiB},
      {"a page size that is no power of two", header(1000, 4, 1, 1), k2GiB, k2GiB},
      {"a page size below 512", header(256, 4, 1, 1), k2GiB, k2GiB},
      {"not a database", header(4096, 4, 1, 1, "SQLite format 4"), k2GiB, k2GiB},
      {"a header cut short", header(4096, 4, 1, 1).substr(0, 99), k2GiB, k2GiB},
      {"nothing at all", "", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_database_length(c.head, c.size), c.length) << c.name;
  }
}

// A real database made to claim 2 GiB (a sparse file, as `truncate -s 2G`
// makes): the snapshot holds its pages only, and the pass reads it and the
// healthy profile beside it.
TEST(HostileProfiles, ASparseDatabaseClaimingGigabytesCostsOnlyItsPages) {
  ScopedConfig state;
  PrivateTmpdir tmp;
  TempDir home;
  fs::path chrome = home.path() / "Library/Application Support/Google/Chrome";
  for (const char* profile : {"Default", "Profile 1"}) fs::create_directories(chrome / profile);
  HistoryDb(Schema::Chromium, chrome / "Default" / "History").visit("https://healthy.example/", kChromiumSecond);
  const fs::path sparse = chrome / "Profile 1" / "History";
  HistoryDb(Schema::Chromium, sparse).visit("https://sparse.example/", kChromiumSecond + 1);
  // Taken before the file is stretched. The header still states this many bytes in pages
  // afterwards, and that is what the copy is measured against.
  const std::uintmax_t pages = fs::file_size(sparse);
  fs::resize_file(sparse, std::uintmax_t{2} << 30);
  // Confirms that the file system really left a hole. Otherwise the original itself would fill 2
  // GiB and the comparison of allocated sizes would mean nothing.
  ASSERT_LT(allocated(sparse), std::uint64_t{1} << 20);

  std::optional<std::uint64_t> copy_size, copy_allocated;
  // The callback receives the path of the source file, hence the test for `sparse`, and looks into
  // the snapshot while _copy_db is still at work. An ASSERT in the lambda leaves only the lambda;
  // the two optionals then stay empty and the checks after the copy fail.
  fs::path copy = _copy_db(sparse, [&](const fs::path& copied) {
    if (copied != sparse) return;
    const std::vector<std::string> dirs = tmp.entries();
    ASSERT_EQ(dirs.size(), 1u);
    copy_size = fs::file_size(tmp.path() / dirs[0] / "History");
    copy_allocated = allocated(tmp.path() / dirs[0] / "History");
  });
  // The caller owns the snapshot directory that _copy_db returns. Left in place, it would make the
  // final check for an empty directory fail.
  _safe_rm(copy.parent_path());
  EXPECT_EQ(copy_size, pages);
  ASSERT_TRUE(copy_allocated.has_value());
  // The extra 64 KiB allows for a file system that rounds allocations up to larger blocks.
  EXPECT_LE(*copy_allocated, pages + 65536);

  Machine machine{Platform::MacOS, Env::from_map({{"HOME", home.path().string()}})};
  std::vector<std::string> urls;
  for (const Visit& v : read_new_visits(machine)) urls.push_back(std::string(v.profile()) + " " + std::string(v.url()));
  EXPECT_THAT(urls, ElementsAre("Default https://healthy.example/", "Profile 1 https://sparse.example/"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// A copy that would leave less free than the read keeps is refused as its
// profile's failure, with nothing written; the profile whose copy fits is
// read in the same pass. The bound is set between the two copies' sizes.
TEST(HostileProfiles, ACopyThatWouldNotFitInTheFreeSpaceIsThatProfilesFailure) {
  ScopedConfig state;
  PrivateTmpdir tmp;
  TempDir home;
  CapturedRecords log;
  fs::path chrome = home.path() / "Library/Application Support/Google/Chrome";
  for (const char* profile : {"Default", "Profile 1"}) fs::create_directories(chrome / profile);
  HistoryDb(Schema::Chromium, chrome / "Default" / "History").visit("https://healthy.example/", kChromiumSecond);
  // 64 MiB of data that no header bounds: far more than the small copy, and
  // more than other programs' writes are likely to change the free space by
  // while the test runs.
  const fs::path big = chrome / "Profile 1" / "History";
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(1 << 20, 'x');
    // The contents are no database header, so there is no page count to shorten the copy and all
    // 64 MiB would have to be written.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    std::fclose(f);
  }
  // Measured after the big file is written, so that its own 64 MiB are already off the figure
  // where both lie on one file system.
  const std::int64_t available = static_cast<std::int64_t>(fs::space(tmp.path()).available);
  ReadLimits limits;
  // Leaves room for 32 MiB of copies. With 1,000 MiB available the bound is 968: copying the big
  // file would leave 936 and is refused, while the small database stays well above the bound.
  limits.keep_free = available - (std::int64_t{32} << 20);
  // The call returns the limits it replaces. They are put back right after the pass, before an
  // ASSERT could leave the test.
  ReadLimits saved = _set_read_limits(limits);
  Machine machine{Platform::MacOS, Env::from_map({{"HOME", home.path().string()}})};
  std::vector<Visit> visits = read_new_visits(machine);
  _set_read_limits(saved);
  fs::remove(big);

  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].url(), "https://healthy.example/");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warning);
  // The message is checked in pieces because the number of MiB between them depends on the free
  // space of the machine.
  EXPECT_THAT(records[0].message, StartsWith("Skipping Chrome::Profile 1: not copied: the copy would leave less than "));
  EXPECT_THAT(records[0].message, HasSubstr("MiB free in the temporary directory: "));
  EXPECT_THAT(records[0].message, HasSubstr("Profile 1/History"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

}  // namespace
}  // namespace zolvane::browser_history
