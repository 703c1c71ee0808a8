/*
 * Runs the operating-system helpers against real files, threads and processes, and checks what
 * they leave on disk. Apart from the check of the executable's path, each test works in a TempDir
 * of its own and reads modes and contents back from there. Tests that compare modes first fix the
 * umask, which belongs to the whole process, through a scoped guard. Failures are expected as
 * filesystem_error where a helper throws, and as false, null or an empty optional where it reports
 * a normal "no".
 */
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvane::os {
namespace {

namespace fs = std::filesystem;
using zolvane::testing::read_file;
using zolvane::testing::TempDir;
using zolvane::testing::write_file;

// Keeps the permission, setuid, setgid and sticky bits and masks the file type away. A failed stat
// gives 0, so a missing file shows up as a mismatch against 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// umask() can only be read by setting it, so the constructor sets the new mask and keeps the
// returned old one. The destructor puts it back even when an ASSERT leaves the test early;
// otherwise the mask would leak into later tests.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CreatePrivateDirectories, MakesEveryMissingLevelOwnerOnlyWhateverTheUmask) {
  // Mask 0 lets any surplus bits through, while 0700 strips the owner's: a plain mkdir with 0700
  // would then give 0700 & ~0700 = 0. The expected mode therefore can't come from the mkdir
  // argument alone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0700}}) {
    TempDir tmp;
    // Declared after TempDir, so the directory is made under the ordinary mask and the mask is
    // restored before the directory goes.
    ScopedUmask umask(mask);
    fs::path leaf = tmp.path() / "a" / "b c" / "d";
    create_private_directories(leaf);
    for (const fs::path& dir : {tmp.path() / "a", tmp.path() / "a" / "b c", leaf}) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
      EXPECT_EQ(mode_of(dir), 0700u) << dir << " umask " << mask;
    }
  }
}

TEST(CreatePrivateDirectories, LeavesExistingDirectoriesAsTheyAre) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::path existing = tmp.path() / "shared";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // Joining "" leaves a trailing separator, so the last path component is empty. The next two
  // calls find everything in place and must not alter any mode.
  create_private_directories(existing / "mine" / "");
  create_private_directories(existing / "mine");
  create_private_directories(existing);
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "mine"), 0700u);
}

TEST(CreatePrivateDirectories, ThrowsWhereAFileStandsInTheWay) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  // Covers a file as the final component and a file as a parent of it.
  for (const fs::path& dir : {tmp.path() / "file", tmp.path() / "file" / "below"}) {
    EXPECT_THROW(create_private_directories(dir), fs::filesystem_error) << dir;
  }
  EXPECT_EQ(read_file(tmp.path() / "file"), "x");
}

TEST(ReplaceFileDurably, CreatesTheTargetOwnerOnly) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::path target = tmp.path() / "state.json";
  fs::path temporary = tmp.path() / "state.json.tmp";
  replace_file_durably(target, temporary, "new content");
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(ReplaceFileDurably, TruncatesAndTightensALeftoverTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "t";
  fs::path temporary = tmp.path() / "t.tmp";
  write_file(temporary, "a much longer partial leftover of an earlier write");
  // Sets mode 0646. The mode given to open() applies only when it creates a file, so an existing
  // temporary file needs its permissions set separately.
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
  // "short" has 5 bytes; without truncation the tail of the longer leftover would follow it.
  replace_file_durably(target, temporary, "short");
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(mode_of(target), 0600u);
  replace_file_durably(target, temporary, "");
  EXPECT_EQ(read_file(target), "");
}

TEST(ReplaceFileDurably, SwapsInANewFileInsteadOfRewritingTheOldOne) {
  TempDir tmp;
  fs::path target = tmp.path() / "t";
  write_file(target, "old");
  // A reader that opened the old file keeps seeing all of it.
  int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  replace_file_durably(target, tmp.path() / "t.tmp", "new");
  char buf[16] = {};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A failed read returns -1, which as a size_t would be an enormous length, so it counts as 0.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old");
  EXPECT_EQ(read_file(target), "new");
}

