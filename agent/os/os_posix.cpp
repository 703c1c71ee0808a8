// The OS layer on POSIX systems (Linux and macOS); what differs between the
// two is in os_linux.cpp and os_macos.cpp (os_posix.h).
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Implements file, lock, process, signal and module services directly on POSIX calls. Errors
// mostly travel from errno into filesystem_error, SnapshotCopyError or a returned error_code,
// while the best-effort functions give back an empty or false result. Files are opened through a
// shared EINTR-retrying helper, and own files are then checked by descriptor, so that the check
// and the later use concern the same object. Locks and directory claims are flock locks that last
// as long as their descriptor, which is how the sweep for abandoned directories tells live ones
// from dead ones. Quit signals can reach ordinary code as bytes posted into a non-blocking pipe.
extern char** environ;

#include "os/os.h"
#include "os/os_posix.h"

namespace zolvane::os {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter because building the path arguments or cleaning up may change
// errno; callers that close or unlink first save it beforehand.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& path1, const fs::path& path2, int error) {
  throw fs::filesystem_error(what, path1, path2, std::error_code(error, std::generic_category()));
}

// Sole owner of a descriptor, closed when the scope ends, including when an exception passes
// through. Copying is deleted because two owners would close the same number twice, and the second
// close could hit an unrelated file that had since been given it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands ownership to the caller; the -1 left behind makes the destructor do nothing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error the destructor would swallow.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Retries an open that a signal interrupted and leaves errno set for the caller on failure. `mode`
// matters only together with O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

using posix::flush_to_storage;

// For a file of the agent's own opened with O_NONBLOCK: 0 when it is a
// regular file, which then blocks again as usual; else the error to report.
// A FIFO, a device or a socket in its place is never read or written: a
// FIFO would block, a device such as /dev/zero would read without end.
// `or_device`: a character device is taken too (a log sent to /dev/null).
int own_regular_file(int fd, bool or_device = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // A directory yields EISDIR and other unsuitable types EINVAL, so the caller's message can tell
  // the two apart.
  if (!S_ISREG(st.st_mode) && !(or_device && S_ISCHR(st.st_mode))) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // O_NONBLOCK was wanted only for the open itself. The other status flags are read back and kept,
  // so an O_APPEND descriptor still appends.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

// True when `path` names a directory; throws when it names something else or
// cannot be examined; false when nothing is there.
bool existing_directory(const fs::path& path) {
  // stat follows links, so a link to a directory counts as a directory here.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    fail("cannot create directory", path, ENOTDIR);
  }
  if (errno == ENOENT) return false;
  fail("cannot create directory", path, errno);
}

}  // namespace

// Walks up from `dir` collecting what is missing, then creates it from the outermost inwards. With
// only /a present, /a/b/c/ loses its trailing slash, gives the list /a/b/c, /a/b, and is created
// in the reverse order. Directories that already exist keep their permissions.
void create_private_directories(const fs::path& dir) {
  fs::path p = dir.has_filename() ? dir : dir.parent_path();
  std::vector<fs::path> missing;
  while (!p.empty() && !existing_directory(p)) {
    missing.push_back(p);
    fs::path parent = p.parent_path();
    // The root is its own parent; without this stop the walk would never end there.
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same directory between the walk and this call. EEXIST is
    // therefore accepted when a directory is now there, and its mode is left as that process set
    // it.
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may have taken owner bits away.
      if (::chmod(it->c_str(), 0700) != 0) fail("cannot set permissions of directory", *it, errno);
    } else if (errno != EEXIST || !existing_directory(*it)) {
      fail("cannot create directory", *it, errno);
    }
  }
}

// Tightens an existing directory to 0700, but only when the effective user owns it. Check and
// change both go through one descriptor, so replacing the name in between cannot redirect the
// chmod.
void restrict_own_directory(const fs::path& dir) {
  FileDescriptor directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Missing, a link or not a directory: not one of ours to change.
  if (directory.get() < 0) return;
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0) fail("cannot examine directory", dir, errno);
  // The mask 07777 includes the set-id and sticky bits, so 01700 is reset just as 0755 is, while
  // an exact 0700 needs no call.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return;
  if (::fchmod(directory.get(), 0700) != 0) fail("cannot set permissions of directory", dir, errno);
}

