// Every call of the agent's core into the operating system: private
// directories, durable file replacement, inter-process locks, snapshot
// copies, file identity, the append-only log file, signals, threads,
// processes, loaded modules, the executable's own path and the few C library
// calls whose behaviour differs between platforms. Nothing else in the core
// includes an operating system's header.
//
// One implementation per platform, chosen in agent/CMakeLists.txt:
// os_posix.cpp (Linux and macOS) with os_linux.cpp or os_macos.cpp for what
// differs between the two, and os_windows.cpp. Paths cross this layer as
// std::filesystem::path (UTF-16 on Windows), never as narrow text. Failures
// are thrown as std::filesystem::filesystem_error unless a call says
// otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
// in a directory makes the agent write through it. Nor does opening block:
// anything but a regular file there (a FIFO, a device, a socket; on Windows
// anything but a file on disk) is refused with a filesystem_error, except
// that a file to append to (a log) may also be a character device such as
// /dev/null. Other failures throw as well. Gives a descriptor (a HANDLE on Windows) that child processes do not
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

// The file operations replace_file_durably is made of, in the order it calls
// them: create_empty (tmp, created or truncated, owner read/write; gives a
// handle), write (all of the data), flush (the file's data to stable
// storage), close, rename (tmp over target in one step) and flush_directory
// (the rename to stable storage; nothing on Windows, where the rename is
// written through). Each throws filesystem_error on failure. A test can wrap
// them to see what a power cut would leave (see install_durable_write_ops).
struct DurableWriteOps {
  std::function<intptr_t(const std::filesystem::path& tmp)> create_empty;
  std::function<void(intptr_t file, const std::filesystem::path& tmp, std::string_view data)> write;
  std::function<void(intptr_t file, const std::filesystem::path& tmp)> flush;
  std::function<void(intptr_t file, const std::filesystem::path& tmp)> close;
  std::function<void(const std::filesystem::path& tmp, const std::filesystem::path& target)> rename;
  std::function<void(const std::filesystem::path& dir)> flush_directory;
};

// The platform's own operations.
DurableWriteOps real_durable_write_ops();

// Makes replace_file_durably use `ops` from now on, in every thread, and
// gives back the operations it replaces. For tests: the wrapper usually
// forwards to real_durable_write_ops() and notes or fails some calls.
DurableWriteOps install_durable_write_ops(DurableWriteOps ops);

// The whole content of the regular file `file`, read through a handle that
// never stands in the way of a replace_file_durably of the same file by
// another process (on Windows it shares reading, writing and deletion);
// nothing when the file cannot be opened or read. A symbolic link at `file`
// is not followed and anything but a regular file is not read (opened
// without blocking, then examined): each gives nothing, as a damaged file
// would, so that a FIFO or a link to a device can neither hang nor flood
// the reader.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// The absolute path `absolute` as the path of a SQLite URI file name, before
// any %-escaping: "/home/a/History" on POSIX, "/C:/Users/a/History" on
// Windows (forward slashes, the drive after a slash), so that "file://"
// followed by it names the file with an empty authority.
std::string sqlite_uri_path(const std::filesystem::path& absolute);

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

// ---------------------------------------------------------------- open files

// An open file: a POSIX descriptor or a Windows HANDLE, closed with the
// object. Move-only.
class File {
 public:
  File() noexcept = default;
  explicit File(intptr_t handle) noexcept : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept;
  intptr_t get() const noexcept { return handle_; }

  // Writes all of `data` at the file's position (at its end for a file opened
  // to append) in as few system calls as the platform allows: one for a
  // regular file, barring a full disk, so that processes appending to one
  // file never interleave within a write. Retries interrupted calls.
  [[nodiscard]] std::error_code write_all(std::string_view data) noexcept;
  // The file's size now.
  [[nodiscard]] std::error_code size(std::uintmax_t& bytes) const noexcept;
  // Whether `path` names this very file (same device and file number) at
  // this moment: false when it names another file or nothing.
  bool is_at(const std::filesystem::path& path) const noexcept;
  // Closes now, reporting the error the destructor would swallow.
  [[nodiscard]] std::error_code close() noexcept;

 private:
  intptr_t handle_ = kNone;
  static constexpr intptr_t kNone = -1;
};

// Writes all of `text` to standard error, unbuffered. False when it cannot.
bool write_to_stderr(std::string_view text) noexcept;

// Whether standard error is a terminal.
bool stderr_is_terminal() noexcept;

// ---------------------------------------------------------------- snapshots

