#include "os/os.h"

#include <fcntl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait.h"

namespace zolvane::os {
namespace {

namespace fs = std::filesystem;
using zolvane::testing::read_file;
using zolvane::testing::TempDir;
using zolvane::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CreatePrivateDirectories, MakesEveryMissingLevelOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0700}}) {
    TempDir tmp;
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
  create_private_directories(existing / "mine" / "");
  create_private_directories(existing / "mine");
  create_private_directories(existing);
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "mine"), 0700u);
}

TEST(CreatePrivateDirectories, ThrowsWhereAFileStandsInTheWay) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  for (const fs::path& dir : {tmp.path() / "file", tmp.path() / "file" / "below"}) {
    EXPECT_THROW(create_private_directories(dir), fs::filesystem_error) << dir;
  }
  EXPECT_EQ(read_file(tmp.path() / "file"), "x");
}

TEST(RestrictOwnDirectory, TightensOnlyADirectoryOfOursReachedWithoutALink) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::path wide = tmp.path() / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(wide.c_str(), 02775), 0);  // setgid too
  restrict_own_directory(wide);
  EXPECT_EQ(mode_of(wide), 0700u);
  restrict_own_directory(wide);  // already right: no error
  EXPECT_EQ(mode_of(wide), 0700u);

  // What a link leads to is not ours to change, nor is a file.
  fs::path target = tmp.path() / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, tmp.path() / "link");
  restrict_own_directory(tmp.path() / "link");
  EXPECT_EQ(mode_of(target), 0755u);
  write_file(tmp.path() / "file", "x");
  fs::permissions(tmp.path() / "file", fs::perms(0644));
  restrict_own_directory(tmp.path() / "file");
  EXPECT_EQ(mode_of(tmp.path() / "file"), 0644u);
  EXPECT_NO_THROW(restrict_own_directory(tmp.path() / "missing"));
}

// The code a refusal carries, with the file behind the link left alone.
void expect_link_refused(const fs::path& link, const fs::path& victim, const std::function<void()>& open) {
  try {
    open();
    ADD_FAILURE() << "opened " << link << " through its symbolic link";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP) << e.what();
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
}

TEST(OpenPrivateFile, CreatesOwnerOnlyAndOpensForEachPurpose) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::path file = tmp.path() / "agent.log";
  auto write_through = [&](PrivateFile purpose, std::string_view text) {
    int fd = static_cast<int>(open_private_file(file, purpose));
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  };
  write_through(PrivateFile::Append, "one\n");
  EXPECT_EQ(mode_of(file), 0600u);
  write_through(PrivateFile::Append, "two\n");
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  write_through(PrivateFile::Replace, "3\n");
  EXPECT_EQ(read_file(file), "3\n");
  write_through(PrivateFile::Lock, "4");
  EXPECT_EQ(read_file(file), "4\n");  // in place, neither emptied nor appended to
  EXPECT_THROW(open_private_file(tmp.path() / "missing" / "f", PrivateFile::Append), fs::filesystem_error);
}

TEST(OpenPrivateFile, RefusesASymbolicLinkForEveryPurposeAndTheLocksToo) {
  TempDir tmp;
  fs::path victim = tmp.path() / "victim";
  write_file(victim, "precious");
  fs::permissions(victim, fs::perms(0644));
  fs::path link = tmp.path() / "agent.pid";
  fs::create_symlink(victim, link);
  for (PrivateFile purpose : {PrivateFile::Append, PrivateFile::Replace, PrivateFile::Lock}) {
    expect_link_refused(link, victim, [&] { ::close(static_cast<int>(open_private_file(link, purpose))); });
  }
  expect_link_refused(link, victim, [&] { InterProcessLock lock(link); });
  expect_link_refused(link, victim, [&] { InterProcessLock lock(link, [] {}); });
  expect_link_refused(link, victim, [&] { InterProcessLock::try_acquire(link); });

  // A dangling link would otherwise create its target.
  fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "created-through-link", dangling);
  EXPECT_THROW(open_private_file(dangling, PrivateFile::Append), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(tmp.path() / "created-through-link"));
}

