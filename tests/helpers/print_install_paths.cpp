// Prints, as the agent would work them out from where this program lies,
// the resource directory on the first line and then, for each module file
// name given as an argument, one line: the name, a tab, and the first place
// the module loader would find it ("-" when none holds it). Copied beside an
// installed executable, it shows whether the installed files are where the
// agent looks for them.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/config.h"
#include "ui/ui_module.h"

int main(int argc, char** argv) {
  std::printf("%s\n", zolvane::resource_dir().c_str());
  for (int i = 1; i < argc; ++i) {
    std::string found = "-";
    for (const auto& candidate : zolvane::ui_module::candidates(argv[i])) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) {
        found = candidate.string();
        break;
      }
    }
    std::printf("%s\t%s\n", argv[i], found.c_str());
  }
  return 0;
}
