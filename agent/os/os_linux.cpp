// The OS layer's Linux parts (os_posix.h), beside os_posix.cpp.
#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "os/local_server.h"
#include "os/os.h"
#include "os/os_posix.h"
#include "os/platform.h"

namespace zolvane::os {

namespace fs = std::filesystem;

namespace posix {

int flush_to_storage(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

struct timespec access_time(const struct stat& st) { return st.st_atim; }
struct timespec modified_time(const struct stat& st) { return st.st_mtim; }
struct timespec changed_time(const struct stat& st) { return st.st_ctim; }

bool clone_to_new_file(int, const fs::path&) { return false; }

void copy_range(int in, int out, off_t begin, off_t end, const std::function<void()>& between_chunks) {
  constexpr off_t kChunk = off_t{8} << 20;
  off_t in_at = begin, out_at = begin;
  while (in_at < end) {
    between_chunks();
    ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(std::min(kChunk, end - in_at)), 0);
    if (n > 0) continue;
    if (n == 0) return;  // the file ended early: it shrank meanwhile
    if (errno == EINTR) continue;
    // Not offered between these two files (older kernel, other file
    // systems, special files): copy through a buffer from where it stopped.
    if (errno != ENOSYS && errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL) {
      throw SnapshotCopyError(SnapshotCopyError::Step::Copy, std::error_code(errno, std::generic_category()));
    }
    break;
  }
  copy_range_by_reading(in, out, in_at, end, between_chunks);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw fs::filesystem_error("cannot find the executable", "/proc/self/exe", ec);
  return exe;
}

void detach_spawned(posix_spawnattr_t&, short& flags, posix_spawn_file_actions_t& actions) {
  // Its own session: a Ctrl+C or hang-up meant for this process's terminal
  // does not reach it.
  flags |= POSIX_SPAWN_SETSID;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  (void)actions;
#endif
}

}  // namespace posix

bool clone_file_contents(intptr_t from, intptr_t to) noexcept {
  if (::ioctl(static_cast<int>(to), FICLONE, static_cast<int>(from)) == 0) return true;
  // Whatever the reason (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY, ...), the byte
  // copy that follows reports the errors that matter; only `to` must be as
  // it was. Should even that fail, the byte copy, which starts at offset 0,
  // overwrites whatever a partial clone left.
  (void)::ftruncate(static_cast<int>(to), 0);
  return false;
}

void set_current_thread_name(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

double strtod_c_locale(const char* text, const char** end) noexcept {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* stop = nullptr;
  double value = ::strtod_l(text, &stop, c_locale);
  *end = stop;
  return value;
}

namespace {

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view first, std::string_view second) noexcept {
  thread_local DigestContext holder;
  std::array<unsigned char, 32> out{};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = holder.ctx;
  const EVP_MD* md = sha256_md();
  bool ok = ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
            EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1 &&
            len == out.size();
  if (!ok) {
    // Only reachable when the crypto library cannot provide SHA-256 in the
    // reusable context; the one-shot call then has its own chance.
    try {
      std::string joined;
      joined.reserve(first.size() + second.size());
      joined.append(first).append(second);
      len = 0;
      ok = EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len == out.size();
    } catch (...) {
      ok = false;
    }
  }
  if (ok) std::memcpy(out.data(), digest, out.size());
  return out;
}

}  // namespace zolvane::os

// ---------------------------------------------------------------- the opener

namespace zolvane::os {

// xdg-open picks the desktop's own handler (GIO, KDE's, the BROWSER list)
// without this process loading any of them.
void open_in_default_browser(const std::string& address) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) {
      start_detached_process(candidate, {address});
      return;
    }
  }
  throw std::runtime_error("cannot open the default browser: xdg-open is not on PATH");
}

}  // namespace zolvane::os

namespace zolvane {

Platform running_platform() { return Platform::Other; }

}  // namespace zolvane
