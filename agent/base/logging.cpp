/*
 * Turns log calls into text records and passes each to a size-rotated file, to standard error and
 * to registered captures, as far as these are set up. Loggers only format; the single Root holds
 * the outputs, and its mutex keeps records from mixing, so setup and shutdown affect all loggers
 * at once. Messages are escaped before a record is put together, which keeps each on one line.
 * When making or writing a record throws, the logging call reports it with a notice on standard
 * error.
 */
#include "base/logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>


#include "base/text.h"
#include "os/os.h"

namespace zolvane::logging {

namespace fs = std::filesystem;

namespace {

// Writes directly to standard error and bypasses Root, because emit calls it while holding Root's
// mutex, and logging from there would lock that mutex twice.
void notice(std::string_view text) noexcept {
  std::string line = "zolvane_panel: ";
  try {
    line += text;
  } catch (...) {
    line += "a log record was dropped";
  }
  line += '\n';
  (void)os::write_to_stderr(line);
}

// Tries a stack buffer first and formats again only for longer text. The first attempt uses a copy
// because vsnprintf uses up its va_list and the second attempt needs the original.
std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) throw std::runtime_error("message format failed");
  // `n` leaves out the terminator, so 511 characters still fit, while 512 would have been cut by
  // one.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the terminator, which lands on the one the string already keeps behind its
  // last character.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// Returns the name unchanged when it cannot be demangled. The demangler allocates its result with
// malloc, hence the free.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string out(readable);
  std::free(readable);
  return out;
}

std::string exception_type_name(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  std::string name = demangle(type->name());
  // std::throw_with_nested wraps the thrown type in a library-internal one.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // Strips the wrapper and its closing bracket: "std::_Nested_exception<Foo>" becomes "Foo".
  if (name.starts_with(wrapper) && name.ends_with('>')) {
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  return name;
}

// Rethrows the exception to learn its type and text, then recurses into nested ones, so the
// outermost comes first and each cause adds a line. `e` must not be null; Logger::exception checks
// that beforehand.
void describe(const std::exception_ptr& e, const char* label, std::vector<std::string>& lines) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // The type is the program's own; the text may quote anything.
    lines.push_back(label + exception_type_name(&typeid(ex)) + ": " + escape_controls(ex.what()));
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      describe(std::current_exception(), "Caused by: ", lines);
    }
  } catch (...) {
    lines.push_back(label + exception_type_name(abi::__cxa_current_exception_type()) + ": (no text)");
  }
}

// A backtraced frame reads "module(mangled+0x1f) [0x...]"; the mangled name is
// made readable where there is one.
std::string readable_frame(const char* frame) {
  // "app(_Z3foov+0x1f) [0x10]" becomes "app(foo()+0x1f) [0x10]". A frame without a name, such as
  // "app(+0x1f)", is returned as it is.
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  return text.substr(0, open + 1) + demangle(mangled.c_str()) + text.substr(plus);
}

// The frames of the caller's caller and above.
__attribute__((noinline)) std::vector<std::string> trace_of_caller() {
  // Left out besides the OS layer's own frame: this function and
  // Logger::exception.
  std::vector<std::string> frames = os::stack_trace(2);
  std::vector<std::string> lines;
  lines.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    lines.push_back("  #" + std::to_string(i) + " " + readable_frame(frames[i].c_str()));
  }
  return lines;
}

}  // namespace

// The handlers every logger writes to.
struct Root {
  std::mutex mutex;
  std::unique_ptr<RotatingFileHandler> file;
  bool to_stderr = false;
  std::string line_end = "\n";
  // Not owned: each CapturedRecords adds itself when constructed and removes itself when
  // destroyed.
  std::vector<CapturedRecords*> captures;

  // Never destroyed: records may be logged while statics are torn down.
  static Root& get() {
    static Root* root = new Root;
    return *root;
  }

