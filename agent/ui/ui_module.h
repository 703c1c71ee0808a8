// Finding and loading the user-interface modules. The core links no GUI
// library; the tray and the registration window are drawn by shared objects
// loaded with dlopen the first time they are needed, so that --once,
// --status and --reset run where no toolkit is installed, and a process that
// never shows a window never maps the web view.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zolvane::ui_module {

// A module cannot be found or loaded, or lacks its entry point.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a module called `file_name` is looked for, in order: beside the
// executable; in a macOS application bundle, its Contents/Frameworks and
// Contents/PlugIns; in the installed module directory relative to it
// (../<library directory>/zolvane-panel, ../lib/x86_64-linux-gnu/zolvane-panel
// in a package for Debian on x86-64), which is also where the build puts them
// in the build tree.
std::vector<std::filesystem::path> candidates(std::string_view file_name);

// Loads the first candidate that loads and gives the address of its exported
// `symbol`. A loaded module is never unloaded (GUI toolkits cannot be), and
// loading the same file again gives the same address. Throws ModuleError
// naming every failure when none can be loaded.
void* load_symbol(std::string_view file_name, const char* symbol);

}  // namespace zolvane::ui_module
