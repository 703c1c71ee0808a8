// The operating-system primitives that must hold up against crashes and
// other processes: private directories, durable file replacement and
// inter-process locks. One implementation per platform family
// (os_posix.cpp here; os_windows.cpp for the Windows build).
// Failures are thrown as std::filesystem::filesystem_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvane::os {

// Creates `dir` and its missing parents. The directories this call creates
// are readable by their owner only (POSIX mode 0700); existing ones are left
// as they are. An existing directory is no error.
void create_private_directories(const std::filesystem::path& dir);

// Tightens `dir` to its owner only (POSIX mode 0700) when it is a directory
// that the calling user owns and no symbolic link stands at its last
// component; anything else is left as it is. For the agent's own
// directories, which an older version or another program may have made
// wider. Throws when the mode of such a directory cannot be changed. On
// Windows it does nothing: the per-user location's access list applies.
void restrict_own_directory(const std::filesystem::path& dir);

// What open_private_file opens a file for.
enum class PrivateFile {
  Append,   // writing, every write at the end
  Replace,  // writing, the file emptied first
  Lock,     // reading and writing in place (a lock file)
};

// Opens `file` for `purpose`, creating it readable and writable by its owner
// only (POSIX mode 0600) when missing. A symbolic link at `file` itself is
// never followed: it is refused with a filesystem_error whose code is ELOOP
// (ERROR_CANT_ACCESS_FILE on Windows), so that nobody who can plant a link
// in a directory makes the agent write through it. Other failures throw as
// well. Gives a descriptor (a HANDLE on Windows) that child processes do not
// inherit; the caller closes it.
intptr_t open_private_file(const std::filesystem::path& file, PrivateFile purpose);

// Replaces the content of `target` with `data` so that, whatever moment the
// process or the machine stops at, `target` holds either its old content or
// the new one in full: writes `tmp` (created or truncated; owner read/write
// on POSIX), flushes it to stable storage, renames it over `target` in one
// step, then flushes the directory. On failure `target` is unchanged; `tmp`
// may remain. The one exception is a failure to flush the directory, which is
// reported although `target` already holds the new content.
void replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                          std::string_view data);

// An exclusive advisory lock between processes, on `lock_file` (created if
// missing, owner read/write). Blocks until the lock is granted; released by
// the destructor or by the death of the process. Not re-entrant and not a
// lock between threads: callers serialise their threads first.
class InterProcessLock {
 public:
  explicit InterProcessLock(const std::filesystem::path& lock_file);
  // Instead of blocking in the kernel, calls `while_held_elsewhere` each time
  // the lock is found taken, then tries again; whatever it throws (an
  // interrupt, say) abandons the attempt. For waits that may be long.
  InterProcessLock(const std::filesystem::path& lock_file, const std::function<void()>& while_held_elsewhere);
  // Takes the lock if it is free and gives it; gives nullptr at once when
  // another holder has it (another process, or another InterProcessLock on
  // the same file in this one).
  static std::unique_ptr<InterProcessLock> try_acquire(const std::filesystem::path& lock_file);
  ~InterProcessLock();
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;

 private:
  explicit InterProcessLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// A new directory in `parent` named `prefix` plus six random characters,
// accessible to its owner only, claimed by this process for as long as the
// object lives: remove_unclaimed_directories leaves it alone meanwhile. The
// claim ends with the object or with the process, however the process ends;
// the directory itself stays until someone removes it. Throws when the
// directory cannot be created or claimed (it is then removed again).
class ClaimedDirectory {
 public:
  ClaimedDirectory(const std::filesystem::path& parent, std::string_view prefix);
  ~ClaimedDirectory();
  ClaimedDirectory(const ClaimedDirectory&) = delete;
  ClaimedDirectory& operator=(const ClaimedDirectory&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  intptr_t handle_;
};

// Removes, with everything in them, the directories directly in `parent`
// that ClaimedDirectory made with `prefix` and that no process claims any
// more: named `prefix` plus six characters, real directories (never a link
// of that name), owned by the current user and accessible to their owner
// only. An empty one is kept while it is younger than a minute, since its
// maker may not have claimed it yet. Links inside are removed, never
// followed; nothing outside those directories is touched. Errors are
// ignored: what cannot be removed stays. Returns how many were removed.
std::size_t remove_unclaimed_directories(const std::filesystem::path& parent, std::string_view prefix) noexcept;
// What the file system tells of a file that changes whenever the file is
// written: its identity (device and file number), its size, and its
// modification and change times in nanoseconds since 1970 (the change time,
// POSIX ctime, moves with every write and every change of the other stamps,
// and no program can set it back). Two equal versions of one path mean that
// nothing wrote the file in between, as far as the file system's clock can
// tell: writes closer together than its time granularity show only when they
// change the size.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the file `path` names, following symbolic links; nothing
// when no file is there (the path or a directory on it missing). Throws for
// anything else that keeps the file from being examined.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// Makes the open, empty file `to` a clone of the whole open file `from`:
// both then share their storage until one is written, so nothing is copied
// (Linux FICLONE on Btrfs, XFS and the like). Handles are POSIX descriptors
// (Windows: HANDLEs). Returns false wherever cloning is not offered (other
// file systems, files on two devices) or fails; the caller then copies the
// bytes from offset 0, into `to` emptied again. Never throws.
[[nodiscard]] bool clone_file_contents(intptr_t from, intptr_t to) noexcept;

// The full path of the running program's executable file.
std::filesystem::path current_executable();

// Starts `program` with `args` (not counting the program itself) as a process
// of its own, with this process's environment and working directory, and
// returns without waiting for it or watching it; it outlives this process.
// Inherits no handle of this process but the standard streams. Throws when
// the process cannot be started.
void start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zolvane::os
