// The Windows implementation of the OS layer (os.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os/os.h"
#include "os/platform.h"
#include "os/windows_security.h"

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

namespace windows {

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

std::wstring owner_only_sddl(const std::wstring& user_sid) {
  return L"O:" + user_sid + L"D:P(A;OICI;FA;;;" + user_sid + L")";
}

namespace {

std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::IsValidSid(sid) || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

bool private_to(PSECURITY_DESCRIPTOR descriptor, const std::wstring& user_sid) {
  if (descriptor == nullptr || user_sid.empty()) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || sid_text(owner) != user_sid) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // No list, or a null one, lets everyone in.
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;
  }
  static const std::wstring kSystem = L"S-1-5-18";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        std::wstring who = sid_text(const_cast<DWORD*>(&allowed->SidStart));
        if (who != user_sid && who != kSystem) return false;
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace windows

namespace {

// The owner-only descriptor (windows::owner_only_sddl) for the current user,
// as attributes for CreateDirectoryW.
class OwnerOnlyAttributes {
 public:
  OwnerOnlyAttributes() {
    std::wstring sid = windows::current_user_sid();
    if (sid.empty()) return;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::owner_only_sddl(sid).c_str(),
                                                                SDDL_REVISION_1, &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
  }
  ~OwnerOnlyAttributes() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  OwnerOnlyAttributes(const OwnerOnlyAttributes&) = delete;
  OwnerOnlyAttributes& operator=(const OwnerOnlyAttributes&) = delete;
  // Null when the user's SID could not be had.
  SECURITY_ATTRIBUTES* get() {
    if (!descriptor_) return nullptr;
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// True when the object open at `h` (with READ_CONTROL) is owned by the
// current user and lets nobody else in.
bool private_to_current_user(HANDLE h, const std::wstring& user_sid) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = windows::private_to(descriptor, user_sid);
  ::LocalFree(descriptor);
  return mine;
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
  // A file of the agent's own is a file on disk, never a pipe or a device;
  // a log may go to a character device (NUL).
  const DWORD type = ::GetFileType(h);
  if ((type != FILE_TYPE_DISK && !(purpose == PrivateFile::Append && type == FILE_TYPE_CHAR)) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    fail("refusing to use a file that is not a regular file", file, ERROR_INVALID_FUNCTION);
  }
  if (purpose == PrivateFile::Replace && !::SetEndOfFile(h)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    fail("cannot empty file", file, error);
  }
  return reinterpret_cast<intptr_t>(h);
}

namespace {

// A new file, never one that a link in its place points to: CREATE_NEW
// refuses any entry already there, a link included, and a leftover (a
// crash's temporary file, or a link someone put there) is deleted as an
// entry, which removes a link itself and never its target.
intptr_t create_empty_for_replace(const fs::path& tmp) {
  for (int attempt = 0;; ++attempt) {
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(h);
    DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 2) {
      fail("cannot open temporary file", tmp, error);
    }
    DWORD attributes = ::GetFileAttributesW(tmp.c_str());
    bool removed = (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                       ? ::RemoveDirectoryW(tmp.c_str())
                       : ::DeleteFileW(tmp.c_str());
    if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND) fail("cannot remove temporary file", tmp, ::GetLastError());
  }
}

void write_for_replace(intptr_t file, const fs::path& tmp, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(file), data.data(), chunk, &written, nullptr)) {
      fail("cannot write temporary file", tmp, ::GetLastError());
    }
    data.remove_prefix(written);
  }
}

void flush_for_replace(intptr_t file, const fs::path& tmp) {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(file))) fail("cannot flush temporary file", tmp, ::GetLastError());
}

void close_for_replace(intptr_t file, const fs::path& tmp) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file))) fail("cannot close temporary file", tmp, ::GetLastError());
}

void rename_for_replace(const fs::path& tmp, const fs::path& target) {
  // Written through: the rename is on stable storage when the call returns.
  // The agent's own readers share deletion (read_whole_file), which lets the
  // file be replaced under them; a reader that does not (an editor, a virus
  // scanner, an older agent) holds a replace up only for as long as it has
  // the file open, so a refusal is retried for up to two seconds.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    DWORD error = ::GetLastError();
    bool held_open = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
    if (!held_open || attempt >= 100) fail("cannot replace file", tmp, target, error);
    ::Sleep(20);
  }
}

void flush_directory_for_replace(const fs::path&) {}

}  // namespace

