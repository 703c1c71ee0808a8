// The Windows implementation of the OS layer (os.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "os.h"

namespace zolvane::os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& path1, const fs::path& path2, DWORD error) {
  throw fs::filesystem_error(what, path1, path2, std::error_code(static_cast<int>(error), std::system_category()));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  BOOL close() {
    BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// True when `path` names a directory; throws when it names something else or
// cannot be examined; false when nothing is there.
bool existing_directory(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    fail("cannot create directory", path, ERROR_DIRECTORY);
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  fail("cannot create directory", path, error);
}

}  // namespace

// The directories inherit the access list of the per-user location they are
// made in, which already keeps other users out.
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
    if (!::CreateDirectoryW(it->c_str(), nullptr)) {
      DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS || !existing_directory(*it)) fail("cannot create directory", *it, error);
    }
  }
}

// Windows keeps the access list of the per-user location the directory is
// in, which already keeps other users out.
void restrict_own_directory(const fs::path&) {}

intptr_t open_private_file(const fs::path& file, PrivateFile purpose) {
  DWORD access = purpose == PrivateFile::Append ? FILE_APPEND_DATA | SYNCHRONIZE
                 : purpose == PrivateFile::Replace ? GENERIC_WRITE
                                                   : GENERIC_READ | GENERIC_WRITE;
  // Opens a link itself rather than what it points to, so that it can be
  // recognised and refused.
  HANDLE h = ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open file", file, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    fail("cannot examine file", file, error);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    fail("refusing to open a file through a symbolic link", file, ERROR_CANT_ACCESS_FILE);
  }
  if (purpose == PrivateFile::Replace && !::SetEndOfFile(h)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    fail("cannot empty file", file, error);
  }
  return reinterpret_cast<intptr_t>(h);
}

void replace_file_durably(const fs::path& target, const fs::path& tmp, std::string_view data) {
  Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("cannot open temporary file", tmp, ::GetLastError());
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      fail("cannot write temporary file", tmp, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) fail("cannot flush temporary file", tmp, ::GetLastError());
  if (!file.close()) fail("cannot close temporary file", tmp, ::GetLastError());
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace file", tmp, target, ::GetLastError());
  }
}

InterProcessLock::InterProcessLock(const fs::path& lock_file)
    : handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  HANDLE h = reinterpret_cast<HANDLE>(open_private_file(lock_file, PrivateFile::Lock));
  OVERLAPPED whole_file{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    fail("cannot lock", lock_file, error);
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

InterProcessLock::InterProcessLock(const fs::path& lock_file, const std::function<void()>& while_held_elsewhere)
    : handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  HANDLE h = reinterpret_cast<HANDLE>(open_private_file(lock_file, PrivateFile::Lock));
  for (;;) {
    OVERLAPPED whole_file{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole_file)) {
      break;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION) {
      ::CloseHandle(h);
      fail("cannot lock", lock_file, error);
    }
    try {
      while_held_elsewhere();
    } catch (...) {
      ::CloseHandle(h);
      throw;
    }
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

std::unique_ptr<InterProcessLock> InterProcessLock::try_acquire(const fs::path& lock_file) {
  HANDLE h = reinterpret_cast<HANDLE>(open_private_file(lock_file, PrivateFile::Lock));
  OVERLAPPED whole_file{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION) return nullptr;
    fail("cannot lock", lock_file, error);
  }
  return std::unique_ptr<InterProcessLock>(new InterProcessLock(reinterpret_cast<intptr_t>(h)));
}

InterProcessLock::~InterProcessLock() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole_file{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole_file);
  ::CloseHandle(h);
}

