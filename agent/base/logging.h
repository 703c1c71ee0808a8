// Named loggers writing one-line records to a size-rotated log file and,
// optionally, to standard error.
//
// Record line: "<local time> <LEVEL> <logger>: <message>", the time as
// "2026-05-14 09:30:05,250" (milliseconds cut, not rounded). Messages often
// carry text from outside (answers of the endpoint, file names), so every
// record's message, and an exception's text in the lines that follow, is
// written through escape_controls: one record is always one line, and no
// control sequence reaches a terminal showing the log. Only records of
// INFO and above are written; with no handlers attached (before setup, after
// shutdown) records go nowhere.
//
// A record logged with its exception (Logger::exception) is an ERROR line
// followed by these lines, each ended like the record line:
//   Exception: <demangled type>: <text>
//   Caused by: <demangled type>: <text>          (one per nested exception)
//   Trace at the point it was caught (most recent call first):
//     #<n> <frame>                               (one per stack frame)
// <text> is what() for a std::exception and "(no text)" for anything else;
// a null exception_ptr gives "Exception: none". The trace is taken where
// Logger::exception was called, not where the exception was thrown, and is
// left out where the platform cannot give one.
//
// Logging never throws and never stops the program: a record that cannot be
// formatted or written is dropped with a one-line notice on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

// The log's formats are checked as printf formats. mingw-w64's C++ runtime
// formats through its own C99 printf (%zu, %lld), not the system's, which
// "printf" would have the compiler check against.
#if defined(__MINGW32__)
#define ZOLVANE_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define ZOLVANE_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

namespace zolvane::logging {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

inline constexpr std::uintmax_t MAX_LOG_BYTES = 1'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

class Logger {  // obtained from get_logger; references stay valid for the process
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // Whether a record of `level` would reach any output.
  bool enabled_for(Level level) const;

  void debug(const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(2, 3);
  void info(const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(2, 3);
  void warning(const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(2, 3);
  void error(const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(2, 3);
  void critical(const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(2, 3);
  void log(Level level, const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(3, 4);
  // An ERROR record followed by the description of `e` (see above).
  void exception(std::exception_ptr e, const char* fmt, ...) ZOLVANE_PRINTF_FORMAT(3, 4);

 private:
  std::string name_;
};

// The logger called `name`, created on first use: "zolvane_panel",
// "zolvane_panel.uploader", ...
Logger& get_logger(const std::string& name);

// Appends records to `path`, rotating by size. Before a record is written:
// if `path` now names another file than the one open (another process
// rotated or removed it), the current `path` is opened (created if missing);
// then, if that file is not empty and its size plus the record would reach
// `max_bytes`, it is rotated: path.(n-1) -> path.n ... path.1 -> path.2,
// path -> path.1, each rename replacing what was at the new name, and a new
// empty `path` is opened. `path` is moved aside (path.rotating) before any
// backup moves: when it cannot be moved, the backups stay as they were; when
// a backup cannot be moved, the shifting stops there and `path` is put back.
// Either way the record goes on into the full `path`, and the next record
// tries again. An empty file is never rotated, so a record longer
// than the limit is written whole. Each record goes out in one write() on a
// descriptor opened with O_APPEND, so processes appending to the same file
// never interleave within a record. Calls are serialised by the caller.
class RotatingFileHandler {
 public:
  // Opens (creating if missing, owner only) `path`, never through a symbolic
  // link; throws std::filesystem::filesystem_error if it cannot. `max_bytes` and `backup_count` must be at least 1
  // (std::invalid_argument).
  RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes = MAX_LOG_BYTES,
                      int backup_count = LOG_BACKUP_COUNT);
  ~RotatingFileHandler();
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  // Writes `record` (line ends included), rotating first when due. Throws
  // std::system_error when the record cannot be written.
  void write(std::string_view record);

  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void close();
  void reopen_if_replaced();
  void rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  os::File file_;
};

// Attaches the root handlers: a RotatingFileHandler on `log_file`
// (`max_bytes`, `backup_count`) and, when `also_stderr`, a writer of the same
// records to standard error. Replaces handlers attached before. `line_end`
// ends every line ("\r\n" under Windows rules). Throws
// std::filesystem::filesystem_error / std::system_error if the log file
// cannot be opened; nothing is attached then.
void setup(const std::filesystem::path& log_file, std::string_view line_end, bool also_stderr,
           std::uintmax_t max_bytes = MAX_LOG_BYTES, int backup_count = LOG_BACKUP_COUNT);
void shutdown();  // detaches and closes the handlers; idempotent

// `text` with every control character made visible, so that it cannot break a
// record's line nor drive a terminal: line feed, carriage return and tab as
// \n, \r and \t; every other C0 control, DEL and the C1 controls (U+0080 to
// U+009F) as \x and two lower-case hex digits; bytes that are not part of
// valid UTF-8 likewise as \xhh; the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls (U+202A to U+202E, U+2066 to
// U+2069) as \u and four lower-case hex digits. Everything else, backslashes and non-ASCII
// characters included, stands as it is, so text without controls is returned
// unchanged.
std::string escape_controls(std::string_view text);

// The record line without line end, e.g.
// "2026-05-14 09:30:05,250 INFO zolvane_panel: message" (local time).
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view logger,
                        std::string_view message);

struct Root;

// While alive, also keeps every record that passes the level in memory, for
// tests of components that log, its message as written (escape_controls
// applied). Works with or without setup().
class CapturedRecords {
 public:
  struct Record {
    Level level;
    std::string logger;
    std::string message;
    std::vector<std::string> detail;  // exception lines, without line ends
  };
  CapturedRecords();
  ~CapturedRecords();
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;

  std::vector<Record> records() const;

 private:
  friend struct Root;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace zolvane::logging