DurableWriteOps real_durable_write_ops() {
  return {create_empty_for_replace, write_for_replace,  flush_for_replace,
          close_for_replace,        rename_for_replace, flush_directory_for_replace};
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

// Opens `path` itself, never what a link or junction there points to, for
// deletion, for listing a directory and for reading its attributes and
// descriptor. Without sharing deletion: while the handle is open nobody can
// rename the entry away and put something else in its place.
HANDLE open_entry_for_removal(const fs::path& path) {
  return ::CreateFileW(path.c_str(),
                       DELETE | READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                           FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// An entry of a directory listing.
struct Listed {
  std::wstring name;
  DWORD attributes;
};

// The entries of the directory open at `dir`, "." and ".." left out; false
// when it cannot be listed. Listed through the handle, not by path: the
// directory listed is the one held, and a listing by path would need to
// open it again, which the handle's sharing refuses under Wine.
bool list_directory(HANDLE dir, std::vector<Listed>& entries) {
  alignas(8) unsigned char buffer[64 * 1024];
  bool first = true;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buffer,
                                        sizeof buffer)) {
      return ::GetLastError() == ERROR_NO_MORE_FILES;
    }
    first = false;
    for (std::size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({std::move(name), info->FileAttributes});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
}

// Marks the entry open at `h` for deletion; Windows removes it when the
// last handle closes (a directory only when it is empty by then). A link or
// junction is removed as itself.
bool delete_by_handle(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Empties the directory `dir`, open at `held` without sharing deletion, so
// that no part of the path can be swapped for a link meanwhile. Each entry
// is opened as itself and examined through that handle, not through the
// listing, which may be stale: files are deleted, links and junctions
// removed as entries, never entered, and a real subdirectory is held the
// same way while it is emptied, then deleted.
void remove_contents(const fs::path& dir, HANDLE held, int depth) {
  std::vector<Listed> entries;
  list_directory(held, entries);
  for (const Listed& listed : entries) {
    fs::path entry = dir / listed.name;
    Handle child(open_entry_for_removal(entry));
    if (!child.valid()) continue;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(child.get(), FileBasicInfo, &basic, sizeof basic)) continue;
    const bool link = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // On Windows a handle opened as above is the link itself whenever the
    // listing shows one. Wine lists a Unix symbolic link as a reparse point
    // but opens what it points to: such an entry is neither entered nor
    // deleted, since deleting through the handle would delete the target.
    if (!link && (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const bool directory = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && !link) {
      if (depth >= 32) continue;
      remove_contents(entry, child.get(), depth + 1);
    }
    delete_by_handle(child.get(), basic.FileAttributes);
  }
}

}  // namespace

// The directory is made with a descriptor of its own that lets only the
// current user in, whatever the temporary location's list says: TMP may
// name a folder other users can read (C:\Temp), and the copies hold history
// not yet redacted. The claim is an open handle with read access: a
// sweeper's probe, which does not share reading, cannot open the directory
// while it is held. The claim shares deletion, so that its owner can remove
// the directory while holding it (Windows removes it once the claim closes).
ClaimedDirectory::ClaimedDirectory(const fs::path& parent, std::string_view prefix)
    : handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::wstring stem(prefix.begin(), prefix.end());
  OwnerOnlyAttributes owner_only;
  if (!owner_only.get()) fail("cannot make an owner-only descriptor for a directory in", parent, ::GetLastError());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = stem;
    for (int i = 0; i < 6; ++i) name += kAlphabet[random() % 62];
    fs::path dir = parent / name;
    if (!::CreateDirectoryW(dir.c_str(), owner_only.get())) {
      DWORD error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS) continue;
      fail("cannot create directory in", parent, error);
    }
    HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
    const std::wstring me = windows::current_user_sid();
    if (me.empty()) return 0;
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
      // Without sharing reading, this open fails while a claim (or anyone
      // else reading the directory) holds it. A directory is claimed only
      // right after its creation, which the age rule below covers, so the
      // probe need not stay open during the removal.
      Handle probe(::CreateFileW(dir.c_str(), GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!probe.valid()) continue;
      probe.close();
      // Held without sharing deletion from here on, so that the directory
      // examined is the one emptied: it cannot be renamed away and replaced
      // by a junction meanwhile. What the listing said is examined again
      // through the handle.
      Handle held(open_entry_for_removal(dir));
      if (!held.valid()) continue;
      FILE_BASIC_INFO basic{};
      if (!::GetFileInformationByHandleEx(held.get(), FileBasicInfo, &basic, sizeof basic)) continue;
      if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        continue;
      }
      // Only the member's own snapshot directories, as ClaimedDirectory makes
      // them: in a temporary folder shared between users, a directory of
      // that name made by another user, or one others may enter, is not one.
      if (!private_to_current_user(held.get(), me)) continue;
      std::vector<Listed> inside;
      if (!list_directory(held.get(), inside)) continue;
      // FILETIME counts 100-nanosecond steps.
      const ULARGE_INTEGER written{{static_cast<DWORD>(basic.LastWriteTime.LowPart),
                                    static_cast<DWORD>(basic.LastWriteTime.HighPart)}};
      if (inside.empty() && now.QuadPart - written.QuadPart < 60ULL * 10'000'000ULL) continue;
      remove_contents(dir, held.get(), 0);
      if (delete_by_handle(held.get(), basic.FileAttributes)) ++removed;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  } catch (...) {
  }
  return removed;
}