// What may stand where the agent keeps a file of its own, other than a
// regular file: each would block an open or a read, or read without end.
struct NotAFile {
  const char* what;
  std::function<void(const fs::path&)> make;
};
std::vector<NotAFile> not_files() {
  return {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }},
      {"a socket",
       [](const fs::path& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
         ::close(fd);
       }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
}

// Each returns at once, refused: nothing waits for a writer or reads on.
TEST(OwnFiles, AFifoASocketOrALinkToADeviceIsRefusedWithoutBlocking) {
  for (const NotAFile& kind : not_files()) {
    SCOPED_TRACE(kind.what);
    TempDir tmp;
    fs::path file = tmp.path() / "s";
    kind.make(file);
    EXPECT_EQ(read_whole_file(file), std::nullopt);
    for (PrivateFile purpose : {PrivateFile::Append, PrivateFile::Replace, PrivateFile::Lock}) {
      EXPECT_THROW(::close(static_cast<int>(open_private_file(file, purpose))), fs::filesystem_error);
    }
    EXPECT_THROW(InterProcessLock lock(file), fs::filesystem_error);
    EXPECT_THROW(InterProcessLock::try_acquire(file), fs::filesystem_error);
  }
  // A regular file is still read whole, and blocks as usual once open.
  TempDir tmp;
  write_file(tmp.path() / "state.json", std::string(100'000, 'x'));
  EXPECT_EQ(read_whole_file(tmp.path() / "state.json"), std::string(100'000, 'x'));
  int fd = static_cast<int>(open_private_file(tmp.path() / "state.json", PrivateFile::Lock));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
}

std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Data, a hole of a GiB, data, and a hole to the end: the copy keeps the
// holes (or shares everything, as a clone), its bytes equal up to the
// length asked for.
TEST(SnapshotCopy, KeepsHolesAndStopsAtTheLengthAskedFor) {
  TempDir tmp;
  const fs::path from = tmp.path() / "History";
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  {
    int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(kGiB)), 4);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * kGiB)), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    CopiedLength length;
    std::uint64_t size;
  } cases[] = {
      {"whole", {}, 2 * kGiB},
      {"up to the second data", [](std::string_view head, std::uint64_t) { return head.starts_with("head") ? kGiB + 4 : 0; }, kGiB + 4},
      {"the first bytes", [](std::string_view, std::uint64_t) { return std::uint64_t{3}; }, 3},
      {"more than the file", [](std::string_view, std::uint64_t size) { return 2 * size; }, 2 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = tmp.path() / (std::string("copy of ") + c.name);
    ASSERT_TRUE(copy_file_for_snapshot(from, to, false, [] {}, 0, c.length).has_value());
    EXPECT_EQ(fs::file_size(to), c.size);
    EXPECT_LT(allocated_bytes(to), std::uint64_t{16} << 20);
    int fd = ::open(to.c_str(), O_RDONLY);
    char bytes[5] = {};
    EXPECT_EQ(::pread(fd, bytes, 4, 0), static_cast<ssize_t>(std::min<std::uint64_t>(c.size, 4)));
    EXPECT_EQ(std::string(bytes), std::string("head").substr(0, std::min<std::uint64_t>(c.size, 4)));
    if (c.size > kGiB) {
      EXPECT_EQ(::pread(fd, bytes, 4, static_cast<off_t>(kGiB)), 4);
      EXPECT_EQ(std::string(bytes, 4), "tail");
      EXPECT_EQ(::pread(fd, bytes, 4, static_cast<off_t>(kGiB / 2)), 4);
      EXPECT_EQ(std::string(bytes, 4), std::string(4, '\0'));
    }
    ::close(fd);
  }
}

TEST(SnapshotCopy, IsRefusedBeforeWritingWhenItWouldNotLeaveTheFreeSpaceAskedFor) {
  TempDir tmp;
  const fs::path from = tmp.path() / "History";
  write_file(from, std::string(1 << 20, 'x'));
  const std::uint64_t available = fs::space(tmp.path()).available;
  for (std::uint64_t keep_free : {available + 1, std::numeric_limits<std::uint64_t>::max()}) {
    try {
      copy_file_for_snapshot(from, tmp.path() / "copy", false, [] {}, keep_free, {});
      ADD_FAILURE() << "copied although it would not leave " << keep_free << " bytes free";
    } catch (const SnapshotCopyError& e) {
      EXPECT_EQ(e.step, SnapshotCopyError::Step::Space);
      EXPECT_EQ(e.code().value(), ENOSPC);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "copy"));
  }
  ASSERT_TRUE(copy_file_for_snapshot(from, tmp.path() / "copy", false, [] {}, 0, {}).has_value());
  EXPECT_EQ(read_file(tmp.path() / "copy"), std::string(1 << 20, 'x'));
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
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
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
  EXPECT_EQ(mode_of(tmp.path() / "state.lock"), 0600u);
  EXPECT_THROW(InterProcessLock(tmp.path() / "missing" / "state.lock"), fs::filesystem_error);
}

