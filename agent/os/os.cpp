// The part of the OS layer that is the same on every platform: the order of
// a durable replacement, over the file operations of the platform's file.
#include <mutex>
#include <utility>

#include "os/os.h"

namespace zolvane::os {

namespace fs = std::filesystem;

namespace {

std::mutex& ops_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

DurableWriteOps& installed_ops() {
  static auto* ops = new DurableWriteOps(real_durable_write_ops());
  return *ops;
}

}  // namespace

DurableWriteOps install_durable_write_ops(DurableWriteOps ops) {
  std::lock_guard lock(ops_mutex());
  return std::exchange(installed_ops(), std::move(ops));
}

void replace_file_durably(const fs::path& target, const fs::path& tmp, std::string_view data) {
  DurableWriteOps ops;
  {
    std::lock_guard lock(ops_mutex());
    ops = installed_ops();
  }
  intptr_t file = ops.create_empty(tmp);
  try {
    ops.write(file, tmp, data);
    ops.flush(file, tmp);
  } catch (...) {
    try {
      ops.close(file, tmp);
    } catch (...) {
    }
    throw;
  }
  ops.close(file, tmp);
  ops.rename(tmp, target);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  ops.flush_directory(dir);
}

// The handle's ownership moves; only opening and closing differ by platform.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

File::~File() { (void)close(); }

}  // namespace zolvane::os