namespace {

// FILETIME counts 100 ns from 1601-01-01.
std::int64_t unix_ns(const LARGE_INTEGER& t) {
  constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;
  return (t.QuadPart - kUnixEpochIn100ns) * 100;
}

bool version_of(HANDLE file, FileVersion& out) {
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE_BASIC_INFO times{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandle(file, &identity) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) ||
      !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  out = FileVersion{identity.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow,
                    standard.EndOfFile.QuadPart, unix_ns(times.LastWriteTime), unix_ns(times.ChangeTime)};
  return true;
}

// Opened for its attributes only, sharing everything, so that a browser
// holding the file open is not disturbed.
HANDLE open_for_attributes(const fs::path& path, DWORD extra_flags) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

}  // namespace

std::optional<FileVersion> file_version(const fs::path& path) {
  Handle file(open_for_attributes(path, 0));
  if (!file.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot examine", path, error);
  }
  FileVersion version;
  if (!version_of(file.get(), version)) fail("cannot examine", path, ::GetLastError());
  return version;
}

std::optional<FileVersion> entry_version(const fs::path& path) noexcept {
  Handle file(open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
  FileVersion version;
  if (!file.valid() || !version_of(file.get(), version)) return std::nullopt;
  return version;
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  // The reparse point itself, so that a link is refused rather than followed;
  // only a file on disk is read (no pipe or device, which could block or
  // read without end).
  Handle in(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!in.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.get(), &info) || ::GetFileType(in.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(in.get(), buffer, sizeof buffer, &read, nullptr)) return std::nullopt;
    if (read == 0) break;
    text.append(buffer, read);
  }
  return text;
}

