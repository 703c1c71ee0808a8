#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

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
  int fd = open_retrying(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open lock file", lock_file, errno);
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
  int fd = open_retrying(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open lock file", lock_file, errno);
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
