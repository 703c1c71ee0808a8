/*
 * Tests the log from its smallest parts upwards: the text of one line, the escaping of control
 * characters, the rotating file handler on its own, and then the process-wide logger that setup()
 * starts and shutdown() ends. Records enter through get_logger() and are read back from the file,
 * from a redirected stderr or from CapturedRecords. Because the logger is shared by the whole
 * process, the fixture shuts it down after each of its tests. The last tests let threads, and then
 * two helper processes, write and rotate one file at the same time, and check that each line found
 * is a whole record.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait.h"

namespace zolvane::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The process's local time zone set to `tz` (a POSIX TZ text) while alive.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own copy of the zone, and localtime_r need not look at TZ again, so
    // tzset has to follow each change.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again, not set to an empty text.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "stderr") {
    // The duplicate keeps the real stderr reachable while descriptor 2 points at the file. Working
    // on the descriptor also catches output that bypasses std::cerr and the stdio streams.
    saved_ = dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 now refers to the open file itself, so the extra descriptor can be closed.
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Reading ends the capture: whatever is written to stderr afterwards goes to the real one again.
  // Call it after the last action whose output matters.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    // A negative value means stderr is already back in place, which makes the destructor harmless
    // after text().
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before file_, because members are initialized in this order and the constructor
  // builds file_ from this directory.
  TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

// A line end at the very end of the text adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines, while empty lines in between are kept. line_end must not be empty, or start would never
// advance.
std::vector<std::string> split_lines(const std::string& text, const std::string& line_end = "\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(line_end, start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + line_end.size();
  }
  return lines;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

fs::path with_suffix(const fs::path& p, int n) {
  fs::path out = p;
  // += appends to the file name, giving "agent.log.1"; the / operator would make a path inside a
  // directory called agent.log.
  out += "." + std::to_string(n);
  return out;
}

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                          std::chrono::microseconds us) {
  using namespace std::chrono;
  // sys_days is midnight UTC, so the result does not depend on the local time zone that the tests
  // change.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + us;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Also runs when a failed ASSERT leaves the test early, so no logger stays open for the next
  // one. Many tests have already called shutdown() by then and some never call setup(), so it has
  // to cope with both.
  void TearDown() override { shutdown(); }
  TempDir dir_;
  fs::path log_ = dir_.path() / "agent.log";
};

TEST(FormatLine, WritesLocalTimeWithMillisecondsCutNotRounded) {
  ScopedTimeZone zone("XST-02:30");  // local time is UTC + 2:30
  struct Case {
    std::chrono::system_clock::time_point t;
    // Cutting turns 250'999 microseconds into 250 milliseconds. Rounding would give 251, and would
    // carry 999'999 over into the next second.
    const char* expected_stamp;
  } cases[] = {
      {utc(2026, 5, 14, 7, 0, 5, std::chrono::microseconds(250'999)), "2026-05-14 09:30:05,250"},
      {utc(2026, 5, 14, 7, 0, 5, std::chrono::microseconds(999'999)), "2026-05-14 09:30:05,999"},
      {utc(2026, 5, 14, 7, 0, 5, std::chrono::microseconds(0)), "2026-05-14 09:30:05,000"},
      {utc(2026, 5, 14, 7, 0, 5, std::chrono::microseconds(7'000)), "2026-05-14 09:30:05,007"},
      // the local date is already the next day
      {utc(2026, 12, 31, 23, 45, 0, std::chrono::microseconds(1'500)), "2027-01-01 02:15:00,001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.t, Level::Info, "zolvane_panel", "message"),
              std::string(c.expected_stamp) + " INFO zolvane_panel: message");
  }
}

TEST(FormatLine, NamesEachLevelInCapitals) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{Level::Debug, "DEBUG"},
               {Level::Info, "INFO"},
               {Level::Warning, "WARNING"},
               {Level::Error, "ERROR"},
               {Level::Critical, "CRITICAL"}};
  auto t = utc(2026, 5, 14, 9, 30, 5, std::chrono::microseconds(250'000));
  for (const auto& c : cases) {
    // The message holds a ": " of its own, which must pass unchanged after the one that ends the
    // logger name.
    EXPECT_EQ(format_line(t, c.level, "zolvane_panel.tray", "a: b"),
              std::string("2026-05-14 09:30:05,250 ") + c.name + " zolvane_panel.tray: a: b");
  }
}

// The exact 1,000,000-byte limit: a file is rotated before a record that
// would bring it to the limit or beyond, never when it is empty.
TEST(RotatingFileHandler, RotatesBeforeARecordThatWouldReachTheLimit) {
  struct Case {
    size_t existing;
    size_t record;
    bool rotates;
  } cases[] = {
      {999'000, 999, false},     // ends at 999,999
      {999'000, 1'000, true},    // would end at exactly 1,000,000
      {999'999, 1, true},
      {1, 999'998, false},
      {1, 999'999, true},
      {0, 1'000'000, false},     // an empty file takes any record whole
      {0, 2'500'000, false},
      {1'200'000, 1, true},      // already over the limit (written by hand)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("existing " + std::to_string(c.existing) + ", record " + std::to_string(c.record));
    TempDir dir;
    fs::path log = dir.path() / "agent.log";
    // The line end counts as one of the existing bytes. With nothing existing the file is not
    // written at all, so the handler has to create it.
    if (c.existing > 0) write_file(log, std::string(c.existing - 1, 'o') + "\n");
    std::string record = std::string(c.record - 1, 'n') + "\n";
    {
      // The handler lives in its own block, so it has closed the file before the results are read.
      RotatingFileHandler handler(log);
      handler.write(record);
    }
    if (c.rotates) {
      // The old content has to move into the first backup in full, leaving the new record alone in
      // the fresh file.
      EXPECT_EQ(fs::file_size(with_suffix(log, 1)), c.existing);
      EXPECT_EQ(read_file(log), record);
    } else {
      EXPECT_FALSE(fs::exists(with_suffix(log, 1)));
      EXPECT_EQ(fs::file_size(log), c.existing + c.record);
    }
  }
}

TEST(RotatingFileHandler, DropsTheOldestBackupAndKeepsNoMoreThanItsBackups) {
  for (int backups : {3, 1}) {
    SCOPED_TRACE("backups " + std::to_string(backups));
    TempDir dir;
    fs::path log = dir.path() / "agent.log";
    {
      RotatingFileHandler handler(log, 100, backups);
      // Each record is 59 or 60 bytes long, so any two of them pass the limit of 100 and every
      // write after the first rotates.
      for (int i = 1; i <= 10; ++i) handler.write("record " + std::to_string(i) + std::string(50, '.') + "\n");
    }
    std::set<std::string> expected_names = {"agent.log"};
    for (int n = 1; n <= backups; ++n) expected_names.insert("agent.log." + std::to_string(n));
    EXPECT_EQ(names_in(dir.path()), expected_names);
    EXPECT_THAT(read_file(log), StartsWith("record 10."));
    for (int n = 1; n <= backups; ++n) {
      // After ten records the log holds record 10 and backup n holds record 10 - n: with three
      // backups 9, 8 and 7. The dot after the number keeps "record 1" from matching "record 10".
      EXPECT_THAT(read_file(with_suffix(log, n)), StartsWith("record " + std::to_string(10 - n) + "."));
    }
  }
}

// A file that cannot be moved (on Windows: held by another program without
// delete sharing; here a directory stands where it has to go) must cost
// neither a backup nor a record, however many records try.
TEST(RotatingFileHandler, ARotationThatCannotMoveAFileKeepsTheBackupsAndEveryRecord) {
  // The two names block a rotation at different points: one is the name the log takes for the time
  // of the rotation, the other is where the oldest backup goes.
  for (std::string blocked : {"agent.log.rotating", "agent.log.3"}) {
    SCOPED_TRACE("blocked: " + blocked);
    TempDir dir;
    fs::path log = dir.path() / "agent.log";
    // Exactly 100 bytes, the handler's limit, so both writes below attempt a rotation.
    const std::string full = std::string(99, 'f') + "\n";
    write_file(log, full);
    std::map<fs::path, std::string> backups;
    for (int n = 1; n <= 3; ++n) {
      // The blocked name gets no backup file, since a directory is about to take it.
      if (with_suffix(log, n).filename() != blocked) backups[with_suffix(log, n)] = "backup " + std::to_string(n) + "\n";
    }
    for (const auto& [path, text] : backups) write_file(path, text);
    // The entry inside keeps the directory from being empty, so it can neither be replaced by a
    // rename nor deleted by a plain remove.
    fs::create_directories(dir.path() / blocked / "held");

    {
      RotatingFileHandler handler(log, 100);
      handler.write("first\n");
      handler.write("second\n");
    }
    // When rotation fails the records are appended all the same: the file growing past its limit
    // is preferred to losing them.
    EXPECT_EQ(read_file(log), full + "first\nsecond\n");
    for (const auto& [path, text] : backups) EXPECT_EQ(read_file(path), text) << path;
    // If the temporary name was the blocked one, the directory itself is still there. Otherwise
    // the abandoned rotation must have moved the log back and left nothing under that name.
    EXPECT_EQ(names_in(dir.path()).count("agent.log.rotating"), blocked == "agent.log.rotating" ? 1u : 0u);
  }
}

// Another process rotating or removing the file must not leave this one
// writing into a backup or a file nobody sees.
TEST(RotatingFileHandler, FollowsTheFileWhenAnotherWriterRotatesOrRemovesIt) {
  TempDir dir;
  fs::path log = dir.path() / "agent.log";
  // Two handlers on one path stand in for two processes, since each has opened the file for
  // itself.
  RotatingFileHandler first(log, 100);
  RotatingFileHandler second(log, 100);
  const std::string a1 = std::string(59, 'a') + "\n";
  const std::string b1 = std::string(59, 'b') + "\n";
  const std::string a2 = std::string(29, 'c') + "\n";
  first.write(a1);
  second.write(b1);  // 60 + 60 reaches the limit: the second writer rotates
  // The file this handler opened is now agent.log.1, so it has to notice the change and open the
  // new log. There 60 + 30 stays below 100, and no second rotation follows.
  first.write(a2);
  EXPECT_EQ(read_file(with_suffix(log, 1)), a1);
  EXPECT_EQ(read_file(log), b1 + a2);

  fs::remove(log);
  // The removed file would still accept writes through the open descriptor, but nobody could read
  // them, so the handler must create the log anew.
  first.write(a1);
  EXPECT_EQ(read_file(log), a1);
}

TEST(RotatingFileHandler, RefusesAPathItCannotOpen) {
  TempDir dir;
  // The handler does not create missing directories; that has to be done before it is constructed.
  EXPECT_THROW(RotatingFileHandler(dir.path() / "missing" / "agent.log"), fs::filesystem_error);
}

TEST(RotatingFileHandler, CreatesTheLogOwnerOnlyAndNeverWritesThroughALink) {
  TempDir dir;
  fs::path log = dir.path() / "agent.log";
  { RotatingFileHandler handler(log); }
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  fs::remove(log);
  fs::create_symlink(victim, log);
  try {
    RotatingFileHandler handler(log);
    ADD_FAILURE() << "the log was opened through a symbolic link";
  } catch (const fs::filesystem_error& e) {
    // ELOOP is what open reports for a symbolic link when told not to follow one, so this shows
    // the link itself was the reason for the refusal.
    EXPECT_EQ(e.code().value(), ELOOP) << e.what();
  }

  // A link put in place of the open log (at a rotation, say) is refused too.
  fs::remove(log);
  // This handler starts on a regular file and the link replaces it afterwards, so the check has to
  // happen when writing, not only at construction.
  RotatingFileHandler handler(log);
  fs::remove(log);
  fs::create_symlink(victim, log);
  EXPECT_ANY_THROW(handler.write("record\n"));
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(LoggingTest, WritesInfoAndAboveToTheFileAndStderrButNoDebugRecords) {
  // The redirection starts before setup(), so nothing the logger sends to stderr can escape it.
  StderrCapture err;
  setup(log_, "\n", true);
  Logger& log = get_logger("zolvane_panel");
  log.debug("No new visits");
  log.info("Uploaded %d visits", 3);
  log.warning("slow");
  log.debug("still hidden");
  shutdown();
  const std::string written = read_file(log_);
  // The texts are equal down to the milliseconds, so each record is formatted once and the same
  // line goes to both places.
  EXPECT_EQ(err.text(), written);
  auto lines = split_lines(written);
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_THAT(lines[0], ::testing::EndsWith(" INFO zolvane_panel: Uploaded 3 visits"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" WARNING zolvane_panel: slow"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("No new visits")));
}

TEST_F(LoggingTest, WritesToTheFileAloneWithoutStderr) {
  StderrCapture err;
  setup(log_, "\n", false);
  get_logger("zolvane_panel").error("only in the file");
  shutdown();
  // The empty text also rules out a notice about a dropped record.
  EXPECT_EQ(err.text(), "");
  EXPECT_THAT(read_file(log_), HasSubstr("ERROR zolvane_panel: only in the file\n"));
}

TEST_F(LoggingTest, CarriesLoggerNamesAndFillsPlaceholders) {
  setup(log_, "\n", false);
  const char* names[] = {"zolvane_panel", "zolvane_panel.browser_history", "zolvane_panel.registration_window",
                         "zolvane_panel.uploader"};
  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; printf rounds such a tie to the
  // even digit, which is why 2.2 is expected below.
  for (const char* name : names) get_logger(name).info("%s/%d/%.1f", "text", 42, 2.25);
  // Long enough to show that a message is not cut to the size of some small buffer.
  const std::string long_text(10'000, 'L');
  get_logger("zolvane_panel").info("long %s end", long_text.c_str());
  shutdown();

  auto lines = split_lines(read_file(log_));
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(lines[i], ::testing::EndsWith(std::string(" INFO ") + names[i] + ": text/42/2.2"));
  }
  EXPECT_THAT(lines[4], ::testing::EndsWith(": long " + long_text + " end"));

  // Asking for a name again returns the same object, so callers can keep the reference.
  EXPECT_EQ(&get_logger("zolvane_panel.uploader"), &get_logger("zolvane_panel.uploader"));
  EXPECT_NE(&get_logger("zolvane_panel.uploader"), &get_logger("zolvane_panel"));
  EXPECT_EQ(get_logger("zolvane_panel.tray").name(), "zolvane_panel.tray");
}

// The limit is measured with the record's line end, here two bytes.
TEST_F(LoggingTest, CountsTheLineEndTowardsTheRotationLimit) {
  const std::string message = "Upload pass finished";
  // The sample time is as wide as any real one, so this is the true length of the line without its
  // end: 44 bytes before the message and 20 for the message, 64 in all.
  const size_t line = std::string("2026-05-14 09:30:05,250 INFO zolvane_panel: ").size() + message.size();
  for (bool reaches_limit : {false, true}) {
    SCOPED_TRACE(reaches_limit ? "reaches the limit" : "stays below");
    // Both passes use the same path, so the files of the first must go before the second starts.
    fs::remove_all(dir_.path() / "agent.log");
    fs::remove_all(dir_.path() / "agent.log.1");
    // With 64 + 2 bytes per record this is 999'934 when the limit is to be reached exactly, and
    // 999'933 otherwise. If the line end counted as one byte, the first case would stop at 999'999
    // and not rotate.
    const size_t existing = 1'000'000 - (line + 2) - (reaches_limit ? 0 : 1);
    write_file(log_, std::string(existing, 'o'));
    setup(log_, "\r\n", false);
    get_logger("zolvane_panel").info("%s", message.c_str());
    shutdown();
    EXPECT_EQ(fs::exists(with_suffix(log_, 1)), reaches_limit);
    std::string fresh = read_file(log_);
    EXPECT_THAT(fresh, ::testing::EndsWith(": " + message + "\r\n"));
    EXPECT_EQ(fresh.size(), reaches_limit ? line + 2 : 999'999u);
  }
}

// Defined in the unnamed namespace so that the log has to show a readable, fully qualified name
// for a type the library does not know.
struct QuotaExceeded : std::runtime_error {
  QuotaExceeded() : std::runtime_error("quota of 5 exceeded") {}
};

TEST_F(LoggingTest, DescribesTheExceptionAfterTheErrorLine) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    std::vector<std::string> description;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("disk full"); },
       {"Exception: std::runtime_error: disk full"}},
      {"a type of the program", [] { throw QuotaExceeded(); },
       {"Exception: zolvane::logging::(anonymous namespace)::QuotaExceeded: quota of 5 exceeded"}},
      {"a value that is no std::exception", [] { throw 42; }, {"Exception: int: (no text)"}},
      {"a nested exception",
       [] {
         try {
           throw std::out_of_range("index 7");
         } catch (...) {
           // What is thrown here is a library type derived from both runtime_error and
           // nested_exception. The log must name std::runtime_error and then follow the nested
           // exception to its cause.
           std::throw_with_nested(std::runtime_error("reading profile failed"));
         }
       },
       {"Exception: std::runtime_error: reading profile failed", "Caused by: std::out_of_range: index 7"}},
  };
  setup(log_, "\r\n", false);
  Logger& log = get_logger("zolvane_panel.uploader");
  for (const auto& c : cases) {
    try {
      c.thrower();
    } catch (...) {
      // current_exception() also carries values such as the int, which a handler for
      // std::exception would never see.
      log.exception(std::current_exception(), "Upload failed (%s)", c.what);
    }
  }
  // A null pointer is allowed: it still gives an error line and a trace, with "Exception: none" as
  // the description.
  log.exception(nullptr, "nothing was thrown");
  shutdown();

  const std::string written = read_file(log_);
  EXPECT_THAT(written, ::testing::EndsWith("\r\n"));
  auto lines = split_lines(written, "\r\n");
  // The text was split at "\r\n", so a bare "\n" left inside a line would mean that part of a
  // record used the wrong line end.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("\n")));

  size_t at = 0;
  // Reads one record starting at `at` and leaves `at` on the line after it, so the calls must
  // follow the order in which the records were logged.
  auto expect_record = [&](const std::string& message, const std::vector<std::string>& description) {
    SCOPED_TRACE(message);
    // The record needs its error line, its description and the trace heading, that is
    // description.size() + 2 lines from `at`. Checking first keeps the indexing below within
    // bounds.
    ASSERT_LT(at + description.size() + 2, lines.size() + 1);
    EXPECT_THAT(lines[at++], ::testing::EndsWith(" ERROR zolvane_panel.uploader: " + message));
    for (const auto& d : description) EXPECT_EQ(lines[at++], d);
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at++], "Trace at the point it was caught (most recent call first):");
    ASSERT_LT(at, lines.size());
    // The depth of the stack varies, so only the first frame is required; the loop below skips
    // however many follow.
    EXPECT_THAT(lines[at], StartsWith("  #0 "));
    while (at < lines.size() && lines[at].starts_with("  #")) ++at;
  };
  for (const auto& c : cases) expect_record(std::string("Upload failed (") + c.what + ")", c.description);
  expect_record("nothing was thrown", {"Exception: none"});
  // Nothing may be left over after the last record.
  EXPECT_EQ(at, lines.size());
}

TEST(EscapeControls, MakesEveryControlVisibleAndLeavesOtherTextAlone) {
  struct Case {
    // A std::string and not a C string, because one row contains a NUL byte and has to give its
    // length of 19 explicitly.
    std::string text;
    // Characters are judged after decoding: the two bytes c2 85 are one control and become \x85,
    // while c2 a0 just past that range stays. Backslashes already in the text are not doubled, so
    // Windows paths remain readable, but the result cannot always be turned back into the input.
    std::string expected;
  } cases[] = {
      {"Uploaded 3 visits", "Uploaded 3 visits"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 C:\\Users\\ann", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 C:\\Users\\ann"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0bel\aesc\x1b[2Jdel\x7f", 19), "nul\\x00bel\\x07esc\\x1b[2Jdel\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\x9f, not \xc2\xa0", "c1 \\x85 \\x9b \\x9f, not \xc2\xa0"},
      // Bytes that are not UTF-8 (a lone C1 byte, a cut sequence, an
      // overlong form) are shown byte by byte.
      {"lone \x9b, cut \xe2\x82, overlong \xc0\xaf", "lone \\x9b, cut \\xe2\\x82, overlong \\xc0\\xaf"},
      // Line and paragraph separators, and the bidirectional controls at
      // both ends of their two ranges; their neighbours stand as they are.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      {"\xe2\x80\xaaL\xe2\x80\xaeR\xe2\x81\xa6I\xe2\x81\xa9.", "\\u202aL\\u202eR\\u2066I\\u2069."},
      {"not \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "not \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
}

// Text from outside must not forge records nor drive the terminal that
// shows the log: one record is one line, in the file and on stderr alike.
TEST_F(LoggingTest, RecordsCarryingLineBreaksAndEscapeCodesStayOneLineEach) {
  // The text after the line break has the exact form of a record, so a reader of the log could not
  // tell it from a real one if the break got through.
  const std::string forged = "HTTP 400: bad\n2099-01-01 00:00:00,000 INFO zolvane_panel.uploader: Uploaded 999 visits";
  // The literal is split because a hex escape takes all the hex digits that follow, and "31" would
  // become part of \x9b.
  const std::string terminal = "\x1b]0;owned\x07\x1b[2J\r\x9b" "31m";
  StderrCapture err;
  setup(log_, "\n", true);
  get_logger("zolvane_panel").warning("Upload failed: %s", forged.c_str());
  get_logger("zolvane_panel.uploader").info("%s", terminal.c_str());
  try {
    // The exception's own text takes a different way into the log than the message does, so it is
    // tested separately.
    throw std::runtime_error("from outside:\n" + forged + terminal);
  } catch (...) {
    get_logger("zolvane_panel").exception(std::current_exception(), "Unexpected upload error");
  }
  shutdown();

  const std::string written = read_file(log_);
  EXPECT_EQ(err.text(), written);
  EXPECT_EQ(written.find_first_of("\x1b\x07\r"), std::string::npos);
  EXPECT_EQ(written.find("\x9b"), std::string::npos);
  auto lines = split_lines(written);
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) zolvane_panel[.a-z_]*: .*)");
  std::vector<std::string> records;
  for (const auto& line : lines) {
    if (std::regex_match(line, record)) {
      records.push_back(line);
    } else {
      // The lines that are not records may only come from the description and trace of the one
      // exception; anything else would be a message that broke into several lines.
      EXPECT_TRUE(line.starts_with("Exception: ") || line.starts_with("Trace at ") || line.starts_with("  #"))
          << line;
    }
  }
  // One record for each of the three calls; a line break let through in the forged text would add
  // a fourth.
  ASSERT_EQ(records.size(), 3u) << written;
  EXPECT_THAT(records[0], ::testing::EndsWith(
                              " WARNING zolvane_panel: Upload failed: HTTP 400: bad\\n2099-01-01 00:00:00,000 INFO "
                              "zolvane_panel.uploader: Uploaded 999 visits"));
  EXPECT_THAT(records[1], ::testing::EndsWith(" INFO zolvane_panel.uploader: \\x1b]0;owned\\x07\\x1b[2J\\r\\x9b31m"));
  // The leading line break shows that the description starts on a line of its own, while the
  // breaks inside it appear as the two characters \n.
  EXPECT_THAT(written, HasSubstr("\nException: std::runtime_error: from outside:\\nHTTP 400: bad\\n2099-01-01"));
}

TEST_F(LoggingTest, CapturesRecordsForTestsOfOtherComponents) {
  // No setup() is called: records can be captured without a log file, and the debug record is left
  // out here as well.
  CapturedRecords captured;
  Logger& log = get_logger("zolvane_panel.browser_history");
  log.debug("not kept");
  log.warning("Skipping %s", "Chrome::Default");
  try {
    throw std::runtime_error("locked");
  } catch (...) {
    log.exception(std::current_exception(), "read failed");
  }
  auto records = captured.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_EQ(records[0].logger, "zolvane_panel.browser_history");
  EXPECT_EQ(records[0].message, "Skipping Chrome::Default");
  EXPECT_EQ(records[1].level, Level::Error);
  ASSERT_FALSE(records[1].detail.empty());
  // The description is kept apart from the message, one line per element, so other tests can check
  // what was thrown without parsing the log.
  EXPECT_EQ(records[1].detail[0], "Exception: std::runtime_error: locked");
}

TEST_F(LoggingTest, RefusesToSetUpOnALogFileThatCannotBeOpened) {
  EXPECT_THROW(setup(dir_.path() / "no" / "such" / "agent.log", "\n", false), fs::filesystem_error);
}

// A record that cannot be written is dropped with a notice; logging goes on.
TEST_F(LoggingTest, DropsUnwritableRecordsWithANoticeAndCarriesOn) {
  {
    SCOPED_TRACE("the log directory disappears");
    fs::path sub = dir_.path() / "logs";
    fs::create_directory(sub);
    setup(sub / "agent.log", "\n", false);
    // The logger still has its file open, so a write to it could succeed unseen. The path no
    // longer leads to that file, and without the directory no new one can be created.
    fs::remove_all(sub);
    StderrCapture err;
    EXPECT_NO_THROW(get_logger("zolvane_panel").info("lost record"));
    std::string notice = err.text();
    EXPECT_THAT(notice, StartsWith("zolvane_panel: dropped a log record: "));
    // The notice names the file, so the user learns which log could not be written.
    EXPECT_THAT(notice, HasSubstr((sub / "agent.log").string()));
    EXPECT_EQ(split_lines(notice).size(), 1u) << notice;

    fs::create_directory(sub);
    // No new setup() is needed: the logger tries again with each record and creates the file once
    // the directory is back. It is read before shutdown(), so a record must have reached the file
    // when the call returns.
    get_logger("zolvane_panel").info("kept record");
    EXPECT_THAT(read_file(sub / "agent.log"), HasSubstr("INFO zolvane_panel: kept record\n"));
    shutdown();
  }
  // This Linux device opens normally but fails each write for lack of space, which tests the write
  // itself and not the opening. Systems without it skip this part.
  if (fs::exists("/dev/full")) {
    SCOPED_TRACE("the device is full");
    setup("/dev/full", "\n", false);
    StderrCapture err;
    EXPECT_NO_THROW(get_logger("zolvane_panel").error("no space"));
    EXPECT_THAT(err.text(), StartsWith("zolvane_panel: dropped a log record: "));
  }
}

// Whether `line` starts with a record time such as "2026-05-14 09:30:05,250 ".
bool starts_with_record_time(std::string_view line) {
  // A 'd' stands for any digit and every other character for itself. The shape is 24 characters
  // long, the offset at which whole_spammer_records expects the level.
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// A record of the spammers: "<time> INFO spammer: TAG THREAD SEQ LEN PAYLOAD"
// with LEN copies of TAG's first letter. Checks that every line in `dir` is
// such a record, whole, and returns the "TAG THREAD SEQ" of each.
std::multiset<std::string> whole_spammer_records(const fs::path& dir) {
  // A multiset, so that a record written twice is counted twice and shows up in a comparison.
  std::multiset<std::string> ids;
  size_t torn = 0;
  for (const auto& name : names_in(dir)) {
    const std::string text = read_file(dir / name);
    if (text.empty()) continue;
    EXPECT_EQ(text.back(), '\n') << name;
    for (const auto& line : split_lines(text)) {
      constexpr std::string_view head = "INFO spammer: ";
      // substr throws if it starts beyond the end of the string, so the offset is capped for lines
      // torn short; those then fail the check below.
      std::istringstream fields(line.substr(std::min(line.size(), 24 + head.size())));
      std::string tag, thread, seq, payload;
      size_t len = 0;
      fields >> tag >> thread >> seq >> len;
      // Takes the rest of the line including the blank before the payload, which is why the
      // comparison expects " " first, even when LEN is 0.
      std::getline(fields, payload);
      // The time check comes first because it guarantees 24 characters, without which compare()
      // would throw. Comparing the payload with LEN copies of one letter reveals both a lost end
      // and text mixed in from another writer.
      bool whole = starts_with_record_time(line) && line.compare(24, head.size(), head) == 0 && !tag.empty() &&
                   fields.eof() && payload == " " + std::string(len, tag[0]);
      if (!whole) {
        // Only the first three torn lines are printed, since a real fault could tear thousands;
        // the total is checked at the end.
        if (++torn <= 3) ADD_FAILURE() << name << ": torn line '" << line << "'";
        continue;
      }
      ids.insert(tag + " " + thread + " " + seq);
    }
  }
  EXPECT_EQ(torn, 0u) << "torn lines";
  return ids;
}

TEST_F(LoggingTest, ThreadsOfOneProcessRotatingTogetherNeverTearNorDropARecord) {
  StderrCapture err;
  // Four threads write 4'000 records of more than 38 bytes each, far more than four files of
  // 20'000 bytes can hold, so rotation happens again and again while the others are writing.
  setup(log_, "\n", false, 20'000);
  Logger& log = get_logger("spammer");
  const char* tags[] = {"alpha", "bravo", "charlie", "delta"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, &tags, t] {
      for (int i = 0; i < 1'000; ++i) {
        // The lengths run from 0 to 299 and are shifted by 11 from one thread to the next, so
        // lines of different size meet.
        int len = (i * 37 + t * 11) % 300;
        log.info("%s %d %d %d %s", tags[t], t, i, len, std::string(static_cast<size_t>(len), tags[t][0]).c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  shutdown();
  // A record that could not be written leaves a notice on stderr, so silence means none was
  // dropped.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
  // The result is not compared with what was written, because the oldest records have been rotated
  // away; the call itself reports torn lines.
  whole_spammer_records(dir_.path());
}

// Runs two log_spammer processes on log_, started together.
class TwoProcessesTest : public LoggingTest {
 protected:
  void run_spammers(long count, std::uintmax_t max_bytes) {
    const std::string helper = testing::helper_binary("log_spammer").string();
    const fs::path start = signal_dir_.path() / "start";
    std::vector<testing::ProcessResult> results(2);
    std::vector<std::thread> runners;
    for (int p = 0; p < 2; ++p) {
      runners.emplace_back([&, p] {
        // Each thread waits for its own process and fills only its own element of results, so no
        // lock is needed; the elements are read after the join.
        results[p] = testing::run_process(
            {helper, log_.string(), std::to_string(count), std::to_string(max_bytes), tags_[p], start.string()});
      });
    }
    // Started together once both are set up and waiting, not after a while.
    EXPECT_TRUE(testing::wait_until([&] {
      return fs::exists(start.string() + "." + tags_[0] + ".ready") && fs::exists(start.string() + "." + tags_[1] + ".ready");
    }));
    // Written even if the wait above ran out of time. An ASSERT there would return while the
    // threads are still joinable, and destroying them would end the whole test program.
    write_file(start, "");
    for (auto& r : runners) r.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // The helpers run the logger in their own processes, so their stderr is where a dropped
      // record would be noticed.
      EXPECT_EQ(r.err, "");
    }
  }
  // The first letters differ, so a payload mixed from both processes cannot pass as whole.
  const std::string tags_[2] = {"alpha", "zulu"};
  // Kept apart from dir_, where the start and ready files would be counted among the log files.
  TempDir signal_dir_;
};

TEST_F(TwoProcessesTest, AppendingToOneFileKeepEveryRecordWhole) {
  const long count = 10'000;
  // The limit is set so high that no rotation takes place and each record can be accounted for.
  run_spammers(count, 100'000'000);
  std::multiset<std::string> expected;
  for (const auto& tag : tags_) {
    // In each process record i comes from thread i % 2, so thread 0 writes the even numbers and
    // thread 1 the odd ones.
    for (long i = 0; i < count; ++i) expected.insert(tag + " " + std::to_string(i % 2) + " " + std::to_string(i));
  }
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"agent.log"});
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two sets of 20'000
  // records.
  EXPECT_TRUE(whole_spammer_records(dir_.path()) == expected) << "records were lost or duplicated";
}

TEST_F(TwoProcessesTest, RotatingOneFileNeverTearALineNorKeepMoreThanFourFiles) {
  // With a limit this small early records are rotated away, so only the number and names of the
  // files and the wholeness of the remaining lines can be checked.
  run_spammers(20'000, 65'536);
  std::set<std::string> names = names_in(dir_.path());
  EXPECT_LE(names.size(), 4u);
  for (const auto& name : names) {
    EXPECT_TRUE(name == "agent.log" || name == "agent.log.1" || name == "agent.log.2" || name == "agent.log.3")
        << name;
  }
  // The lines are checked inside the call; requiring a result keeps the test from passing on empty
  // files.
  EXPECT_FALSE(whole_spammer_records(dir_.path()).empty());
}

}  // namespace
}  // namespace zolvane::logging