bool entry_exists(const fs::path& path) noexcept {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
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

// ---------------------------------------------------------------- open files

namespace zolvane::os {

namespace {

std::error_code windows_error(DWORD error) { return std::error_code(static_cast<int>(error), std::system_category()); }

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string utf8(const fs::path& path) { return utf8(std::wstring_view(path.native())); }

bool write_all_to(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

bool File::is_open() const noexcept { return handle_ != kNone && handle_ != 0; }

std::error_code File::write_all(std::string_view data) noexcept {
  if (!write_all_to(reinterpret_cast<HANDLE>(handle_), data)) return windows_error(::GetLastError());
  return {};
}

std::error_code File::size(std::uintmax_t& bytes) const noexcept {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return windows_error(::GetLastError());
  bytes = static_cast<std::uintmax_t>(size.QuadPart);
  return {};
}

bool File::is_at(const fs::path& path) const noexcept {
  if (!is_open()) return false;
  Handle at_path(open_for_attributes(path, 0));
  return at_path.valid() && same_file(at_path.get(), reinterpret_cast<HANDLE>(handle_));
}

std::error_code File::close() noexcept {
  if (!is_open()) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kNone));
  return ::CloseHandle(h) ? std::error_code() : windows_error(::GetLastError());
}

bool write_to_stderr(std::string_view text) noexcept {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && write_all_to(h, text);
}

bool stderr_is_terminal() noexcept {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

// SQLite's Windows file layer drops the slash before a drive letter.
std::string sqlite_uri_path(const fs::path& absolute) {
  std::string text = utf8(std::wstring_view(absolute.native()));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text.starts_with('/') ? text : "/" + text;
}

// ---------------------------------------------------------------- snapshots

namespace {

[[noreturn]] void copy_failed(SnapshotCopyError::Step step, std::error_code code) { throw SnapshotCopyError(step, code); }

[[noreturn]] void copy_failed(SnapshotCopyError::Step step, DWORD error) { copy_failed(step, windows_error(error)); }

}  // namespace

// Where SQLite's byte-range locks lie in every database file (its pending,
// reserved and shared bytes at 1 GiB), within a page it never uses.
constexpr std::uint64_t kSqliteLockBytes = 0x40000000;
constexpr std::uint64_t kSqliteLockBytesSize = 512;

// Reads and writes: block cloning exists only on ReFS and Dev Drives, and
// CopyFileExW opens the source without sharing deletion. The source is
// opened sharing reading, writing and deletion, so that the browser that has
// it open never waits for this copy nor fails to write, rename or delete it.
std::optional<FileVersion> copy_file_for_snapshot(const fs::path& from, const fs::path& to, bool may_vanish,
                                                  const std::function<void()>& between_chunks) {
  return copy_file_for_snapshot(from, to, may_vanish, between_chunks, 0, {});
}

// Holes are not looked for here: NTFS marks sparse files apart, and a
// browser's database on it is not one; the length bound still holds.
std::optional<FileVersion> copy_file_for_snapshot(const fs::path& from, const fs::path& to, bool may_vanish,
                                                  const std::function<void()>& between_chunks, std::uint64_t keep_free,
                                                  const CopiedLength& length) {
  using Step = SnapshotCopyError::Step;
  auto refuse_type = [](DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      copy_failed(Step::Link, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) copy_failed(Step::NotRegular, std::make_error_code(std::errc::is_a_directory));
    if (attributes & FILE_ATTRIBUTE_DEVICE) copy_failed(Step::NotRegular, std::make_error_code(std::errc::invalid_argument));
  };
  DWORD attributes = ::GetFileAttributesW(from.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    if (may_vanish && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return std::nullopt;
    copy_failed(Step::Open, error);
  }
  refuse_type(attributes);
  Handle in(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) {
    DWORD error = ::GetLastError();
    if (may_vanish && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return std::nullopt;
    copy_failed(Step::Open, error);
  }
  FileVersion seen;
  FILE_BASIC_INFO times{};
  if (!version_of(in.get(), seen) || !::GetFileInformationByHandleEx(in.get(), FileBasicInfo, &times, sizeof times)) {
    copy_failed(Step::Examine, ::GetLastError());
  }
  refuse_type(times.FileAttributes);
  if (::GetFileType(in.get()) != FILE_TYPE_DISK) copy_failed(Step::NotRegular, std::make_error_code(std::errc::invalid_argument));
  LARGE_INTEGER file_size{};
  if (!::GetFileSizeEx(in.get(), &file_size)) copy_failed(Step::Examine, ::GetLastError());
  const auto size = static_cast<std::uint64_t>(file_size.QuadPart);
  std::uint64_t wanted = size;
  if (length) {
    char head[kCopyHeadBytes];
    DWORD got = 0;
    if (!::ReadFile(in.get(), head, static_cast<DWORD>(sizeof head), &got, nullptr)) copy_failed(Step::Read, ::GetLastError());
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(in.get(), start, nullptr, FILE_BEGIN)) copy_failed(Step::Read, ::GetLastError());
    wanted = std::min(size, length(std::string_view(head, got), size));
  }
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(to.parent_path().c_str(), &available, nullptr, nullptr)) {
    if (available.QuadPart < keep_free || available.QuadPart - keep_free < wanted) copy_failed(Step::Space, ERROR_DISK_FULL);
  }

  Handle out(::CreateFileW(to.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) copy_failed(Step::Create, ::GetLastError());
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::uint64_t offset = 0; offset < wanted;) {
    between_chunks();
    if (offset == kSqliteLockBytes) {
      // SQLite takes its locks as byte-range locks on these bytes, which
      // Windows enforces against every reader, so the browser's lock would
      // fail the read. SQLite never stores anything in the page that holds
      // them: the copy gets zeros there instead.
      std::uint64_t skipped = std::min<std::uint64_t>(kSqliteLockBytesSize, wanted - offset);
      LARGE_INTEGER step{};
      step.QuadPart = static_cast<LONGLONG>(skipped);
      if (!::SetFilePointerEx(in.get(), step, nullptr, FILE_CURRENT)) copy_failed(Step::Read, ::GetLastError());
      std::fill_n(buffer.data(), skipped, '\0');
      if (!write_all_to(out.get(), std::string_view(buffer.data(), skipped))) copy_failed(Step::Write, ::GetLastError());
      offset += skipped;
      continue;
    }
    // Each read stops short of the locked bytes.
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), wanted - offset);
    if (offset < kSqliteLockBytes) want = std::min<std::uint64_t>(want, kSqliteLockBytes - offset);
    DWORD read = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(want), &read, nullptr)) {
      copy_failed(Step::Read, ::GetLastError());
    }
    if (read == 0) break;
    if (!write_all_to(out.get(), std::string_view(buffer.data(), read))) copy_failed(Step::Write, ::GetLastError());
    offset += read;
  }
  // The copy stays writable by its owner: only the times are carried over.
  FILETIME access{times.LastAccessTime.LowPart, static_cast<DWORD>(times.LastAccessTime.HighPart)};
  FILETIME write{times.LastWriteTime.LowPart, static_cast<DWORD>(times.LastWriteTime.HighPart)};
  if (!::SetFileTime(out.get(), nullptr, &access, &write)) copy_failed(Step::SetTimes, ::GetLastError());
  if (!out.close()) copy_failed(Step::Close, ::GetLastError());
  return seen;
}