// Opens or creates a file for one of three uses and returns a descriptor the caller must close;
// failures throw. The mode 0600 applies only when the file is created, so an existing file keeps
// its permissions.
intptr_t open_private_file(const fs::path& file, PrivateFile purpose) {
  // O_NOFOLLOW refuses a link only as the last component of the path; links among the parent
  // directories are still followed.
  int flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  switch (purpose) {
    case PrivateFile::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
    case PrivateFile::Replace:
      flags |= O_WRONLY | O_TRUNC;
      break;
    case PrivateFile::Lock:
      flags |= O_RDWR;
      break;
  }
  // Without blocking: a FIFO put in the file's place would otherwise hold the
  // open until a writer or reader came along.
  int fd = open_retrying(file.c_str(), flags | O_NONBLOCK, 0600);
  if (fd >= 0) {
    FileDescriptor opened(fd);
    // Only Append may end up on a character device; Replace and Lock insist on a regular file.
    const int error = own_regular_file(opened.get(), purpose == PrivateFile::Append);
    if (error != 0) fail("refusing to use a file that is not a regular file", file, error);
    return opened.release();
  }
  // Saved before lstat below, which may overwrite errno.
  int error = errno;
  struct stat st {};
  // ELOOP also stands for too many links on the way to `file`.
  if (error == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fail("refusing to open a file through a symbolic link", file, ELOOP);
  }
  fail("cannot open file", file, error);
}

namespace {

// First step of a durable replace. The descriptor is guarded only while fchmod can still throw,
// then belongs to the caller, who passes it on to the write, flush and close steps.
intptr_t create_empty_for_replace(const fs::path& tmp) {
  int fd = open_retrying(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot open temporary file", tmp, errno);
  FileDescriptor file(fd);
  // An earlier tmp may have been left with wider permissions.
  if (::fchmod(file.get(), 0600) != 0) fail("cannot set permissions of temporary file", tmp, errno);
  file.release();
  return fd;
}

// write may take fewer bytes than offered, so the view shrinks by what was accepted until nothing
// is left. Empty data makes no call at all.
void write_for_replace(intptr_t file, const fs::path& tmp, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file", tmp, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flush_for_replace(intptr_t file, const fs::path& tmp) {
  if (flush_to_storage(static_cast<int>(file)) != 0) fail("cannot flush temporary file", tmp, errno);
}

// The result is checked because some file systems, NFS among them, report a failed write only at
// close; renaming after that would put incomplete data in place.
void close_for_replace(intptr_t file, const fs::path& tmp) {
  if (::close(static_cast<int>(file)) != 0) fail("cannot close temporary file", tmp, errno);
}

// rename swaps the name atomically within one file system, so a reader opening the target finds
// either the old file or the new one. Across file systems it fails, so the temporary file belongs
// on the target's file system.
void rename_for_replace(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace file", tmp, target, errno);
}

// Flushing the file does not cover its directory entry; without this step a crash could bring the
// old name-to-file link back after the replace had been reported done.
void flush_directory_for_replace(const fs::path& dir) {
  FileDescriptor directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) fail("cannot open directory to flush it", dir, errno);
  // Some file systems cannot flush a directory; their renames are as durable
  // as they get.
  if (flush_to_storage(directory.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    fail("cannot flush directory", dir, errno);
  }
}

}  // namespace

// The steps are listed in the order they have to run: data is flushed before the rename, so that
// the target name cannot come to stand for unwritten contents after a crash, and the directory is
// flushed after it.
DurableWriteOps real_durable_write_ops() {
  return {create_empty_for_replace, write_for_replace,  flush_for_replace,
          close_for_replace,        rename_for_replace, flush_directory_for_replace};
}

// Waits without limit for the exclusive lock. The lock belongs to this open of the file, so a
// second InterProcessLock on the same file contends even within one process. The descriptor is
// closed by hand on failure, since a throwing constructor does not run its destructor.
InterProcessLock::InterProcessLock(const fs::path& lock_file) : handle_(-1) {
  int fd = static_cast<int>(open_private_file(lock_file, PrivateFile::Lock));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    ::close(fd);
    fail("cannot lock", lock_file, error);
  }
  handle_ = fd;
}