TEST(ReplaceFileDurably, FailureLeavesTheTargetUnchanged) {
  TempDir tmp;
  fs::path target = tmp.path() / "t";
  write_file(target, "old");
  // The temporary name taken by a directory: it cannot be opened for writing.
  fs::create_directory(tmp.path() / "t.tmp");
  EXPECT_THROW(replace_file_durably(target, tmp.path() / "t.tmp", "new"), fs::filesystem_error);
  // The rename fails: a non-empty directory is in the way.
  fs::create_directories(tmp.path() / "dir" / "inside");
  // The temporary file can be written here, so the failure comes at a later step than in the case
  // above.
  EXPECT_THROW(replace_file_durably(tmp.path() / "dir", tmp.path() / "x.tmp", "new"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dir" / "inside"));
  // No directory to write the temporary file in.
  EXPECT_THROW(replace_file_durably(target, tmp.path() / "missing" / "t.tmp", "new"), fs::filesystem_error);
  EXPECT_EQ(read_file(target), "old");
}

TEST(InterProcessLock, CreatesTheLockFileOwnerOnly) {
  TempDir tmp;
  ScopedUmask umask(0);
  { InterProcessLock lock(tmp.path() / "state.lock"); }
  // The lock object is already gone here: releasing the lock leaves its file behind.
  EXPECT_EQ(mode_of(tmp.path() / "state.lock"), 0600u);
  EXPECT_THROW(InterProcessLock(tmp.path() / "missing" / "state.lock"), fs::filesystem_error);
}

TEST(InterProcessLock, SecondHolderWaitsUntilTheFirstReleases) {
  TempDir tmp;
  fs::path file = tmp.path() / "state.lock";
  std::atomic<bool> acquired{false};
  auto first = std::make_unique<InterProcessLock>(file);
  std::thread second([&] {
    // Each lock opens the file anew, so the two exclude each other as two
    // processes would.
    InterProcessLock lock(file);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired);
  // Must come before join(), as the second thread can't finish while the first lock is held.
  first.reset();
  second.join();
  EXPECT_TRUE(acquired);
}

TEST(InterProcessLock, TryingGivesTheLockOnlyWhileNoOneElseHoldsIt) {
  TempDir tmp;
  fs::path file = tmp.path() / "agent.lock";
  auto first = InterProcessLock::try_acquire(file);
  ASSERT_NE(first, nullptr);
  // A held lock gives null, while a lock file that can't be opened throws, as the last check
  // shows.
  EXPECT_EQ(InterProcessLock::try_acquire(file), nullptr);

  first.reset();
  EXPECT_NE(InterProcessLock::try_acquire(file), nullptr);

  EXPECT_THROW(InterProcessLock::try_acquire(tmp.path() / "missing" / "agent.lock"), fs::filesystem_error);
}

TEST(CurrentExecutable, IsTheRunningTestProgram) {
  fs::path exe = current_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "unit_tests");
  EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(FileVersion, ChangesWithEveryWriteEvenOneThatKeepsSizeAndModificationTime) {
  TempDir tmp;
  fs::path file = tmp.path() / "db";
  write_file(file, "0123456789");
  std::optional<FileVersion> before = file_version(file);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 10);
  EXPECT_EQ(file_version(file), before) << "nothing wrote the file";

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Written in place, same size, its modification time put back: only the
  // change time tells. Waits until the clock has moved past `before`.
  while (std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count() <= before->changed_ns + 20'000'000) {
    // The margin of 20'000'000 ns is 20 ms: file timestamps may come from a coarser clock that
    // lags behind system_clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Turns "0123456789" into "012X456789", still 10 bytes.
  ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Has to follow the write, which sets a new modification time. Setting times itself updates the
  // change time, which a caller can't choose.
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  std::optional<FileVersion> after = file_version(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, before->size);
  EXPECT_EQ(after->modified_ns, before->modified_ns);
  EXPECT_NE(after, before);
}

TEST(FileVersion, IsNoneWhereNoFileIsAndFollowsSymbolicLinks) {
  TempDir tmp;
  EXPECT_EQ(file_version(tmp.path() / "missing"), std::nullopt);
  write_file(tmp.path() / "plain", "x");
  // A path below a regular file fails with a different error than a missing name, yet also counts
  // as no file.
  EXPECT_EQ(file_version(tmp.path() / "plain" / "below"), std::nullopt);
  fs::create_symlink(tmp.path() / "plain", tmp.path() / "link");
  EXPECT_EQ(file_version(tmp.path() / "link"), file_version(tmp.path() / "plain"));
}

// Whether or not this file system clones (ext4 does not, Btrfs and XFS do),
// the target ends as a whole copy or stays empty for the byte copy.
TEST(CloneFileContents, MakesAWholeCopyOrLeavesTheTargetEmpty) {
  TempDir tmp;
  std::string content(3 << 20, 'z');
  // Marks bytes 12345 to 12349, so that the 3 MiB aren't all alike and misplaced data would show.
  content.replace(12345, 5, "clone");
  write_file(tmp.path() / "from", content);
  int from = ::open((tmp.path() / "from").c_str(), O_RDONLY);
  int to = ::open((tmp.path() / "to").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  bool cloned = clone_file_contents(from, to);
  ::close(from);
  ::close(to);
  EXPECT_EQ(read_file(tmp.path() / "to"), cloned ? content : std::string()) << "cloned: " << cloned;
}

TEST(CloneFileContents, RefusesWhatIsNoRegularFileWithoutThrowing) {
  TempDir tmp;
  int from = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  int to = ::open((tmp.path() / "to").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  EXPECT_FALSE(clone_file_contents(from, to));
  EXPECT_FALSE(clone_file_contents(-1, to));
  ::close(from);
  ::close(to);
  EXPECT_EQ(fs::file_size(tmp.path() / "to"), 0u);
}

TEST(StartDetachedProcess, StartsTheProgramWithItsArgumentsWithoutWaitingForIt) {
  TempDir tmp;
  // The child writes under a ".tmp" name and then renames, so once this path exists its content is
  // complete.
  fs::path noted = tmp.path() / "args.txt";
  fs::path release = tmp.path() / "release";
  // The child waits for the test: were the start waiting for it, it would
  // never return.
  start_detached_process("/bin/sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; printf '%s|' \"$@\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                                     "sh", release.string(), noted.string(), "a b", "--register"});
  EXPECT_FALSE(fs::exists(noted));
  write_file(release, "");
  // The test has no handle to wait on, so it polls, for at most 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(noted) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With sh -c, the argument after the script becomes $0, so "sh" isn't printed and $1 is the
  // release path. printf repeats its format for each argument, which shows "a b" arriving as one.
  EXPECT_EQ(read_file(noted), release.string() + "|" + noted.string() + "|a b|--register|");
}

TEST(StartDetachedProcess, ThrowsWhenTheProgramCannotBeStarted) {
  TempDir tmp;
  EXPECT_THROW(start_detached_process(tmp.path() / "no-such-program", {}), fs::filesystem_error);
  // Unlike the case above, the file exists but lacks execute permission.
  write_file(tmp.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_THROW(start_detached_process(tmp.path() / "not-executable", {}), fs::filesystem_error);
}

}  // namespace
}  // namespace zolvane::os
