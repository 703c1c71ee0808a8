// The Windows side of the shared fixtures (test_support.h): temporary
// directories and running programs with CreateProcessW. Programs started in
// the background are not offered: the Windows tests start none.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "os/os.h"
#include "support/test_support.h"

namespace zolvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "zolvane-test-";
    // The alphabet has 36 letters and digits, so the index stops short of the array's closing
    // zero.
    for (int i = 0; i < 8; ++i) name += kAlphabet[random() % 36];
    fs::path dir = fs::temp_directory_path() / name;
    // create_directory returns false when the name is taken, which leads to another attempt with a
    // new name, so an existing directory is not reused.
    if (fs::create_directory(dir)) {
      path_ = dir;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures, and the second fills a string of that size. Empty text returns
  // earlier because MultiByteToWideChar treats a length of 0 as an error.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// As CommandLineToArgvW reads it back.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. One backslash followed by a quote becomes
    // 1 * 2 + 1 = 3 backslashes and the quote, while a backslash before another character stays
    // single.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Backslashes at the end are doubled because the closing quote follows them; a single one would
  // make that quote part of the argument.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block: this process's, with the overrides applied.
std::wstring environment_block(const ProcessOptions& options) {
  std::map<std::wstring, std::wstring> vars;
  if (!options.clear_environment) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // The search starts at 1 because Windows keeps entries whose names begin with an equals
      // sign, such as the current directory of a drive.
      auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env_overrides) {
    if (value) {
      vars[wide(name)] = wide(*value);
    } else {
      vars.erase(wide(name));
    }
  }
  std::wstring out;
  // Each entry ends with a zero character, and one more ends the block.
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

// Reads until ReadFile fails or returns nothing, which on a pipe comes when the last write handle
// is closed. run_process therefore has to close its own write ends first.
void drain(HANDLE from, std::string* into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) || !::CreatePipe(&err_read, &err_write, &inherit, 0) ||
      !::CreatePipe(&in_read, &in_write, &inherit, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  }
  // The child must not inherit the parent's ends. If it held in_write itself, its standard input
  // would never end.
  for (HANDLE own : {out_read, err_read, in_write}) ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring line;
  for (const auto& a : argv) append_argument(line, wide(a));
  std::wstring env = environment_block(options);
  PROCESS_INFORMATION process{};
  BOOL started = ::CreateProcessW(wide(argv.at(0)).c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &startup, &process);
  // Saved at once, because the CloseHandle calls below may change the last error.
  DWORD start_error = ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ::CloseHandle(in_read);
  if (!started) {
    for (HANDLE h : {out_read, err_read, in_write}) ::CloseHandle(h);
    throw std::system_error(static_cast<int>(start_error), std::system_category(), "CreateProcessW " + argv.at(0));
  }
  ::CloseHandle(process.hThread);
  if (options.stdin_text) {
    DWORD written = 0;
    ::WriteFile(in_write, options.stdin_text->data(), static_cast<DWORD>(options.stdin_text->size()), &written, nullptr);
  }
  ::CloseHandle(in_write);
  ProcessResult result;
  // The two outputs are read at the same time, since a child blocked on a full error pipe would
  // keep the output pipe open and the other drain from ending.
  std::thread err_reader(drain, err_read, &result.err);
  drain(out_read, &result.out);
  err_reader.join();
  ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  // signal stays 0 here. A code above the range of int becomes negative: 0xC0000005 turns into
  // -1073741819.
  result.exit_code = static_cast<int>(code);
  return result;
}

fs::path agent_binary() { return ZOLVANE_BINARY; }

fs::path helper_binary(const std::string& name) { return fs::path(ZOLVANE_TEST_HELPER_DIR) / (name + ".exe"); }

}  // namespace zolvane::testing