// Waits by repeated non-blocking attempts, calling `while_held_elsewhere` after each one that
// finds the lock taken. The loop has no pause of its own, so the callback sets the pace, and it
// can give up the wait by throwing.
InterProcessLock::InterProcessLock(const fs::path& lock_file, const std::function<void()>& while_held_elsewhere)
    : handle_(-1) {
  int fd = static_cast<int>(open_private_file(lock_file, PrivateFile::Lock));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      fail("cannot lock", lock_file, error);
    }
    try {
      while_held_elsewhere();
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  handle_ = fd;
}

InterProcessLock::~InterProcessLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace zolvane::os

namespace zolvane::os {

// Makes one attempt: null means that somebody else holds the lock, while other failures throw, so
// a caller can tell a busy lock from an unusable file.
std::unique_ptr<InterProcessLock> InterProcessLock::try_acquire(const fs::path& lock_file) {
  int fd = static_cast<int>(open_private_file(lock_file, PrivateFile::Lock));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    fail("cannot lock", lock_file, error);
  }
  return std::unique_ptr<InterProcessLock>(new InterProcessLock(static_cast<intptr_t>(fd)));
}

namespace {

// mkdtemp replaces its six X characters with letters and digits. A name ending in k3Xa9Z passes,
// while k3X_9Z or a seven-character ending does not, which keeps similarly named directories out
// of the sweep.
bool suffix_of_mkdtemp(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (char c : suffix) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The names in the directory open at `dir_fd`, without "." and "..".
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // stays open. Both share one read position, hence the rewind before reading.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    // Names are copied out before the caller removes anything, because removing entries while
    // readdir is under way leaves it unspecified what it returns.
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Empties the directory open at `dir_fd`: files and links are unlinked, never
// followed; subdirectories are entered through descriptors opened without
// following links, so a link swapped in cannot lead outside.
void remove_contents(int dir_fd, int depth) {
  for (const std::string& name : names_in(dir_fd)) {
    struct stat st {};
    // An entry that has vanished or cannot be examined is skipped; emptying is best effort, and
    // what stays behind makes the removal of the enclosing directory fail.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Each level keeps a descriptor open and uses stack. The top is depth 0 and depth 32 is the
      // deepest that is emptied; subdirectories found there stay, and with them the directories
      // that contain them.
      if (depth >= 32) continue;
      int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      FileDescriptor inner(fd);
      remove_contents(inner.get(), depth + 1);
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

// Creates a fresh directory and locks it as the mark that it is in use. mkdtemp makes it with mode
// 0700 and writes the chosen name into `pattern`, which from then on is the real path.
ClaimedDirectory::ClaimedDirectory(const fs::path& parent, std::string_view prefix) : handle_(-1) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create directory in", parent, errno);
  int fd = open_retrying(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int rc = fd < 0 ? -1 : 0;
  // Blocking: a sweeper that took the new, empty directory's lock first
  // leaves empty directories alone and lets go at once.
  while (rc == 0 && ::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) rc = -1;
  }
  if (rc != 0) {
    // Saved first, because close and rmdir may change errno. The rmdir takes the directory away
    // again, as no owner would be left to do it.
    int error = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    fail("cannot claim directory", pattern, error);
  }
  path_ = pattern;
  handle_ = fd;
}

ClaimedDirectory::~ClaimedDirectory() {
  // Closing the only descriptor of the open directory ends the claim.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Removes directories of the ClaimedDirectory kind whose owner is gone and returns how many went.
// The kernel drops a flock lock when the owning process ends, however it ends, so a lock that can
// be taken means the claim is over. Failures skip an entry rather than stop the sweep.
std::size_t remove_unclaimed_directories(const fs::path& parent, std::string_view prefix) noexcept {
  std::size_t removed = 0;
  try {
    int fd = open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    FileDescriptor parent_fd(fd);
    const uid_t me = ::geteuid();
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : names_in(parent_fd.get())) {
      if (!name.starts_with(prefix) || !suffix_of_mkdtemp(std::string_view(name).substr(prefix.size()))) continue;
      int dir = ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (dir < 0) continue;
      FileDescriptor dir_fd(dir);
      struct stat st {};
      // Only a directory that looks like one mkdtemp made for this user qualifies: own user id and
      // exactly mode 0700. These facts come from the open descriptor, not from the name.
      if (::fstat(dir_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
          (st.st_mode & 07777) != 0700) {
        continue;
      }
      // The lock taken here is held until `dir_fd` goes out of scope, which is after the removal.
      // It must not wait, or one live claim would stall the sweep.
      if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      // A creator has a short gap between mkdtemp and its lock, in which the directory is empty
      // and unlocked. An empty one changed 20 seconds ago is therefore left alone, and one changed
      // 60 seconds ago is removed.
      if (names_in(dir_fd.get()).empty() && now - st.st_mtime < 60) continue;
      remove_contents(dir_fd.get(), 0);
      if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

namespace {

// Reduces a stat result to values that can be compared. The change time is included because a
// program can set the modification time back, but doing so moves the change time. Times become
// whole nanoseconds: 2 s and 5 ns give 2000000005.
FileVersion version_of(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), ns(posix::modified_time(st)),
                     ns(posix::changed_time(st))};
}

}  // namespace

// Describes the file a link leads to. Nothing there gives nullopt, whereas other failures throw,
// so that an unreadable path is not mistaken for an absent one.
std::optional<FileVersion> file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot examine", path, errno);
  }
  return version_of(st);
}

// Describes the entry itself, so a link gives the link's own version. Unlike file_version it does
// not tell absence from other failures.
std::optional<FileVersion> entry_version(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return version_of(st);
}

// An empty file gives an empty string; nullopt means it could not be read in full. A read error
// part way discards what was gathered, so a caller does not get a truncated text. Links and
// non-regular files count as unreadable.
std::optional<std::string> read_whole_file(const fs::path& file) {
  int fd = open_retrying(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  if (own_regular_file(fd) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string sqlite_uri_path(const fs::path& absolute) { return absolute.string(); }

// lstat makes a dangling link count as existing. False covers other failures too, such as a parent
// directory that may not be searched.
bool entry_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path current_executable() { return posix::executable_path(); }

void start_detached_process(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `owned`, so `owned` must not grow or change from here until
  // posix_spawn has returned.
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix::detach_spawned(attr, flags, actions);
  posix_spawnattr_setflags(&attr, flags);
  // The child would otherwise inherit the calling thread's blocked signals and might not react to
  // a request to quit.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec; this process ignores SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attr, &defaults);


  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so `rc` is what gets reported.
  // The program is taken as a path without a PATH search, and the child receives this process's
  // environment.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail("cannot start process", program, rc);
  // Only to collect its exit status when it ends, so that it leaves no
  // zombie behind; the thread never holds the process back.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace zolvane::os

// ---------------------------------------------------------------- open files

namespace zolvane::os {

namespace {

// Has to be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// On false, errno holds the reason and a leading part of the data may already have been written.
bool write_all_to(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool File::is_open() const noexcept { return handle_ >= 0; }

std::error_code File::write_all(std::string_view data) noexcept {
  if (!write_all_to(static_cast<int>(handle_), data)) return last_error();
  return {};
}

// `bytes` is assigned only on success.
std::error_code File::size(std::uintmax_t& bytes) const noexcept {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return last_error();
  bytes = static_cast<std::uintmax_t>(st.st_size);
  return {};
}

// Device and inode together identify a file. Once the path has been renamed away, removed or
// re-created, the two differ and the answer is false, though the handle still works on the old
// file.
bool File::is_at(const fs::path& path) const noexcept {
  struct stat at_path {};
  struct stat open_file {};
  return handle_ >= 0 && ::stat(path.c_str(), &at_path) == 0 && ::fstat(static_cast<int>(handle_), &open_file) == 0 &&
         at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

std::error_code File::close() noexcept {
  if (handle_ < 0) return {};
  // The handle is cleared before the result is known, so a failed close is not repeated: the
  // number may already be free and in use elsewhere. A second call to close does nothing.
  int rc = ::close(static_cast<int>(std::exchange(handle_, kNone)));
  return rc == 0 ? std::error_code() : last_error();
}

bool write_to_stderr(std::string_view text) noexcept { return write_all_to(STDERR_FILENO, text); }

bool stderr_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

// ---------------------------------------------------------------- snapshots

namespace {

[[noreturn]] void copy_failed(SnapshotCopyError::Step step, int error) {
  throw SnapshotCopyError(step, std::error_code(error, std::generic_category()));
}

}  // namespace

namespace posix {

// Copies the range in chunks of up to 1 MiB; 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB. The
// callback runs before each read and can abandon the copy by throwing. Explicit offsets put the
// data at the same position in `out`, which keeps the holes aligned.
void copy_range_by_reading(int in, int out, off_t begin, off_t end, const std::function<void()>& between_chunks) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (off_t at = begin; at < end;) {
    between_chunks();
    ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<off_t>(end - at, buffer.size())), at);
    if (n == 0) return;  // the file ended early: it shrank meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_failed(SnapshotCopyError::Step::Read, errno);
    }
    // pwrite may write less than asked, so the rest of the chunk follows at the matching offset
    // before the next read.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_failed(SnapshotCopyError::Step::Write, errno);
      }
      done += w;
    }
    at += n;
  }
}

}  // namespace posix

namespace {

// Copies the first `length` bytes of `in` into the empty `out`, data only:
// a hole in `in` (found with SEEK_DATA and SEEK_HOLE) stays a hole in
// `out`, so that a sparse file claiming gigabytes costs only its data.
// Where the file system cannot tell holes, all of it counts as data.
void copy_data(int in, int out, off_t length, const std::function<void()>& between_chunks) {
  // Each round finds the next stretch of data and where it ends. With data at 0 to 4 KiB and 96 to
  // 100 KiB of a 100 KiB file, the first round copies 0 to 4, the second jumps to 96 and copies up
  // to 100, and the gap is never written.
  for (off_t at = 0; at < length;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    off_t hole = length;
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole from here on
      data = at;                  // holes not offered: read on
    } else if (data < length) {
      hole = ::lseek(in, data, SEEK_HOLE);
      // Data may run on past `length`, or its end may be unknown; in both cases the copy stops at
      // `length`.
      if (hole < 0 || hole > length) hole = length;
    }
    // The next data lies beyond the part to be copied, so what remains of that part is a hole.
    if (data >= length) break;
    posix::copy_range(in, out, data, hole, between_chunks);
    at = hole;
  }
  // Gives the copy its full size, ending in the holes not written.
  if (::ftruncate(out, length) != 0) copy_failed(SnapshotCopyError::Step::Write, errno);
}

}  // namespace

std::optional<FileVersion> copy_file_for_snapshot(const fs::path& from, const fs::path& to, bool may_vanish,
                                                  const std::function<void()>& between_chunks) {
  return copy_file_for_snapshot(from, to, may_vanish, between_chunks, 0, {});
}

// Checks type and free space, then tries to clone before copying the data. The version returned
// was taken before copying began, so comparing it with a later one shows whether the source
// changed meanwhile. nullopt is returned only for a vanished source with `may_vanish` set. A throw
// after the copy was created leaves it there for the caller to remove.
std::optional<FileVersion> copy_file_for_snapshot(const fs::path& from, const fs::path& to, bool may_vanish,
                                                  const std::function<void()>& between_chunks, std::uint64_t keep_free,
                                                  const CopiedLength& length) {
  using Step = SnapshotCopyError::Step;
  struct stat st {};
  // Looks at the type before opening, because merely opening a device can have effects.
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT && may_vanish) return std::nullopt;
    copy_failed(Step::Open, errno);
  }
  auto refuse_type = [](const struct stat& s) {
    if (S_ISLNK(s.st_mode)) copy_failed(Step::Link, ELOOP);
    if (!S_ISREG(s.st_mode)) copy_failed(Step::NotRegular, S_ISDIR(s.st_mode) ? EISDIR : EINVAL);
  };
  refuse_type(st);
  FileDescriptor in(open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) {
    if (errno == ENOENT && may_vanish) return std::nullopt;
    if (errno == ELOOP) copy_failed(Step::Link, ELOOP);
    copy_failed(Step::Open, errno);
  }
  if (::fstat(in.get(), &st) != 0) copy_failed(Step::Examine, errno);
  // The name may have been given to something else between lstat and the open; from here on the
  // facts come from the file actually opened.
  refuse_type(st);
  FileVersion seen = version_of(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t wanted = size;
  if (length) {
    char head[kCopyHeadBytes];
    ssize_t n;
    while ((n = ::pread(in.get(), head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) copy_failed(Step::Read, errno);
    // `length` sees the start of the file and its full size, and can only shorten the copy. For a
    // size of 8192, an answer of 4096 copies 4096 bytes, while 10000 is cut to 8192.
    wanted = std::min(size, length(std::string_view(head, static_cast<std::size_t>(n)), size));
  }
  // What the copy will occupy: the blocks `from` holds, within what is
  // copied (a clone would take none, but may not be offered).
  const std::uint64_t needed = std::min(static_cast<std::uint64_t>(st.st_blocks) * 512, wanted);
  struct statvfs room {};
  // If the free space cannot be determined, the copy goes ahead and a full disk shows up as a
  // write error.
  if (::statvfs(to.parent_path().c_str(), &room) == 0) {
    const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    // The values are unsigned, so `keep_free` is compared first: with 5 available and 10 to keep,
    // the subtraction would wrap to a huge number and the check would pass.
    if (available < keep_free || available - keep_free < needed) copy_failed(Step::Space, ENOSPC);
  }
  bool cloned = posix::clone_to_new_file(in.get(), to);
  // A successful clone has already created the file, so it is merely opened; otherwise O_EXCL
  // refuses to write into something that is already there.
  FileDescriptor out(cloned ? open_retrying(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)
                            : open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) copy_failed(Step::Create, errno);
  if (cloned || clone_file_contents(in.get(), out.get())) {
    // A clone takes over the whole file, so a shorter copy has to be cut back afterwards.
    if (wanted < size && ::ftruncate(out.get(), static_cast<off_t>(wanted)) != 0) copy_failed(Step::Write, errno);
  } else {
    copy_data(in.get(), out.get(), static_cast<off_t>(wanted), between_chunks);
  }
  // Set-id and sticky bits are dropped and owner read is added, so 0200 becomes 0600 and the copy
  // can be read back. `out` is already open, so losing write permission does no harm here.
  if (::fchmod(out.get(), (st.st_mode & 0777) | S_IRUSR) != 0) copy_failed(Step::SetMode, errno);
  const struct timespec times[2] = {posix::access_time(st), posix::modified_time(st)};
  // Comes after all writing, which would move the modification time again.
  if (::futimens(out.get(), times) != 0) copy_failed(Step::SetTimes, errno);
  if (::close(out.release()) != 0) copy_failed(Step::Close, errno);
  return seen;
}

// ---------------------------------------------------------------- signals

void handle_quit_signals(SignalHandler handler) noexcept {
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    // A signal that was ignored at the start stays ignored: a shell without job control starts
    // background commands with SIGINT ignored, and installing a handler would undo that.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Each signal is blocked while the handler runs for the other, so the handler is not
    // interrupted by itself.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void default_quit_signals() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

struct QuitSignalScope::Saved {
  struct sigaction previous[2] {};
};

namespace {
// The order and number match Saved::previous, which is indexed in step with this list; adding a
// signal means enlarging that array.
constexpr int kQuitSignals[] = {SIGINT, SIGTERM};
}

// Installs the handler even for a signal that was ignored, unlike handle_quit_signals, and keeps
// the previous actions for the destructor. Nested scopes must end in reverse order, or an older
// action would be put back too early.
QuitSignalScope::QuitSignalScope(SignalHandler handler) : saved_(std::make_unique<Saved>()) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signo : kQuitSignals) sigaddset(&action.sa_mask, signo);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    ::sigaction(kQuitSignals[i], &action, &saved_->previous[i]);
  }
}

QuitSignalScope::~QuitSignalScope() {
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    ::sigaction(kQuitSignals[i], &saved_->previous[i], nullptr);
  }
}

// _exit runs no atexit handlers or static destructors and does not flush stdio buffers, so output
// that matters must be written before.
void exit_now(int status) noexcept { ::_exit(status); }

// Ends the process by the signal itself, so that a waiting parent sees a death by signal and not
// an ordinary exit. The signal is unblocked because it is normally blocked inside its own handler.
// The fallback for SIGTERM, 15, is status 143.
void end_by_signal(int signal_number) noexcept {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // only if the signal could not end the process
}

// A write to a closed pipe or socket then fails with EPIPE, which the caller can handle, instead
// of ending the process.
void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

void attach_parent_console() noexcept {}

void watch_session_end() noexcept {}

// Both ends non-blocking: the handler must never block, and a waiter polls
// before it reads.
struct SignalChannel::State {
  int read_end = -1;
  int write_end = -1;
};

// Both descriptors are marked close-on-exec, so programs started later do not keep the pipe open.
SignalChannel::SignalChannel() : state_(std::make_unique<State>()) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  state_->read_end = fds[0];
  state_->write_end = fds[1];
}

SignalChannel::~SignalChannel() {
  ::close(state_->read_end);
  ::close(state_->write_end);
}

// Meant to be callable from a signal handler: it uses only write, which is async-signal-safe, and
// restores errno for the code that was interrupted. When the pipe is full the byte is dropped, but
// the bytes already waiting still wake the reader.
void SignalChannel::post(unsigned char byte) noexcept {
  int saved_errno = errno;
  while (::write(state_->write_end, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

SignalChannel::Wait SignalChannel::wait_posted(std::chrono::milliseconds timeout) noexcept {
  pollfd fd{state_->read_end, POLLIN, 0};
  // poll takes an int and treats a negative timeout as endless. The clamp turns -5 into 0 and an
  // oversized value into INT_MAX.
  int rc = ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
  if (rc > 0) return Wait::Posted;
  if (rc == 0) return Wait::TimedOut;
  // A wait cut short by a signal is reported as a timeout, possibly early, so callers that need
  // the full time must check the clock themselves.
  return errno == EINTR ? Wait::TimedOut : Wait::Failed;
}

// Waits as long as it takes for one byte. It reads first and polls only when the pipe is empty,
// then reads again, since another reader may have taken the byte after the poll.
std::optional<unsigned char> SignalChannel::receive() noexcept {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(state_->read_end, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fd{state_->read_end, POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

// Discards what is waiting, up to 64 bytes at a time. It ends because the read end is
// non-blocking: the empty pipe makes read return -1.
void SignalChannel::drain() noexcept {
  char buf[64];
  while (::read(state_->read_end, buf, sizeof buf) > 0) {
  }
}

// ---------------------------------------------------------------- processes

std::vector<std::string> program_arguments(int argc, char** argv) {
  // Leaves out the program name. An argc of 0 is legal, and skipping an element then would put the
  // start of the range past its end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

long long current_process_id() noexcept { return static_cast<long long>(::getpid()); }

// A variable set to nothing gives an empty string; nullopt means it is not set at all.
std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void unset_environment_variable(const char* name) noexcept { ::unsetenv(name); }

// Asks the account database by real user id and does not consult HOME, which the environment can
// change. An account without an entry gives an empty path.
fs::path account_home_directory() {
  // getpwuid_r would be the thread-safe form; the home is looked up rarely
  // and never concurrently with another passwd lookup in this program.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::tm local_time(std::time_t t) noexcept {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

// noinline guarantees this function a frame of its own, which the 1 in `skipped` counts. With
// `skip` 2 and 10 frames captured, 3 are dropped and 7 lines returned. Frames beyond the innermost
// 64 are not recorded.
__attribute__((noinline)) std::vector<std::string> stack_trace(int skip) {
  constexpr int max_frames = 64;
  void* frames[max_frames];
  int count = ::backtrace(frames, max_frames);
  std::vector<std::string> lines;
  const int skipped = 1 + skip;  // this function and the callers asked
  if (count <= skipped) return lines;
  char** symbols = ::backtrace_symbols(frames + skipped, count - skipped);
  if (symbols == nullptr) return lines;
  // backtrace_symbols returns one allocated block holding both the pointers and the texts, so a
  // single free releases it, also when copying a line throws.
  try {
    for (int i = 0; i < count - skipped; ++i) lines.emplace_back(symbols[i]);
  } catch (...) {
    std::free(symbols);
    throw;
  }
  std::free(symbols);
  return lines;
}

// ---------------------------------------------------------------- modules

void* load_module_symbol(const fs::path& file, const char* symbol, std::string& failure) {
  // Never closed: GUI toolkits cannot be unloaded safely.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    failure = why ? why : file.string();
    return nullptr;
  }
  // `failure` is written only when null is returned. The module stays loaded even if the symbol is
  // missing.
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) failure = file.string() + " has no " + symbol;
  return address;
}

fs::path write_private_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                 std::string_view data) {
  // mkstemps needs the suffix length to find the X characters: prefix a- and suffix .js give
  // a-XXXXXX.js with length 3. It creates a new file with mode 0600 and writes the chosen name
  // into `pattern`; the caller has to delete the file in the end.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create the file", pattern, errno);
  FileDescriptor file(fd);
  if (!write_all_to(file.get(), data)) {
    // Kept because unlink may change errno; the partly written file is removed, since the caller
    // does not learn its name as a result.
    int error = errno;
    ::unlink(pattern.c_str());
    fail("cannot write the file", pattern, error);
  }
  return pattern;
}

}  // namespace zolvane::os