// ---------------------------------------------------------------- signals

// The console's control handler: the system calls it on a thread of its own
// for Ctrl+C (SIGINT), and for Ctrl+Break, the closing of the console
// window, log-off and shut-down (SIGTERM). It takes Ctrl+C and Ctrl+Break
// over, so the process is not ended by them; the other three end the
// process whatever it does, so it holds them until the agent has quit. The
// C runtime's signal() serves only raise() within the process. A process
// started with Ctrl+C disabled (in a new process group) keeps ignoring it:
// Windows does not call the handler.
namespace {

std::atomic<SignalHandler> g_quit_handler{nullptr};

// The event an installer sets to stop the agents of the member's session
// politely (packaging/windows/installer.nsi names it too; the README
// documents it). "Local\\" keeps it to the session: no other user's session
// can see it.
constexpr wchar_t QUIT_EVENT_NAME[] = L"Local\\ZolvanePanel.Quit";
constexpr wchar_t SESSION_WINDOW_CLASS[] = L"ZolvanePanelSession";

BOOL WINAPI console_control(DWORD event) {
  SignalHandler handler = g_quit_handler.load();
  if (handler == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      handler(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // For these Windows ends the process as soon as the handler returns,
      // which would cut the quit short (a snapshot left in the temporary
      // directory, no closing records). The handler waits instead: the
      // agent's own exit ends this thread, or the system's time limit
      // (about five seconds) ends the process as it would have anyway.
      handler(SIGTERM);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void raised_signal(int signal_number) {
  SignalHandler handler = g_quit_handler.load();
  // The C runtime puts the default back before calling.
  std::signal(signal_number, raised_signal);
  if (handler != nullptr) handler(signal_number);
}

// A program with windows gets no console event at log-off and shut-down,
// and a program without a console gets none at all: those reach it as
// WM_QUERYENDSESSION and WM_ENDSESSION, sent to each top-level window. A
// polite stop (taskkill without /F) posts WM_CLOSE to them, and the
// installer sets the per-session event QUIT_EVENT_NAME. A thread waiting on
// the event (every mode) and, in the full agent, a hidden top-level window of
// the OS layer's own on a thread of its own (watch_session_end) turn each of
// them into SIGTERM, whatever the agent shows at the time (the tray or the
// registration window). The short modes make no window: under Wine the first
// window of a process starts the desktop's process with that process's
// standard streams, which a caller reading them to their end would wait on.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        if (SignalHandler handler = g_quit_handler.load()) {
          handler(SIGTERM);
          // Windows may end the process as soon as this returns: it waits
          // until the agent has quit (and given its handler up), within the
          // system's time limit.
          while (g_quit_handler.load() == handler) ::Sleep(20);
        }
      }
      return 0;
    case WM_CLOSE:
      if (SignalHandler handler = g_quit_handler.load()) handler(SIGTERM);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The session window's thread: the window and its message loop.
void run_session_window() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = session_window_procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = SESSION_WINDOW_CLASS;
  ::RegisterClassW(&window_class);
  if (!::CreateWindowExW(0, SESSION_WINDOW_CLASS, L"Zolvane Panel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                         window_class.hInstance, nullptr)) {
    return;
  }
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// The quit event's thread. The event stays set while the installer stops
// every agent of the session; each acts on it once.
void watch_quit_event() {
  HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, QUIT_EVENT_NAME);
  if (!quit) return;
  if (::WaitForSingleObject(quit, INFINITE) == WAIT_OBJECT_0) {
    if (SignalHandler handler = g_quit_handler.load()) handler(SIGTERM);
  }
  ::CloseHandle(quit);
}

void start_thread(void (*body)()) {
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* f) -> DWORD {
        reinterpret_cast<void (*)()>(f)();
        return 0;
      },
      reinterpret_cast<void*>(body), 0, nullptr);
  if (thread) ::CloseHandle(thread);
}

