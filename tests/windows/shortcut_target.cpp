// Prints what a shortcut (.lnk) starts, one field a line: the target's path,
// its arguments, its working directory and its icon's location, as the
// shell reads them. The installer's test reads the Startup shortcut with it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

namespace {

// The length -1 makes the count include the terminator, so "ab" gives n = 3 and a string of 2
// bytes. Empty text gives 1 and a failed conversion 0; both return an empty string.
std::string utf8(const wchar_t* text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  // The terminator, the nth byte, lands on the null that the string already keeps after its last
  // character.
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shortcut_target FILE.lnk\n");
    return 2;
  }
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  int status = 1;
  // The order matters: each call uses the pointer that the one before it filled, and a failure
  // leaves the later pointers null.
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(argv[1], STGM_READ))) {
    wchar_t path[MAX_PATH * 4] = {}, arguments[MAX_PATH * 4] = {}, directory[MAX_PATH * 4] = {},
            icon[MAX_PATH * 4] = {};
    int icon_index = 0;
    // SLGP_RAWPATH leaves environment variables in the path unexpanded.
    if (SUCCEEDED(link->GetPath(path, MAX_PATH * 4, nullptr, SLGP_RAWPATH)) &&
        SUCCEEDED(link->GetArguments(arguments, MAX_PATH * 4)) &&
        SUCCEEDED(link->GetWorkingDirectory(directory, MAX_PATH * 4)) &&
        SUCCEEDED(link->GetIconLocation(icon, MAX_PATH * 4, &icon_index))) {
      std::printf("%s\n%s\n%s\n%s,%d\n", utf8(path).c_str(), utf8(arguments).c_str(), utf8(directory).c_str(),
                  utf8(icon).c_str(), icon_index);
      status = 0;
    }
  } else {
    std::fprintf(stderr, "shortcut_target: cannot read the shortcut\n");
  }
  // Both interfaces go before CoUninitialize, since their objects may not be used once COM is shut
  // down.
  if (file) file->Release();
  if (link) link->Release();
  ::CoUninitialize();
  return status;
}