namespace {

// One argument as the C runtime's command-line parser (CommandLineToArgvW)
// reads it back: quoted when it holds blanks or quotes, backslashes doubled
// where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

namespace {

bool suffix_of_claim(std::wstring_view suffix) {
  if (suffix.size() != 6) return false;
  for (wchar_t c : suffix) {
    bool alnum = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    if (!alnum) return false;
  }
  return true;
}

// Empties `dir`: files are deleted and reparse points (links, junctions)
// removed as entries, never entered.
void remove_contents(const fs::path& dir, int depth) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((dir / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    fs::path entry = dir / found.cFileName;
    bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      ::SetFileAttributesW(entry.c_str(), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (directory && !link && depth < 32) remove_contents(entry, depth + 1);
    if (directory) {
      ::RemoveDirectoryW(entry.c_str());
    } else {
      ::DeleteFileW(entry.c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

// The directory inherits the access list of the per-user temporary location,
// which already keeps other users out. The claim is a handle that does not
// share deletion, so the directory cannot be removed while it is open.
ClaimedDirectory::ClaimedDirectory(const fs::path& parent, std::string_view prefix)
    : handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::wstring stem(prefix.begin(), prefix.end());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = stem;
    for (int i = 0; i < 6; ++i) name += kAlphabet[random() % 62];
    fs::path dir = parent / name;
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS) continue;
      fail("cannot create directory in", parent, error);
    }
    HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      ::RemoveDirectoryW(dir.c_str());
      fail("cannot claim directory", dir, error);
    }
    path_ = dir;
    handle_ = reinterpret_cast<intptr_t>(h);
    return;
  }
  fail("cannot create directory in", parent, ERROR_ALREADY_EXISTS);
}

ClaimedDirectory::~ClaimedDirectory() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

std::size_t remove_unclaimed_directories(const fs::path& parent, std::string_view prefix) noexcept {
  std::size_t removed = 0;
  try {
    std::wstring stem(prefix.begin(), prefix.end());
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((parent / (stem + L"*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FILETIME now_ft;
    ::GetSystemTimeAsFileTime(&now_ft);
    ULARGE_INTEGER now{{now_ft.dwLowDateTime, now_ft.dwHighDateTime}};
    do {
      std::wstring_view name = found.cFileName;
      if (!name.starts_with(stem) || !suffix_of_claim(name.substr(stem.size()))) continue;
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        continue;
      }
      fs::path dir = parent / found.cFileName;
      // Without sharing deletion, this open fails while a claim is held;
      // held, it keeps a claimer from starting in the middle of the removal.
      Handle probe(::CreateFileW(dir.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!probe.valid()) continue;
      ULARGE_INTEGER written{{found.ftLastWriteTime.dwLowDateTime, found.ftLastWriteTime.dwHighDateTime}};
      WIN32_FIND_DATAW inner;
      HANDLE any = ::FindFirstFileW((dir / L"*").c_str(), &inner);
      bool empty = true;
      if (any != INVALID_HANDLE_VALUE) {
        do {
          std::wstring_view n = inner.cFileName;
          if (n != L"." && n != L"..") empty = false;
        } while (empty && ::FindNextFileW(any, &inner));
        ::FindClose(any);
      }
      // FILETIME counts 100-nanosecond steps.
      if (empty && now.QuadPart - written.QuadPart < 60ULL * 10'000'000ULL) continue;
      remove_contents(dir, 0);
      probe.close();
      if (::RemoveDirectoryW(dir.c_str())) ++removed;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  } catch (...) {
  }
  return removed;
}

std::optional<FileVersion> file_version(const fs::path& path) {
  // Opened for its attributes only, sharing everything, so that a browser
  // holding the file open is not disturbed.
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot examine", path, error);
  }
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE_BASIC_INFO times{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandle(file.get(), &identity) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times) ||
      !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
    fail("cannot examine", path, ::GetLastError());
  }
  // FILETIME counts 100 ns from 1601-01-01.
  constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;
  auto ns = [](const LARGE_INTEGER& t) { return (t.QuadPart - kUnixEpochIn100ns) * 100; };
  return FileVersion{identity.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow,
                     standard.EndOfFile.QuadPart, ns(times.LastWriteTime), ns(times.ChangeTime)};
}

bool clone_file_contents(intptr_t, intptr_t) noexcept {
  // Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists only on ReFS and
  // Dev Drives, not on the NTFS volumes that hold browser profiles.
  return false;
}

fs::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) fail("cannot find the executable", fs::path(), ::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void start_detached_process(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const std::string& arg : args) append_quoted(line, fs::path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle is inherited, and the new process is in a group of its own so
  // that a console's Ctrl+C meant for this one does not reach it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &process)) {
    fail("cannot start process", program, ::GetLastError());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace zolvane::os