// Copies the regular file `from` to the new file `to` (which must not exist;
// created owner read/write) with its permission bits plus owner read and its
// access and modification times, never following a symbolic link at `from`
// and never opening anything but a regular file there (no FIFO or device;
// opened without blocking in case one was swapped in), and never taking a
// lock or a sharing mode that would get in the way of the program that has
// `from` open. The contents go by the fastest means the platform offers:
// Linux a clone (FICLONE), else copy_file_range, else reads and writes;
// macOS a clone (fclonefileat), else fcopyfile; Windows reads and writes on a
// handle that shares reading, writing and deletion. `between_chunks` is
// called before every chunk (at most 8 MiB) and may throw to abandon the copy
// (`to` may then remain, partly written).
//
// Gives the version of `from` as opened. Gives nothing when `may_vanish` and
// `from` is missing at the start. A failure throws SnapshotCopyError naming
// the step that failed.
struct SnapshotCopyError : std::system_error {
  enum class Step {
    Open,           // `from` cannot be examined or opened
    Link,           // `from` is a symbolic link (code ELOOP)
    NotRegular,     // `from` is a directory (EISDIR) or something else (EINVAL)
    Examine,        // the opened `from` cannot be examined
    Create,         // `to` cannot be created
    Copy,           // the fast copy failed for a reason that a slower one would not mend
    Read,           // reading `from` failed
    Write,          // writing `to` failed
    SetMode,        // the permission bits cannot be set on `to`
    SetTimes,       // the times cannot be set on `to`
    Close,          // closing `to` failed (its data may be lost)
    Space,          // the copy would not leave the free space asked for (ENOSPC)
  };
  SnapshotCopyError(Step step, std::error_code code) : std::system_error(code), step(step) {}
  Step step;
};
std::optional<FileVersion> copy_file_for_snapshot(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  bool may_vanish, const std::function<void()>& between_chunks);

// How many bytes of `from` a copy takes, given the first bytes of the file
// as opened (up to kCopyHeadBytes; fewer for a shorter file) and its size;
// more than the size counts as all of it.
using CopiedLength = std::function<std::uint64_t(std::string_view head, std::uint64_t size)>;
inline constexpr std::size_t kCopyHeadBytes = 100;

// The same copy under two bounds. Only the first `length` bytes of `from`
// are copied (all when `length` is empty). And the copy is refused before
// anything is written, with Step::Space (ENOSPC), when what it would take
// would leave less than `keep_free` bytes free where `to` is made. Holes in
// `from` take nothing: they stay holes in the copy (POSIX SEEK_DATA and
// SEEK_HOLE; a clone shares them anyway), as does the end of the file past
// the data.
std::optional<FileVersion> copy_file_for_snapshot(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  bool may_vanish, const std::function<void()>& between_chunks,
                                                  std::uint64_t keep_free, const CopiedLength& length);

// The version of `path` itself, not following a symbolic link there; nothing
// when nothing is there. Never throws: whatever keeps the entry from being
// examined gives nothing too.
std::optional<FileVersion> entry_version(const std::filesystem::path& path) noexcept;

// Whether something (a file, a directory, a link, anything) is at `path`,
// a link itself counted and not followed.
bool entry_exists(const std::filesystem::path& path) noexcept;

// ---------------------------------------------------------------- signals

// SIGINT and SIGTERM (the <csignal> numbers) are the signals the agent takes
// over. On Windows they come from the console's control handler, on a thread
// of their own: Ctrl+C as SIGINT; Ctrl+Break, closing the console window,
// logging off and shutting down as SIGTERM.
using SignalHandler = void (*)(int signal_number);

// Handles SIGINT and SIGTERM with `handler`, which runs with both signals
// blocked; system calls it interrupts are resumed. A signal that is ignored
// now stays ignored (a process started in the background by a shell keeps
// ignoring SIGINT).
void handle_quit_signals(SignalHandler handler) noexcept;

// Gives SIGINT and SIGTERM back to their default handling.
void default_quit_signals() noexcept;