void install(SignalHandler handler) {
  static std::atomic<bool> registered{false};
  static std::once_flag watching;
  g_quit_handler.store(handler);
  const bool wanted = handler != nullptr;
  if (registered.exchange(wanted) != wanted) ::SetConsoleCtrlHandler(console_control, wanted ? TRUE : FALSE);
  if (wanted) std::call_once(watching, [] { start_thread(watch_quit_event); });
}

}  // namespace

void watch_session_end() noexcept {
  static std::once_flag started;
  std::call_once(started, [] { start_thread(run_session_window); });
}

void handle_quit_signals(SignalHandler handler) noexcept {
  install(handler);
  for (int signal_number : {SIGINT, SIGTERM}) {
    if (std::signal(signal_number, raised_signal) == SIG_IGN) std::signal(signal_number, SIG_IGN);
  }
}

void default_quit_signals() noexcept {
  install(nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

struct QuitSignalScope::Saved {
  SignalHandler previous_handler = nullptr;
  void (*previous[2])(int) = {SIG_DFL, SIG_DFL};
};

QuitSignalScope::QuitSignalScope(SignalHandler handler) : saved_(std::make_unique<Saved>()) {
  saved_->previous_handler = g_quit_handler.load();
  install(handler);
  saved_->previous[0] = std::signal(SIGINT, raised_signal);
  saved_->previous[1] = std::signal(SIGTERM, raised_signal);
}

QuitSignalScope::~QuitSignalScope() {
  std::signal(SIGINT, saved_->previous[0]);
  std::signal(SIGTERM, saved_->previous[1]);
  install(saved_->previous_handler);
}

void exit_now(int status) noexcept { std::_Exit(status); }

// No process dies by a signal on Windows; the status is what a POSIX shell
// would report for that death (130 for Ctrl+C, 143 for SIGTERM).
void end_by_signal(int signal_number) noexcept { std::_Exit(128 + signal_number); }

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void ignore_broken_pipes() noexcept {}

void attach_parent_console() noexcept {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  bool out_missing = out == nullptr || out == INVALID_HANDLE_VALUE;
  bool err_missing = err == nullptr || err == INVALID_HANDLE_VALUE;
  if (!out_missing && !err_missing) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime's streams too: the agent writes through both.
  if (out_missing && std::freopen("CONOUT$", "w", stdout)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  }
  if (err_missing && std::freopen("CONOUT$", "w", stderr)) {
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
}

// A semaphore counts the bytes in a small ring; post() may run on the C
// runtime's signal thread.
struct SignalChannel::State {
  static constexpr unsigned kSize = 64;
  HANDLE semaphore = nullptr;
  std::atomic<unsigned> written{0};
  unsigned read = 0;
  std::atomic<unsigned char> ring[kSize]{};
};

SignalChannel::SignalChannel() : state_(std::make_unique<State>()) {
  state_->semaphore = ::CreateSemaphoreW(nullptr, 0, State::kSize, nullptr);
  if (state_->semaphore == nullptr) {
    throw std::system_error(windows_error(::GetLastError()), "cannot create a semaphore");
  }
}

SignalChannel::~SignalChannel() { ::CloseHandle(state_->semaphore); }

void SignalChannel::post(unsigned char byte) noexcept {
  unsigned slot = state_->written.fetch_add(1);
  state_->ring[slot % State::kSize].store(byte);
  ::ReleaseSemaphore(state_->semaphore, 1, nullptr);
}

std::optional<unsigned char> SignalChannel::receive() noexcept {
  if (::WaitForSingleObject(state_->semaphore, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  return state_->ring[state_->read++ % State::kSize].load();
}

SignalChannel::Wait SignalChannel::wait_posted(std::chrono::milliseconds timeout) noexcept {
  DWORD rc = ::WaitForSingleObject(state_->semaphore, static_cast<DWORD>(std::max<long long>(timeout.count(), 0)));
  if (rc == WAIT_TIMEOUT) return Wait::TimedOut;
  if (rc != WAIT_OBJECT_0) return Wait::Failed;
  // Only looked at: the count goes back.
  ::ReleaseSemaphore(state_->semaphore, 1, nullptr);
  return Wait::Posted;
}

void SignalChannel::drain() noexcept {
  while (::WaitForSingleObject(state_->semaphore, 0) == WAIT_OBJECT_0) ++state_->read;
}

// ---------------------------------------------------------------- processes

void set_current_thread_name(const char* name) noexcept {
  // SetThreadDescription exists from Windows 10 1607 on.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto describe = kernel ? reinterpret_cast<Describe>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                         : nullptr;
  if (describe == nullptr) return;
  std::wstring wide(name, name + std::strlen(name));
  describe(::GetCurrentThread(), wide.c_str());
}

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (args == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(utf8(std::wstring_view(args[i])));
  ::LocalFree(args);
  return out;
}

long long current_process_id() noexcept { return static_cast<long long>(::GetCurrentProcessId()); }

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name(name.begin(), name.end());  // names are ASCII
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The value may change between the two calls: ask again until it fits.
  std::wstring value;
  for (;;) {
    value.assign(size, L'\0');
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < size) {
      value.resize(length);
      return utf8(std::wstring_view(value));
    }
    size = length;
  }
}

void unset_environment_variable(const char* name) noexcept {
  // An empty value removes the variable from the C runtime's copy and from
  // the process's environment block.
  ::_putenv_s(name, "");
}

fs::path account_home_directory() {
  PWSTR profile = nullptr;
  fs::path home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) home = profile;
  ::CoTaskMemFree(profile);
  return home;
}

std::tm local_time(std::time_t t) noexcept {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

// Windows has a stack walker (CaptureStackBackTrace), but no symbols
// without the debugging help library and a program database beside the
// executable: a trace of bare addresses would say nothing.
std::vector<std::string> stack_trace(int) { return {}; }

double strtod_c_locale(const char* text, const char** end) noexcept {
  static const _locale_t c_locale = ::_create_locale(LC_NUMERIC, "C");
  char* stop = nullptr;
  double value = ::_strtod_l(text, &stop, c_locale);
  *end = stop;
  return value;
}

std::array<unsigned char, 32> sha256(std::string_view first, std::string_view second) noexcept {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return
        static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return handle;
  }();
  std::array<unsigned char, 32> out{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (algorithm == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    return out;
  }
  bool ok = true;
  for (std::string_view part : {first, second}) {
    while (ok && !part.empty()) {
      ULONG n = part.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(part.size());
      ok = BCRYPT_SUCCESS(
          ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())), n, 0));
      part.remove_prefix(n);
    }
  }
  std::array<unsigned char, 32> digest{};
  if (ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) out = digest;
  ::BCryptDestroyHash(hash);
  return out;
}

// ---------------------------------------------------------------- modules

void* load_module_symbol(const fs::path& file, const char* symbol, std::string& failure) {
  // Never freed: GUI toolkits cannot be unloaded safely. The module's own
  // directory is searched for the libraries it needs.
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    failure = "cannot load " + utf8(file) + " (error " + std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  void* address = reinterpret_cast<void*>(::GetProcAddress(module, symbol));
  if (address == nullptr) failure = utf8(file) + " has no " + symbol;
  return address;
}

fs::path write_private_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                 std::string_view data) {
  static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name(prefix.begin(), prefix.end());
    for (int i = 0; i < 6; ++i) name += kAlphabet[random() % 62];
    name.append(suffix.begin(), suffix.end());
    fs::path file = dir / name;
    Handle h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      fail("cannot create the file", file, error);
    }
    if (!write_all_to(h.get(), data)) {
      DWORD error = ::GetLastError();
      h.close();
      ::DeleteFileW(file.c_str());
      fail("cannot write the file", file, error);
    }
    return file;
  }
  fail("cannot create a file in", dir, ERROR_FILE_EXISTS);
}

}  // namespace zolvane::os

namespace zolvane {

Platform running_platform() { return Platform::Windows; }

}  // namespace zolvane
