/*
 * Resolves a module's file name to a symbol address by walking an ordered path list, where a
 * candidate that fails to load only adds its reason to the eventual exception.
 */
#include "ui/ui_module.h"

#include <system_error>

#include "base/build_settings.h"
#include "base/config.h"
#include "base/logging.h"
#include "os/os.h"

namespace zolvane::ui_module {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(std::string_view file_name) {
  fs::path exe_dir = executable_dir();
  std::vector<fs::path> out{exe_dir / file_name};
  for (const fs::path& dir : app_bundle_module_dirs(exe_dir)) out.push_back(dir / file_name);
  // Folds the ".." by text alone, without reading the disk: /opt/x/bin/../lib/m becomes
  // /opt/x/lib/m.
  out.push_back((exe_dir / ZOLVANE_INSTALLED_MODULE_DIR_FROM_BIN / file_name).lexically_normal());
  return out;
}

void* load_symbol(std::string_view file_name, const char* symbol) {
  std::string failures;
  for (const fs::path& candidate : candidates(file_name)) {
    std::error_code ec;
    // An absent or unreadable candidate leaves no trace in `failures`, so empty `failures` after
    // the loop means "not installed".
    if (!fs::exists(candidate, ec)) continue;
    std::string failure;
    void* address = os::load_module_symbol(candidate, symbol, failure);
    if (address == nullptr) {
      // The leading "; " lets each reason follow the file name directly in the final message.
      failures += "; " + failure;
      continue;
    }
    logging::get_logger("zolvane_panel").info("Loaded user-interface module %s", path_text(candidate).c_str());
    return address;
  }
  throw ModuleError("cannot load the user-interface module " + std::string(file_name) +
                    (failures.empty() ? ": not installed" : failures));
}

}  // namespace zolvane::ui_module
