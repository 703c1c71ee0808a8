// Each platform loads the modules built for it: a name from another
// platform's table would make the loader report "not installed" for a
// module that is in the bundle.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ui/registration_window.h"
#include "ui/tray.h"

namespace zolvane {
namespace {

struct ModuleFiles {
  Platform platform;
  std::string_view tray;
  std::string_view webview;
};

TEST(ModuleFiles, EachPlatformNamesItsOwnTrayAndWindowModules) {
  const ModuleFiles cases[] = {
      {Platform::Other, "zolvane_ui_tray_gtk.so", "zolvane_ui_webview_gtk.so"},
      {Platform::MacOS, "zolvane_ui_tray_macos.dylib", "zolvane_ui_webview_macos.dylib"},
      {Platform::Windows, "zolvane_ui_tray_win32.dll", "zolvane_ui_webview_win32.dll"},
  };
  for (const ModuleFiles& c : cases) {
    SCOPED_TRACE(std::string(c.tray));
    EXPECT_EQ(tray::tray_module_file(c.platform), c.tray);
    EXPECT_EQ(registration_window::webview_module_file(c.platform), c.webview);
  }
}

}  // namespace
}  // namespace zolvane