// Handles SIGINT and SIGTERM with `handler` (as handle_quit_signals, but
// also where they are ignored) for the object's life, then puts back the
// handling found before.
class QuitSignalScope {
 public:
  explicit QuitSignalScope(SignalHandler handler);
  ~QuitSignalScope();
  QuitSignalScope(const QuitSignalScope&) = delete;
  QuitSignalScope& operator=(const QuitSignalScope&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Ends the process at once with `status`, running nothing (no destructor,
// no exit handler, no flush). Safe in a signal handler.
[[noreturn]] void exit_now(int status) noexcept;

// Ends the process by `signal_number`'s default action (unblocked first), so
// that whoever waits for it sees that death; where that action does not end
// it, and on Windows, which has no death by signal, exits with 128 plus the
// signal number.
[[noreturn]] void end_by_signal(int signal_number) noexcept;

// Makes writing to a pipe or socket whose reader is gone an error of the
// write rather than a signal that ends the process (POSIX SIGPIPE);
// nothing where there is no such signal.
void ignore_broken_pipes() noexcept;

// Windows builds the agent as a GUI program (no console window at log-in):
// started from a console, it has no standard output or error unless they
// were redirected. This gives each one that is missing the console of the
// process that started it, when there is one, so that --status, --help and
// the failure reports reach the console. Elsewhere it does nothing.
void attach_parent_console() noexcept;

// Windows: from now on, log-off and shut-down (WM_QUERYENDSESSION and
// WM_ENDSESSION) and a polite stop (WM_CLOSE, as taskkill without /F sends
// it) reach the quit-signal handler as SIGTERM, through a hidden top-level
// window on a thread of its own. For the full agent, which runs until the
// session ends; the short modes make no window. Elsewhere it does nothing.
void watch_session_end() noexcept;

// Carries bytes from a signal handler to a thread: the self-pipe of POSIX, a
// semaphore and a small ring on Windows. Move-free; throws std::system_error
// when it cannot be made.
class SignalChannel {
 public:
  SignalChannel();
  ~SignalChannel();
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  // Never blocks and is safe in a signal handler; a byte that finds the
  // channel full is dropped (the waiting side is awake by then).
  void post(unsigned char byte) noexcept;
  // Waits until a byte is there and takes it; nothing when waiting fails.
  std::optional<unsigned char> receive() noexcept;
  enum class Wait { Posted, TimedOut, Failed };
  // Waits at most `timeout` for a byte to be there, without taking it.
  Wait wait_posted(std::chrono::milliseconds timeout) noexcept;
  // Takes every byte posted so far.
  void drain() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------- processes and threads

// Names the calling thread for debuggers and process listings (Linux keeps
// the first 15 bytes). Best effort.
void set_current_thread_name(const char* name) noexcept;

// The program's arguments after the program name, as UTF-8 text: `argv`
// as it is on POSIX; on Windows the UTF-16 command line the process was
// started with (`argv` there would have gone through the ANSI code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// This process's id.
long long current_process_id() noexcept;

// The value of the environment variable `name` as UTF-8 text (on Windows
// read as UTF-16, never through the ANSI code page); nullopt when unset.
std::optional<std::string> environment_variable(const std::string& name);

// Removes `name` from this process's environment (not thread-safe against
// other environment calls: use before any thread starts).
void unset_environment_variable(const char* name) noexcept;

// The home directory the account database gives for the current user
// (POSIX getpwuid); empty where there is none or no such database.
std::filesystem::path account_home_directory();

// `t` as the local calendar time.
std::tm local_time(std::time_t t) noexcept;

// The frames of the calling thread's stack, as the platform's symboliser
// writes them (glibc: "module(mangled+0x1f) [0x...]"), leaving out this
// call and the `skip` callers above it; empty where the platform has no
// such facility (Windows) or it fails.
std::vector<std::string> stack_trace(int skip);

// strtod under the "C" locale, whatever locale the process has set (a GUI
// toolkit sets the user's): the decimal point is '.'. Sets `end` past what
// was read, to `text` when nothing was.
double strtod_c_locale(const char* text, const char** end) noexcept;

// SHA-256 (FIPS 180-4) of `first` followed by `second`: OpenSSL on Linux,
// CommonCrypto on macOS, BCrypt on Windows. Gives 32 zero bytes in the one
// case where the library cannot compute it at all (no provider).
std::array<unsigned char, 32> sha256(std::string_view first, std::string_view second = {}) noexcept;

// ---------------------------------------------------------------- modules

// Loads the shared library at `file` (dlopen, LoadLibraryW) for good, never
// unloading it, and gives the address of its exported `symbol`. Gives
// nullptr and the reason in `failure` when it cannot be loaded (the
// loader's text) or lacks the symbol ("<file> has no <symbol>").
void* load_module_symbol(const std::filesystem::path& file, const char* symbol, std::string& failure);

// Writes `data` to a new file in `dir` named `prefix`, six random characters
// and `suffix`, readable and writable by its owner only, and gives its path.
std::filesystem::path write_private_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                              std::string_view suffix, std::string_view data);


}  // namespace zolvane::os