  void emit(Level level, const std::string& logger, const std::string& message,
            const std::vector<std::string>& detail) {
    // Read before the lock is taken, so a record that had to wait shows when it was logged, and
    // times in the file can run slightly backwards.
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex);
    if (!file && !to_stderr && captures.empty()) return;
    const std::string safe_message = escape_controls(message);
    std::string record = format_line(now, level, logger, safe_message);
    record += line_end;
    // Detail lines are written as given, so whoever supplies them has to escape foreign text
    // first, as describe does.
    for (const auto& line : detail) {
      record += line;
      record += line_end;
    }
    // A failing file is handled here so that standard error and the captures still receive the
    // record.
    if (file) {
      try {
        file->write(record);
      } catch (const std::exception& e) {
        notice("dropped a log record: " + std::string(e.what()));
      }
    }
    if (to_stderr) (void)os::write_to_stderr(record);
    for (CapturedRecords* capture : captures) {
      // Root's mutex is always taken before a capture's; records() takes only the latter, so the
      // two cannot deadlock.
      std::lock_guard capture_lock(capture->mutex_);
      capture->records_.push_back({level, logger, safe_message, detail});
    }
  }
};

namespace {

// Checks the level before formatting, so a suppressed message costs no formatting.
void emit_formatted(const Logger& logger, Level level, const char* fmt, va_list ap) noexcept {
  try {
    if (!logger.enabled_for(level)) return;
    Root::get().emit(level, logger.name(), vformat(fmt, ap), {});
  } catch (const std::exception& ex) {
    notice("dropped a log record: " + std::string(ex.what()));
  } catch (...) {
    notice("dropped a log record");
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  return "LEVEL";
}

// The threshold is fixed and relies on the enumerators rising with severity.
bool Logger::enabled_for(Level level) const { return level >= Level::Info; }

// A macro because va_start has to run in the variadic function itself. va_end is always reached,
// since emit_formatted is noexcept.
#define ZOLVANE_LOG_VARIADIC(level)  \
  va_list ap;                        \
  va_start(ap, fmt);                 \
  emit_formatted(*this, level, fmt, ap); \
  va_end(ap)

void Logger::debug(const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(Level::Debug); }
void Logger::info(const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(Level::Info); }
void Logger::warning(const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(Level::Warning); }
void Logger::error(const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(Level::Error); }
void Logger::critical(const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(Level::Critical); }
void Logger::log(Level level, const char* fmt, ...) { ZOLVANE_LOG_VARIADIC(level); }

#undef ZOLVANE_LOG_VARIADIC

void Logger::exception(std::exception_ptr e, const char* fmt, ...) {
  std::vector<std::string> trace;
  try {
    // Has to be called directly from here: the number of frames trace_of_caller leaves out assumes
    // exactly this depth, and a helper in between would show up in the trace.
    trace = trace_of_caller();
  } catch (...) {
    // Without a trace the record is still worth writing.
  }
  va_list ap;
  va_start(ap, fmt);
  try {
    if (enabled_for(Level::Error)) {
      std::vector<std::string> detail;
      if (e) {
        describe(e, "Exception: ", detail);
      } else {
        detail.push_back("Exception: none");
      }
      if (!trace.empty()) {
        detail.push_back("Trace at the point it was caught (most recent call first):");
        detail.insert(detail.end(), trace.begin(), trace.end());
      }
      Root::get().emit(Level::Error, name(), vformat(fmt, ap), detail);
    }
  } catch (const std::exception& ex) {
    notice("dropped a log record: " + std::string(ex.what()));
  } catch (...) {
    notice("dropped a log record");
  }
  va_end(ap);
}

// The same name gives the same Logger, and the reference stays valid for the whole run because
// neither the map nor its entries are destroyed.
Logger& get_logger(const std::string& name) {
  static std::mutex* mutex = new std::mutex;
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*loggers)[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

namespace {

void append_hex_escape(std::string& out, unsigned char value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[value >> 4]);
  out.push_back(kHex[value & 0xF]);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  const auto needs_care = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7F;
  };
  // Plain printable ASCII is returned at once; any other byte, valid UTF-8 included, takes the
  // slower path below.
  if (std::none_of(text.begin(), text.end(), needs_care)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_hex_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    // Moves `i` past what was read, so the bytes from `start` up to `i` are the sequence to copy
    // or escape. The loop depends on this to end.
    const std::int32_t c = text::next_code_point(text, i);
    if (c == text::kInvalid) {
      // Each byte of the ill-formed stretch, as it stands.
      for (std::size_t k = start; k < i; ++k) append_hex_escape(out, static_cast<unsigned char>(text[k]));
    } else if (c <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(c));  // U+0080..U+009F
    } else if (c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      // Line and paragraph separators end a line for some viewers; the
      // bidirectional controls reorder what follows them on screen.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view logger,
                        std::string_view message) {
  using namespace std::chrono;
  // Floor rounds down even for times before the epoch, which keeps the milliseconds between 0 and
  // 999.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  auto millis = (ms - secs).count();
  std::time_t whole = system_clock::to_time_t(secs);
  std::tm local = os::local_time(whole);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Continues where strftime stopped and pads to three digits, so 7 milliseconds become ",007".
  std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(millis));

  std::string line(stamp);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += logger;
  line += ": ";
  line += message;
  return line;
}

// --- RotatingFileHandler ---

RotatingFileHandler::RotatingFileHandler(fs::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (max_bytes_ < 1 || backup_count_ < 1) {
    throw std::invalid_argument("log rotation needs a size limit and at least one backup");
  }
  // Opening at once makes an unusable path fail in the constructor and not at the first record.
  open();
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::open() {
  // Owner only, and never through a link planted where the log should be.
  file_ = os::File(os::open_private_file(path_, os::PrivateFile::Append));
}

void RotatingFileHandler::close() { (void)file_.close(); }

// After another process has rotated the log, the open handle still refers to the renamed file;
// comparing it with the path sends new records to the current one.
void RotatingFileHandler::reopen_if_replaced() {
  if (file_.is_open()) {
    if (file_.is_at(path_)) return;
    close();
  }
  open();
}

void RotatingFileHandler::rotate() {
  close();
  auto backup = [this](int n) {
    fs::path p = path_;
    p += ".";
    p += std::to_string(n);
    return p;
  };
  // A source that is already gone was moved by another process rotating at
  // the same moment; there is nothing left to move then.
  auto move = [](const fs::path& from, const fs::path& to) {
    // A missing source also occurs in the first rotations, when the higher-numbered backups do not
    // exist yet.
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
  };
  // The file is moved aside before any backup moves. Where it cannot be
  // moved (on Windows, while another program holds it without sharing
  // deletion), shifting the backups first would lose one at every record
  // until that program let go; now they stay, and the record goes on into
  // the full file.
  fs::path aside = path_;
  aside += ".rotating";
  std::error_code ec;
  fs::rename(path_, aside, ec);
  if (!ec) {
    bool moved = true;
    // Runs from the oldest down so that no backup is overwritten before it has moved. With three
    // backups, .2 replaces .3, .1 becomes .2, and the file set aside then becomes .1.
    for (int n = backup_count_ - 1; n >= 1 && moved; --n) moved = move(backup(n), backup(n + 1));
    // If a shift or the last move fails, the file goes back to its own name and logging continues
    // in it.
    if (!moved || !move(aside, backup(1))) fs::rename(aside, path_, ec);
  }
  open();
}

void RotatingFileHandler::write(std::string_view record) {
  reopen_if_replaced();
  std::uintmax_t size = 0;
  if (std::error_code ec = file_.size(size)) throw std::system_error(ec, "fstat " + path_.string());
  // With a limit of 1000 and 900 bytes present, a 99-byte record is appended and a 100-byte one
  // rotates first. An empty file is never rotated, so an oversized record is written whole.
  if (size > 0 && size + record.size() >= max_bytes_) rotate();
  if (std::error_code ec = file_.write_all(record)) throw std::system_error(ec, "write " + path_.string());
}

// --- set-up ---

void setup(const fs::path& log_file, std::string_view line_end, bool also_stderr, std::uintmax_t max_bytes,
           int backup_count) {
  // Opened before Root is touched, so if this throws, the previous set-up stays in force.
  auto file = std::make_unique<RotatingFileHandler>(log_file, max_bytes, backup_count);
  Root& root = Root::get();
  std::lock_guard lock(root.mutex);
  root.file = std::move(file);
  root.to_stderr = also_stderr;
  root.line_end = std::string(line_end);
}

// Captures stay registered and keep receiving records; without any, later records are dropped
// silently until setup runs again.
void shutdown() {
  Root& root = Root::get();
  std::lock_guard lock(root.mutex);
  root.file.reset();
  root.to_stderr = false;
}

CapturedRecords::CapturedRecords() {
  Root& root = Root::get();
  std::lock_guard lock(root.mutex);
  // Root keeps this address, so the object has to stay in place until its destructor removes it.
  root.captures.push_back(this);
}

CapturedRecords::~CapturedRecords() {
  Root& root = Root::get();
  // Waits for a record in progress, so emit cannot still be using this object once it is gone.
  std::lock_guard lock(root.mutex);
  std::erase(root.captures, this);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<CapturedRecords::Record> CapturedRecords::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace zolvane::logging
