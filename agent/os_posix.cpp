#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

#include "os.h"

namespace zolvane::os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& path1, const fs::path& path2, int error) {
  throw fs::filesystem_error(what, path1, path2, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error the destructor would swallow.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int flush_to_storage(int fd) {
#ifdef __APPLE__
  // fsync on macOS only reaches the drive's cache.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True when `path` names a directory; throws when it names something else or
// cannot be examined; false when nothing is there.
bool existing_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    fail("cannot create directory", path, ENOTDIR);
  }
  if (errno == ENOENT) return false;
  fail("cannot create directory", path, errno);
}

}  // namespace

void create_private_directories(const fs::path& dir) {
  fs::path p = dir.has_filename() ? dir : dir.parent_path();
  std::vector<fs::path> missing;
  while (!p.empty() && !existing_directory(p)) {
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may have taken owner bits away.
      if (::chmod(it->c_str(), 0700) != 0) fail("cannot set permissions of directory", *it, errno);
    } else if (errno != EEXIST || !existing_directory(*it)) {
      fail("cannot create directory", *it, errno);
    }
  }
}

void restrict_own_directory(const fs::path& dir) {
  FileDescriptor directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Missing, a link or not a directory: not one of ours to change.
  if (directory.get() < 0) return;
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0) fail("cannot examine directory", dir, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return;
  if (::fchmod(directory.get(), 0700) != 0) fail("cannot set permissions of directory", dir, errno);
}

intptr_t open_private_file(const fs::path& file, PrivateFile purpose) {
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
  int fd = open_retrying(file.c_str(), flags, 0600);
  if (fd >= 0) return fd;
  int error = errno;
  struct stat st {};
  // ELOOP also stands for too many links on the way to `file`.
  if (error == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fail("refusing to open a file through a symbolic link", file, ELOOP);
  }
  fail("cannot open file", file, error);
}

void replace_file_durably(const fs::path& target, const fs::path& tmp, std::string_view data) {
  FileDescriptor file(open_retrying(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) fail("cannot open temporary file", tmp, errno);
  // An earlier tmp may have been left with wider permissions.
  if (::fchmod(file.get(), 0600) != 0) fail("cannot set permissions of temporary file", tmp, errno);
  while (!data.empty()) {
    ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file", tmp, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush_to_storage(file.get()) != 0) fail("cannot flush temporary file", tmp, errno);
  if (file.close() != 0) fail("cannot close temporary file", tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace file", tmp, target, errno);

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  FileDescriptor directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) fail("cannot open directory to flush it", dir, errno);
  // Some file systems cannot flush a directory; their renames are as durable
  // as they get.
  if (flush_to_storage(directory.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    fail("cannot flush directory", dir, errno);
  }
}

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
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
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
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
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
      if (::fstat(dir_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
          (st.st_mode & 07777) != 0700) {
        continue;
      }
      if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (names_in(dir_fd.get()).empty() && now - st.st_mtim.tv_sec < 60) continue;
      remove_contents(dir_fd.get(), 0);
      if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

std::optional<FileVersion> file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot examine", path, errno);
  }
#ifdef __APPLE__
  const struct timespec modified = st.st_mtimespec, changed = st.st_ctimespec;
#else
  const struct timespec modified = st.st_mtim, changed = st.st_ctim;
#endif
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), ns(modified), ns(changed)};
}

bool clone_file_contents(intptr_t from, intptr_t to) noexcept {
#ifdef FICLONE
  if (::ioctl(static_cast<int>(to), FICLONE, static_cast<int>(from)) == 0) return true;
  // Whatever the reason (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY, ...), the byte
  // copy that follows reports the errors that matter; only `to` must be as
  // it was. Should even that fail, the byte copy, which starts at offset 0,
  // overwrites whatever a partial clone left.
  if (::ftruncate(static_cast<int>(to), 0) != 0) return false;
#else
  // macOS clones only into a file it creates itself (clonefile,
  // fclonefileat), never into one already open; elsewhere there is no call.
  (void)from;
  (void)to;
#endif
  return false;
}

fs::path current_executable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) fail("cannot find the executable", fs::path(), ENAMETOOLONG);
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(buffer, ec);
  return ec ? fs::path(buffer) : resolved;
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot find the executable", "/proc/self/exe", ec.value());
  return exe;
#endif
}

void start_detached_process(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  // Its own session: a Ctrl+C or hang-up meant for this process's terminal
  // does not reach it.
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec; this process ignores SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  pid_t pid = 0;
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
