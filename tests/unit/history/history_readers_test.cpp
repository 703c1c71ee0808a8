/*
 * Builds small Chromium, Firefox and Safari databases and checks what the readers return from
 * them: which rows, in which order, with which fields and from which starting point. The tests
 * that loop over the families use Profile to find the file and call the matching reader, and they
 * close the writing HistoryDb first by ending its scope; FirefoxWal keeps its writer open on
 * purpose. Tests that call _copy_db themselves own the returned snapshot and remove it with
 * _safe_rm. A PrivateTmpdir must exist before a read, because leftovers are looked for there. The
 * last test covers the Visit value alone.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/browser_history_internal.h"
#include "history/pii.h"
#include "support/test_support.h"
#include "unit/history/history_fixture.h"

namespace zolvane::browser_history {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zolvane::testing::HistoryDb;
using zolvane::testing::PrivateTmpdir;
using zolvane::testing::Schema;
using zolvane::testing::TempDir;
using zolvane::testing::write_file;

// Copies each address into a string of its own, so the result stays valid when the argument is a
// temporary, as in urls_of(profile.read()).
std::vector<std::string> urls_of(const std::vector<Visit>& visits) {
  std::vector<std::string> out;
  for (const auto& v : visits) out.push_back(std::string(v.url()));
  return out;
}

// The database of one schema inside a profile directory, and its reader.
struct Profile {
  // Pairs each family's file name with its reader so that one test body can serve all three. The
  // directory has to be created by the test; nothing here does it.
  Schema schema;
  fs::path dir;

  fs::path db() const {
    switch (schema) {
      case Schema::Chromium:
        return dir / "History";
      case Schema::Firefox:
        return dir / "places.sqlite";
      case Schema::Safari:
        break;
    }
    return dir / "History.db";
  }
  // The Chromium reader takes the profile directory and a browser name, as several browsers share
  // that format; the other two take the database file. The default `from` sets no starting point,
  // so everything is read.
  std::vector<Visit> read(const ReadFrom& from = {}) const {
    switch (schema) {
      case Schema::Chromium:
        return _read_chromium("Brave", dir, from);
      case Schema::Firefox:
        return _read_firefox(db(), from);
      case Schema::Safari:
        break;
    }
    return _read_safari(db(), from);
  }
};

// Serves both as the label in failure messages and as the directory name that keeps the families
// apart under one home.
const char* schema_name(Schema s) {
  return s == Schema::Chromium ? "chromium" : s == Schema::Firefox ? "firefox" : "safari";
}

// A whole second of each scale: 2024-03-05T07:08:09Z.
HistoryDb::Time stored(Schema s, std::int64_t extra_us = 0) {
  // The offset is in microseconds for each family; stored_time does the conversion, so the tests
  // can speak of one instant whatever the scale.
  return zolvane::testing::stored_time(s, 1709622489000000 + extra_us);
}

// Each row of the table is written to its family's database, and those marked `read` are also put
// on the expected list. One read for each family then compares the two, which shows that a
// rejected row does not disturb its neighbours.
TEST(HistoryReaders, KeepOnlyCollectableRowsOfEachFamily) {
  struct Case {
    Schema schema;
    std::optional<std::string> url;
    enum { Now, Zero, Negative, Absent } time = Now;
    bool hidden = false;
    bool read;
  };
  const Case cases[] = {
      {Schema::Chromium, "https://a.example/", Case::Now, false, true},
      {Schema::Chromium, std::nullopt, Case::Now, false, false},
      {Schema::Chromium, "", Case::Now, false, false},
      {Schema::Chromium, "chrome://settings", Case::Now, false, false},
      {Schema::Chromium, "chrome-extension://abc/p.html", Case::Now, false, false},
      {Schema::Chromium, "edge://flags", Case::Now, false, false},
      {Schema::Chromium, "brave://rewards", Case::Now, false, false},
      {Schema::Chromium, "about:blank", Case::Now, false, false},
      {Schema::Chromium, "file:///etc/passwd", Case::Now, false, false},
      {Schema::Chromium, "view-source:https://a.example/", Case::Now, false, false},
      {Schema::Chromium, "CHROME://settings", Case::Now, false, true},
      {Schema::Chromium, "https://hidden.example/", Case::Now, true, false},
      {Schema::Chromium, "https://zero.example/", Case::Zero, false, false},
      {Schema::Chromium, "https://negative.example/", Case::Negative, false, false},
      {Schema::Firefox, "https://b.example/", Case::Now, false, true},
      {Schema::Firefox, std::nullopt, Case::Now, false, false},
      {Schema::Firefox, "moz-extension://abc/x", Case::Now, false, false},
      {Schema::Firefox, "chrome://browser/content", Case::Now, false, false},
      {Schema::Firefox, "about:config", Case::Now, false, false},
      {Schema::Firefox, "edge://flags", Case::Now, false, true},
      {Schema::Firefox, "https://hidden.example/", Case::Now, true, false},
      {Schema::Firefox, "https://nodate.example/", Case::Absent, false, false},
      {Schema::Safari, "https://c.example/", Case::Now, false, true},
      {Schema::Safari, "", Case::Now, false, false},
      {Schema::Safari, "safari-extension://x/y", Case::Now, false, false},
      {Schema::Safari, "chrome://settings", Case::Now, false, true},
      {Schema::Safari, "https://epoch.example/", Case::Zero, false, false},
      {Schema::Safari, "https://before.example/", Case::Negative, false, false},
      {Schema::Safari, "https://notime.example/", Case::Absent, false, false},
  };
  PrivateTmpdir tmp;
  TempDir home;
  for (Schema schema : {Schema::Chromium, Schema::Firefox, Schema::Safari}) {
    Profile profile{schema, home.path() / schema_name(schema)};
    fs::create_directories(profile.dir);
    std::vector<std::string> expected;
    {
      HistoryDb db(schema, profile.db());
      std::int64_t n = 0;
      for (const Case& c : cases) {
        if (c.schema != schema) continue;
        HistoryDb::Time t;
        bool safari = schema == Schema::Safari;
        switch (c.time) {
          case Case::Now:
            // Each such row lies one microsecond after the one before it, so the order by time is
            // the order of the table and the expected list needs no sorting.
            t = stored(schema, ++n);
            break;
          case Case::Zero:
            // The value must have the family's own type, since Safari stores a floating-point
            // number and the others an integer. An absent time leaves `t` empty.
            t = safari ? HistoryDb::Time(0.0) : HistoryDb::Time(std::int64_t{0});
            break;
          case Case::Negative:
            t = safari ? HistoryDb::Time(-1.5) : HistoryDb::Time(std::int64_t{-1});
            break;
          case Case::Absent:
            break;
        }
        db.visit(c.url, t, c.hidden);
        // The dereference relies on the table: a case without an address must have `read` false.
        // The expectation is the redacted text, because that is what a Visit carries.
        if (c.read) expected.push_back(pii::redact_url(*c.url));
      }
    }
    EXPECT_THAT(urls_of(profile.read()), ElementsAreArray(expected)) << schema_name(schema);
  }
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

TEST(HistoryReaders, FillTheVisitFieldsFromTheStoredRow) {
  PrivateTmpdir tmp;
  TempDir home;
  // Mixed case in the host shows that the domain is lowered, and the mail address in the query
  // gives the redaction something to change.
  const std::string url = "https://Shop.Example.COM/cart?email=jane.doe@mail.example&x=1";
  struct Case {
    Schema schema;
    fs::path dir;
    const char* browser;
    const char* profile;
  } cases[] = {
      {Schema::Chromium, home.path() / "Profile 3", "Brave", "Profile 3"},
      {Schema::Firefox, home.path() / "ab12.default-release", "Firefox", "ab12.default-release"},
      {Schema::Safari, home.path() / "Safari", "Safari", "Default"},
  };
  for (const auto& c : cases) {
    Profile profile{c.schema, c.dir};
    fs::create_directories(c.dir);
    // The row id that visit() returns is kept, to be compared with the position the reader
    // reports.
    std::int64_t row = HistoryDb(c.schema, profile.db()).visit(url, stored(c.schema, 123456));
    auto visits = profile.read();
    ASSERT_EQ(visits.size(), 1u) << schema_name(c.schema);
    const Visit& v = visits[0];
    // The text time is cut to milliseconds: 123,456 microseconds past the second become .123. The
    // profile is the directory's name for Chromium and Firefox, but "Default" for Safari, whose
    // directory here is called Safari.
    EXPECT_EQ(v, Visit(c.browser, "desktop", c.profile, pii::redact_url(url), "shop.example.com",
                       "2024-03-05T07:08:09.123Z"))
        << schema_name(c.schema);
    // Guards the comparison above: if redaction left this address as it was, equality would not
    // show that the reader redacts.
    EXPECT_NE(v.url(), url);
    ASSERT_TRUE(v.position());
    // Unlike the text, the position keeps the stored value in full, so a later read can continue
    // from this very row without the loss of rounding.
    EXPECT_EQ(v.position()->time, *stored(c.schema, 123456));
    EXPECT_EQ(v.position()->row_id, row);
  }
}

// Pages are visited again and again; a read redacts each distinct URL once
// and must still give every visit the fields of its own row.
TEST(HistoryReaders, GiveEveryVisitOfARepeatedUrlTheFieldsOfItsOwnRow) {
  PrivateTmpdir tmp;
  TempDir home;
  // Texts that differ only a little: by case, by a trailing byte, one the
  // prefix of another; a redacted query; bytes that are not UTF-8.
  const std::vector<std::string> shapes = {
      "https://Shop.Example/p?token=1", "https://shop.example/p?token=1", "https://Shop.Example/p",
      "https://Shop.Example/p?token=12", "http://H\xE9llo.com/\xFF",     "https://jo@mail.example/u/a@b.cc",
  };
  // Enough distinct URLs to outgrow any first table of them.
  std::vector<std::string> stored_urls;
  // Every third row takes one of the six shapes in turn, so rows 0 and 18 hold the same text. The
  // others vary host and query separately: row 1700 gets host h0 and q=6. Near duplicates thus lie
  // scattered among many distinct addresses, where a lookup that confused two of them would show.
  for (int i = 0; i < 2400; ++i) {
    stored_urls.push_back(i % 3 == 0 ? shapes[static_cast<std::size_t>(i / 3) % shapes.size()]
                                     : "https://h" + std::to_string(i % 1700) + ".example/page?q=" + std::to_string(i % 7));
  }
  for (Schema schema : {Schema::Chromium, Schema::Firefox, Schema::Safari}) {
    Profile profile{schema, home.path() / schema_name(schema)};
    fs::create_directories(profile.dir);
    {
      HistoryDb db(schema, profile.db());
      // One transaction for all 2,400 rows, so that each insert does not commit by itself.
      db.exec("BEGIN");
      for (std::size_t i = 0; i < stored_urls.size(); ++i) {
        // Steps of 1.001 seconds give each row a different text time: row 5 falls at 07:08:14.005.
        // A visit that took over another row's time could not go unnoticed, even where the
        // addresses are equal.
        db.visit(stored_urls[i], stored(schema, static_cast<std::int64_t>(i) * 1'001'000));
      }
      db.exec("COMMIT");
    }
    SCOPED_TRACE(schema_name(schema));
    auto visits = profile.read();
    // The loop indexes both lists together, so their lengths have to agree first. The indexes
    // match because the rows were stored in ascending time.
    ASSERT_EQ(visits.size(), stored_urls.size());
    for (std::size_t i = 0; i < visits.size(); ++i) {
      const std::string& url = stored_urls[i];
      // The expectation is worked out afresh for each row with the same functions, so any result
      // reused for a repeated address must equal a direct call.
      ASSERT_EQ(visits[i].url(), pii::redact_url(url)) << i;
      ASSERT_EQ(visits[i].domain(), pii::extract_domain(url)) << i;
      ASSERT_EQ(visits[i].visit_ts(), _format_visit_ts(Instant::utc(1709622489000000 + static_cast<std::int64_t>(i) * 1'001'000)))
          << i;
    }
  }
}

// Rows go in out of order, with two at the same time. 2a is stored before 2b and so has the
// smaller row id, which settles the tie. The times 999 and 1000 are one microsecond apart, too
// close for a comparison in whole milliseconds to be trusted with the order.
TEST(HistoryReaders, ReturnVisitsByStoredTimeThenRowIdWhateverTheRowOrder) {
  PrivateTmpdir tmp;
  TempDir home;
  for (Schema schema : {Schema::Chromium, Schema::Firefox, Schema::Safari}) {
    Profile profile{schema, home.path() / schema_name(schema)};
    fs::create_directories(profile.dir);
    {
      HistoryDb db(schema, profile.db());
      db.visit("https://e.example/3", stored(schema, 3000));
      db.visit("https://e.example/1", stored(schema, 1000));
      db.visit("https://e.example/2a", stored(schema, 2000));
      db.visit("https://e.example/0", stored(schema, 999));
      db.visit("https://e.example/2b", stored(schema, 2000));
    }
    EXPECT_THAT(urls_of(profile.read()), ElementsAre("https://e.example/0", "https://e.example/1",
                                                     "https://e.example/2a", "https://e.example/2b",
                                                     "https://e.example/3"))
        << schema_name(schema);
  }
}

// The stored times 499, 500 and 501 microseconds all fall into the same millisecond, so a bound
// rounded to milliseconds could not separate them. Two rows share the bound's own time to tell a
// start by time from a start by position.
TEST(HistoryReaders, StartStrictlyAfterTheBoundOrTheGivenPosition) {
  PrivateTmpdir tmp;
  TempDir home;
  // The bound instant is 2024-03-05T07:08:09.000500Z.
  const Instant bound = Instant::utc(1709622489000500);
  for (Schema schema : {Schema::Chromium, Schema::Firefox, Schema::Safari}) {
    Profile profile{schema, home.path() / schema_name(schema)};
    fs::create_directories(profile.dir);
    std::int64_t at_bound_second = 0;
    {
      HistoryDb db(schema, profile.db());
      db.visit("https://f.example/before", stored(schema, 499));
      db.visit("https://f.example/at", stored(schema, 500));
      // This id is one above that of "at", the row stored just before it in the same table.
      at_bound_second = db.visit("https://f.example/at-too", stored(schema, 500));
      db.visit("https://f.example/after", stored(schema, 501));
    }
    SCOPED_TRACE(schema_name(schema));
    // A plain instant excludes both rows stored at exactly that time; at_or_after, tried next,
    // includes them.
    EXPECT_THAT(urls_of(profile.read(bound)), ElementsAre("https://f.example/after"));
    EXPECT_THAT(urls_of(profile.read(ReadFrom::at_or_after(bound))),
                ElementsAre("https://f.example/at", "https://f.example/at-too", "https://f.example/after"));
    // The position is that of "at" itself: the same time and the id one lower. That row is left
    // out, while "at-too" has the same time and a larger id and is still read. With the time
    // alone, either both would be lost or both repeated.
    EXPECT_THAT(urls_of(profile.read(ReadFrom::after_position({*stored(schema, 500), at_bound_second - 1}))),
                ElementsAre("https://f.example/at-too", "https://f.example/after"));
    // An empty start reads from the beginning, which also proves that "before" was in the database
    // all along.
    EXPECT_THAT(urls_of(profile.read(std::nullopt)), ElementsAre("https://f.example/before", "https://f.example/at",
                                                                 "https://f.example/at-too", "https://f.example/after"));
  }
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// Separates two kinds of failure: contents that SQLite or the schema check rejects raise
// DatabaseError, while a path that is absent or no file raises FileSystemError before there is a
// database to query.
TEST(HistoryReaders, RaiseTheProfilesErrorAndLeaveNoSnapshotBehind) {
  PrivateTmpdir tmp;
  TempDir home;
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
    bool database_error;
  } cases[] = {
      {"not a database", [](const fs::path& db) { write_file(db, std::string(8192, 'x')); }, true},
      {"missing visit table",
       [](const fs::path& db) {
         HistoryDb d(Schema::Firefox, db);
         d.exec("DROP TABLE moz_historyvisits");
       },
       true},
      {"missing column",
       [](const fs::path& db) {
         // The table remains and only one column goes, so a check for table names alone would not
         // notice.
         HistoryDb d(Schema::Firefox, db);
         d.exec("ALTER TABLE moz_places DROP COLUMN hidden");
       },
       true},
      {"file missing", [](const fs::path&) {}, false},
      {"directory in its place", [](const fs::path& db) { fs::create_directory(db); }, false},
  };
  for (const auto& c : cases) {
    fs::path dir = home.path() / c.name;
    fs::create_directories(dir);
    c.make(dir / "places.sqlite");
    if (c.database_error) {
      EXPECT_THROW(_read_firefox(dir / "places.sqlite"), DatabaseError) << c.name;
    } else {
      try {
        _read_firefox(dir / "places.sqlite");
        ADD_FAILURE() << c.name << ": no error";
      } catch (const FileSystemError& e) {
        // Neither absence nor a directory in the file's place may be reported as missing
        // permission, which callers can ask about separately.
        EXPECT_FALSE(e.permission_denied()) << c.name;
        // The error must name the profile's own file and not a path inside the temporary
        // directory.
        EXPECT_EQ(e.path(), dir / "places.sqlite") << c.name;
      }
    }
    EXPECT_THAT(tmp.entries(), IsEmpty()) << c.name;
  }
}

// Not even the profile directory exists here. For Chromium that gives an empty result, whereas the
// Firefox reader, tested above with its file missing, raises an error.
TEST(HistoryReaders, GiveNothingForAChromiumProfileWhoseHistoryIsGone) {
  PrivateTmpdir tmp;
  TempDir home;
  EXPECT_THAT(_read_chromium("Chrome", home.path() / "Default"), IsEmpty());
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// A Firefox profile whose newest visits the browser has not checkpointed:
// they are only in places.sqlite-wal, as long as the writer stays open.
class FirefoxWal : public ::testing::Test {
 protected:
  // The order decides where each row ends up. Automatic checkpoints go off first; the explicit one
  // then moves the old visit into the database and empties the WAL, so the two visits after it
  // stay in the WAL alone.
  void SetUp() override {
    fs::create_directories(dir_);
    writer_.emplace(Schema::Firefox, db());
    writer_->exec("PRAGMA wal_autocheckpoint=0");
    writer_->visit("https://old.example/", stored(Schema::Firefox, 1));
    writer_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    writer_->visit("https://wal.example/1", stored(Schema::Firefox, 2));
    writer_->visit("https://wal.example/2", stored(Schema::Firefox, 3));
  }
  fs::path db() const { return dir_ / "places.sqlite"; }

  PrivateTmpdir tmp_;
  TempDir home_;
  fs::path dir_ = home_.path() / "p.default";
  // The writer must stay open through the test: when the last connection closes, SQLite normally
  // checkpoints and deletes the WAL. Being declared last, it is also destroyed first, before the
  // directory it works in.
  std::optional<HistoryDb> writer_;
};

TEST_F(FirefoxWal, ReadsTheVisitsOnlyInTheWal) {
  // Checks the premise; with an empty WAL the read below would prove nothing about it.
  ASSERT_GT(fs::file_size(dir_ / "places.sqlite-wal"), 0u);
  EXPECT_THAT(urls_of(_read_firefox(db())),
              ElementsAre("https://old.example/", "https://wal.example/1", "https://wal.example/2"));
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(FirefoxWal, IgnoresAnIndexTakenLaterThanTheWal) {
  // The profile as a copier could find it: the WAL copied first, then the
  // browser committed more, then the -shm (now describing frames the WAL
  // copy lacks) copied.
  fs::path seen = home_.path() / "seen.default";
  fs::create_directories(seen);
  fs::copy_file(db(), seen / "places.sqlite");
  fs::copy_file(dir_ / "places.sqlite-wal", seen / "places.sqlite-wal");
  writer_->visit("https://later.example/", stored(Schema::Firefox, 4));
  // The later visit is in neither of the two files copied before it, so it must not appear. An
  // index taken over as it is would describe frames past the end of the WAL copy; without it
  // SQLite rebuilds the index from the WAL and finds the two visits there.
  fs::copy_file(dir_ / "places.sqlite-shm", seen / "places.sqlite-shm");
  EXPECT_THAT(urls_of(_read_firefox(seen / "places.sqlite")),
              ElementsAre("https://old.example/", "https://wal.example/1", "https://wal.example/2"));
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

TEST_F(FirefoxWal, SnapshotHoldsTheDatabaseAndItsWalButNoIndex) {
  fs::permissions(db(), fs::perms(0640));
  // Access and modification time differ in both seconds and nanoseconds, so swapping them or
  // dropping the fraction would show in the copy.
  struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db().c_str(), times, 0), 0);
  // The writer leaves a -wal and a -shm beside the database, so with this journal all three
  // companions exist. The list of names below can then show that the -shm alone is left out.
  write_file(dir_ / "places.sqlite-journal", "journal");
  fs::path copy = _copy_db(db());
  fs::path snapshot = copy.parent_path();
  EXPECT_EQ(snapshot.parent_path(), tmp_.path());
  EXPECT_THAT(snapshot.filename().string(), ::testing::MatchesRegex("zolvane-panel-......"));
  // Only the owner may enter the directory, which matters because the copied database keeps its
  // own, wider mode of 0640.
  EXPECT_EQ(fs::status(snapshot).permissions(), fs::perms::owner_all);
  // Before anything reads the copy and moves its access time.
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(snapshot)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("places.sqlite", "places.sqlite-wal", "places.sqlite-journal"));
  EXPECT_EQ(zolvane::testing::read_file(copy), zolvane::testing::read_file(db()));
  EXPECT_EQ(zolvane::testing::read_file(snapshot / "places.sqlite-wal"),
            zolvane::testing::read_file(dir_ / "places.sqlite-wal"));
  _safe_rm(snapshot);
  EXPECT_THAT(tmp_.entries(), IsEmpty());
}

// Two files are copied in each attempt and the callback runs once for each. On call 2 the database
// changes after it was copied, so the pair no longer belongs together; calls 3 and 4 are the
// second attempt, which gives the total of 4.
TEST(Snapshot, IsTakenAgainWhenAFileChangesWhileItIsCopied) {
  PrivateTmpdir tmp;
  TempDir home;
  fs::path db = home.path() / "History";
  write_file(db, "version 1");
  write_file(home.path() / "History-journal", "j");
  int calls = 0;
  // The database changes while the journal is copied, on the first attempt.
  fs::path copy = _copy_db(db, [&](const fs::path&) {
    ++calls;
    if (calls == 2) write_file(db, "version 2, longer");
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(zolvane::testing::read_file(copy), "version 2, longer");
  // Exactly one directory, the one returned: the abandoned first attempt must leave none of its
  // own.
  EXPECT_THAT(tmp.entries(), ElementsAre(copy.parent_path().filename().string()));
  _safe_rm(copy.parent_path());
}

TEST(Snapshot, GivesUpOnAFileThatKeepsChanging) {
  PrivateTmpdir tmp;
  TempDir home;
  fs::path db = home.path() / "History";
  write_file(db, "v");
  int attempts = 0;
  try {
    // There is only one file, so one call means one attempt. The first rewrite puts back the same
    // single byte, which the size cannot reveal; the later ones make the file a byte longer each
    // time.
    _copy_db(db, [&](const fs::path&) { write_file(db, std::string(static_cast<std::size_t>(++attempts), 'v')); });
    ADD_FAILURE() << "no error";
  } catch (const FileSystemError& e) {
    // The error is the one for "try again", not a missing or unreadable file, and it names the
    // source database.
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(e.path(), db);
  }
  EXPECT_EQ(attempts, SNAPSHOT_ATTEMPTS);
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

TEST(Snapshot, PathCharactersCannotAddUriParameters) {
  // Unencoded, "?" would end the path in the URI and the rest would become
  // parameters: here one that makes SQLite create and open another file.
  PrivateTmpdir tmp("t?mode=rwc&x=#y%41z");
  TempDir home;
  fs::path dir = home.path() / "Default";
  fs::create_directories(dir);
  HistoryDb(Schema::Chromium, dir / "History").visit("https://g.example/", stored(Schema::Chromium, 1));
  // The visit is found only if the directory name reaches SQLite unchanged: besides the question
  // mark, an unencoded "#" would start a fragment and "%41" would be decoded to "A".
  EXPECT_THAT(urls_of(_read_chromium("Chrome", dir)), ElementsAre("https://g.example/"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
  // "t" is what remains of the directory name when it is cut at the question mark, so this is
  // where the stray file would appear.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "t"));
}

TEST(Snapshot, ConnectionOpensReadOnly) {
  PrivateTmpdir tmp;
  TempDir home;
  HistoryDb(Schema::Chromium, home.path() / "History").visit("https://h.example/", stored(Schema::Chromium, 1));
  fs::path copy = _copy_db(home.path() / "History");
  Connection c = _open_readonly(copy);
  char* message = nullptr;
  // The statement is valid and the table has a row to delete, so a refusal can come only from how
  // the connection was opened.
  int rc = sqlite3_exec(c.get(), "DELETE FROM visits", nullptr, nullptr, &message);
  sqlite3_free(message);
  EXPECT_EQ(rc & 0xff, SQLITE_READONLY);
  c.close();
  EXPECT_EQ(c.get(), nullptr);
  // Closing resets the handle to null, and a second close has to be harmless. The snapshot is
  // removed only after the connection has let go of it.
  c.close();
  _safe_rm(copy.parent_path());
}

}  // namespace
}  // namespace zolvane::browser_history

namespace zolvane::browser_history {
namespace {

// The three objects checked in the loop come from construction, from assignment over a Visit with
// empty texts, and from a move. The moved-from `copy` is not looked at again.
TEST(VisitRecord, KeepsItsFieldsAndPositionThroughCopiesAndMoves) {
  Visit original("Safari", "desktop", "Default", "https://a.example/x", "a.example", "2024-03-05T07:08:09.123Z",
                 ReadPosition{731315289.123456, 42});
  Visit copy = original;
  Visit assigned("Chrome", "desktop", "Default", "", "", "");
  assigned = copy;
  Visit moved = std::move(copy);
  for (const Visit* v : {&original, &assigned, &moved}) {
    EXPECT_EQ(v->url(), "https://a.example/x");
    EXPECT_EQ(v->domain(), "a.example");
    EXPECT_EQ(v->visit_ts(), "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(v->browser(), "Safari");
    // Compares the floating-point time exactly, which is right here because copying must not alter
    // a single bit.
    EXPECT_EQ(v->position(), (ReadPosition{731315289.123456, 42}));
  }
  // Different addresses show that the assigned Visit holds text of its own and does not point into
  // the original's, so either may be destroyed first.
  EXPECT_NE(original.url().data(), assigned.url().data());
  EXPECT_EQ(Visit("Chrome", "desktop", "Default", "u", "", "t").position(), std::nullopt);
  // Equality is that of the six fields.
  EXPECT_EQ(original, Visit("Safari", "desktop", "Default", "https://a.example/x", "a.example",
                            "2024-03-05T07:08:09.123Z"));
  // Only the profile differs, which is enough to make two visits unequal.
  EXPECT_NE(original, Visit("Safari", "desktop", "Other", "https://a.example/x", "a.example",
                            "2024-03-05T07:08:09.123Z"));
}

}  // namespace
}  // namespace zolvane::browser_history
