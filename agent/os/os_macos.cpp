// The OS layer's macOS parts (os_posix.h), beside os_posix.cpp.
#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/clonefile.h>
#include <unistd.h>
#include <xlocale.h>

#include <cerrno>
#include <exception>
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
  // fsync on macOS only reaches the drive's cache.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

struct timespec access_time(const struct stat& st) { return st.st_atimespec; }
struct timespec modified_time(const struct stat& st) { return st.st_mtimespec; }
struct timespec changed_time(const struct stat& st) { return st.st_ctimespec; }

bool clone_to_new_file(int in, const fs::path& to) {
  // APFS clones only into a file it creates itself. The clone keeps the
  // source's owner bits; the caller sets mode and times afterwards.
  return ::fclonefileat(in, AT_FDCWD, to.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) == 0;
}

// APFS clones first (clone_to_new_file); what is left, a copy between two
// volumes, goes through a buffer.
void copy_range(int in, int out, off_t begin, off_t end, const std::function<void()>& between_chunks) {
  copy_range_by_reading(in, out, begin, end, between_chunks);
}

fs::path executable_path() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw fs::filesystem_error("cannot find the executable", fs::path(),
                               std::make_error_code(std::errc::filename_too_long));
  }
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(buffer, ec);
  return ec ? fs::path(buffer) : resolved;
}

void detach_spawned(posix_spawnattr_t&, short& flags, posix_spawn_file_actions_t& actions) {
  // Its own session, and no descriptor but the standard streams: every
  // other one is closed at exec.
  flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::posix_spawn_file_actions_addinherit_np(&actions, fd);
}

}  // namespace posix

// Clones go through clone_to_new_file: macOS cannot clone into an open file.
bool clone_file_contents(intptr_t, intptr_t) noexcept { return false; }

void set_current_thread_name(const char* name) noexcept { ::pthread_setname_np(name); }

double strtod_c_locale(const char* text, const char** end) noexcept {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char* stop = nullptr;
  double value = ::strtod_l(text, &stop, c_locale);
  *end = stop;
  return value;
}

std::array<unsigned char, 32> sha256(std::string_view first, std::string_view second) noexcept {
  static_assert(CC_SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> out{};
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  // CC_LONG is 32 bits: long inputs go in pieces.
  for (std::string_view part : {first, second}) {
    while (!part.empty()) {
      CC_LONG n = part.size() > (1u << 30) ? (1u << 30) : static_cast<CC_LONG>(part.size());
      CC_SHA256_Update(&ctx, part.data(), n);
      part.remove_prefix(n);
    }
  }
  CC_SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace zolvane::os

// ---------------------------------------------------------------- the opener

namespace zolvane::os {

void open_in_default_browser(const std::string& address) {
  try {
    start_detached_process("/usr/bin/open", {address});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot open the default browser: ") + e.what());
  }
}

}  // namespace zolvane::os

namespace zolvane {

Platform running_platform() { return Platform::MacOS; }

}  // namespace zolvane