TEST(InterProcessLock, SecondHolderWaitsUntilTheFirstReleases) {
#if !defined(__linux__)
  GTEST_SKIP() << "seeing a thread blocked in flock needs Linux's /proc";
#else
  TempDir tmp;
  fs::path file = tmp.path() / "state.lock";
  std::atomic<bool> acquired{false};
  std::atomic<pid_t> second_tid{0};
  auto first = std::make_unique<InterProcessLock>(file);
  std::thread second([&] {
    second_tid = gettid();
    // Each lock opens the file anew, so the two exclude each other as two
    // processes would.
    InterProcessLock lock(file);
    acquired = true;
  });
  ASSERT_TRUE(testing::wait_until([&] {
    return acquired || (second_tid != 0 && testing::blocked_in_system_call(second_tid, SYS_flock));
  }));
  EXPECT_FALSE(acquired);
  first.reset();
  second.join();
  EXPECT_TRUE(acquired);
#endif
}

TEST(InterProcessLock, TryingGivesTheLockOnlyWhileNoOneElseHoldsIt) {
  TempDir tmp;
  fs::path file = tmp.path() / "agent.lock";
  auto first = InterProcessLock::try_acquire(file);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InterProcessLock::try_acquire(file), nullptr);

  first.reset();
  EXPECT_NE(InterProcessLock::try_acquire(file), nullptr);

  EXPECT_THROW(InterProcessLock::try_acquire(tmp.path() / "missing" / "agent.lock"), fs::filesystem_error);
}

TEST(ClaimedDirectory, IsANewOwnerOnlyDirectoryThatOutlivesItsClaim) {
  TempDir tmp;
  fs::path made;
  {
    ClaimedDirectory claim(tmp.path(), "zolvane-panel-");
    made = claim.path();
    EXPECT_EQ(made.parent_path(), tmp.path());
    EXPECT_THAT(made.filename().string(), ::testing::MatchesRegex("zolvane-panel-[A-Za-z0-9]{6}"));
    EXPECT_EQ(mode_of(made), 0700u);
    ClaimedDirectory other(tmp.path(), "zolvane-panel-");
    EXPECT_NE(other.path(), made);
  }
  EXPECT_TRUE(fs::is_directory(made));
}

