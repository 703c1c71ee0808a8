// What differs between the POSIX systems under os_posix.cpp: one definition
// of each in os_linux.cpp and in os_macos.cpp. Internal to the OS layer.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace zolvane::os::posix {

// Flushes the open file `fd` to stable storage (macOS: F_FULLFSYNC, since its
// fsync only reaches the drive's cache). 0 or -1 with errno, as fsync.
int flush_to_storage(int fd);

// The times of a stat result: last access, last modification, last change.
struct timespec access_time(const struct stat& st);
struct timespec modified_time(const struct stat& st);
struct timespec changed_time(const struct stat& st);

// Makes the new file `to` (nothing there yet) a clone of the open regular
// file `in`, sharing its storage, owner read/write. True when `to` has been
// made so; false when the file system offers no such clone (nothing made).
// Linux clones into an open file instead (clone_file_contents), so it never
// makes one here.
bool clone_to_new_file(int in, const std::filesystem::path& to);

// Copies bytes [begin, end) of `in` to the same offsets of `out` by the
// fastest means after a clone: Linux copy_file_range, falling back to reads
// and writes where the two files do not allow it; macOS reads and writes.
// Calls `between_chunks` before each chunk. Throws SnapshotCopyError (Copy,
// Read or Write) or what `between_chunks` throws.
void copy_range(int in, int out, off_t begin, off_t end, const std::function<void()>& between_chunks);

// Reads and writes [begin, end) in 1 MiB chunks, at the same offsets.
void copy_range_by_reading(int in, int out, off_t begin, off_t end, const std::function<void()>& between_chunks);

// The running program's executable file: /proc/self/exe on Linux,
// _NSGetExecutablePath on macOS (links resolved).
std::filesystem::path executable_path();

// Adds to a spawn what keeps the child from inheriting this process's
// descriptors and terminal session: glibc's closefrom action, macOS's
// close-on-exec default, a session of its own where offered.
void detach_spawned(posix_spawnattr_t& attr, short& flags, posix_spawn_file_actions_t& actions);

}  // namespace zolvane::os::posix