// What a sweep of the temporary directory meets: leftovers of ended reads
// beside live claims and things that are not ours or not snapshots at all.
TEST(RemoveUnclaimedDirectories, RemovesOnlyOurOwnUnclaimedLeftoversWithoutFollowingLinks) {
  TempDir tmp;
  TempDir outside;
  const fs::path& t = tmp.path();
  write_file(outside.path() / "keep.txt", "member data elsewhere");
  fs::create_directory(outside.path() / "dir");
  write_file(outside.path() / "dir" / "inner.txt", "also kept");

  auto leftover = [&](const std::string& name) {
    fs::create_directory(t / name);
    fs::permissions(t / name, fs::perms::owner_all, fs::perm_options::replace);
    write_file(t / name / "History", "copy of a history");
    return t / name;
  };
  // Left by a read whose process ended: links inside lead outside.
  fs::path stale = leftover("zolvane-panel-Ab3dE9");
  fs::create_directory(stale / "nested");
  write_file(stale / "nested" / "History-wal", "wal");
  fs::create_symlink(outside.path() / "keep.txt", stale / "file-link");
  fs::create_directory_symlink(outside.path() / "dir", stale / "nested" / "dir-link");
  // Released by a reader that was cut off before removing it.
  fs::path released;
  {
    ClaimedDirectory claim(t, "zolvane-panel-");
    released = claim.path();
    write_file(released / "places.sqlite", "copy");
  }
  // A read in progress.
  ClaimedDirectory live(t, "zolvane-panel-");
  write_file(live.path() / "History", "being read");
  // Not ours, or not one of our snapshots.
  fs::create_directory_symlink(outside.path() / "dir", t / "zolvane-panel-Link01");
  fs::path wide = leftover("zolvane-panel-wide01");
  fs::permissions(wide, fs::perms(0755), fs::perm_options::replace);
  fs::path long_name = leftover("zolvane-panel-toolong");
  fs::path other_prefix = leftover("zolvane-test-abcdef");
  write_file(t / "zolvane-panel-File01", "a file of that name");
  // Made a moment ago, maybe not yet claimed: nothing in it to protect.
  fs::create_directory(t / "zolvane-panel-Fresh1");
  fs::permissions(t / "zolvane-panel-Fresh1", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<fs::path> kept = {live.path(), t / "zolvane-panel-Link01", wide, long_name, other_prefix,
                                t / "zolvane-panel-File01", t / "zolvane-panel-Fresh1"};
  if (::geteuid() == 0) {
    fs::path foreign = leftover("zolvane-panel-Other1");
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    kept.push_back(foreign);
  }

  EXPECT_EQ(remove_unclaimed_directories(t, "zolvane-panel-"), 2u);

  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(released)));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(read_file(live.path() / "History"), "being read");
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "member data elsewhere");
  EXPECT_EQ(read_file(outside.path() / "dir" / "inner.txt"), "also kept");
  EXPECT_EQ(read_file(t / "zolvane-panel-Link01" / "inner.txt"), "also kept");
}

TEST(RemoveUnclaimedDirectories, RemovesAnEmptyLeftoverOnceItIsOld) {
  TempDir tmp;
  fs::path empty = tmp.path() / "zolvane-panel-Empty1";
  fs::create_directory(empty);
  fs::permissions(empty, fs::perms::owner_all, fs::perm_options::replace);
  struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, empty.c_str(), old_times, 0), 0);
  EXPECT_EQ(remove_unclaimed_directories(tmp.path(), "zolvane-panel-"), 1u);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(remove_unclaimed_directories(tmp.path() / "missing", "zolvane-panel-"), 0u);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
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
  EXPECT_EQ(file_version(tmp.path() / "plain" / "below"), std::nullopt);
  fs::create_symlink(tmp.path() / "plain", tmp.path() / "link");
  EXPECT_EQ(file_version(tmp.path() / "link"), file_version(tmp.path() / "plain"));
}

// Whether or not this file system clones (ext4 does not, Btrfs and XFS do),
// the target ends as a whole copy or stays empty for the byte copy.
TEST(CloneFileContents, MakesAWholeCopyOrLeavesTheTargetEmpty) {
  TempDir tmp;
  std::string content(3 << 20, 'z');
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
  fs::path noted = tmp.path() / "args.txt";
  fs::path release = tmp.path() / "release";
  // The child waits for the test: were the start waiting for it, it would
  // never return.
  start_detached_process("/bin/sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; printf '%s|' \"$@\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                                     "sh", release.string(), noted.string(), "a b", "--register"});
  EXPECT_FALSE(fs::exists(noted));
  write_file(release, "");
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(noted); }));
  EXPECT_EQ(read_file(noted), release.string() + "|" + noted.string() + "|a b|--register|");
}

TEST(StartDetachedProcess, ThrowsWhenTheProgramCannotBeStarted) {
  TempDir tmp;
  EXPECT_THROW(start_detached_process(tmp.path() / "no-such-program", {}), fs::filesystem_error);
  write_file(tmp.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_THROW(start_detached_process(tmp.path() / "not-executable", {}), fs::filesystem_error);
}

}  // namespace
}  // namespace zolvane::os
