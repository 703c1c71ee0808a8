// Shows the real tray icon (through the tray module) for the state in its own
// environment's HOME, with callbacks that report on standard output, one
// line each, flushed: "open-registration", "paused true|false", "quit",
// and "run returned" when run has ended. With TRAY_SHOW_HOLD_FILE set, the
// registration callback then waits (at most 30 s) for that file to exist,
// as a window would wait for the member, and says "open-registration done". Quit stops the tray; pausing calls
// toggle_pause as the full agent does. Log records also go to standard error.
// Exit status: 0 after run returned, 1 when the tray could not be shown.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/config.h"
#include "base/logging.h"
#include "os/platform.h"
#include "ui/tray.h"

int main() {
  using zolvane::tray::TrayController;
  try {
    zolvane::ensure_dirs();
    zolvane::logging::setup(zolvane::config().LOG_FILE, zolvane::line_end(zolvane::running_platform()), true);
    TrayController* tray = nullptr;
    auto say = [](const char* line) {
      std::printf("%s\n", line);
      std::fflush(stdout);
    };
    TrayController controller({
        .on_open_registration =
            [&] {
              say("open-registration");
              if (const char* hold = std::getenv("TRAY_SHOW_HOLD_FILE")) {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < deadline) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                say("open-registration done");
              }
            },
        .on_pause_toggle = [&] { say(tray->toggle_pause() ? "paused true" : "paused false"); },
        .on_quit =
            [&] {
              say("quit");
              tray->stop();
            },
    });
    tray = &controller;
    controller.run();
    say("run returned");
    zolvane::logging::shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tray_show: %s\n", e.what());
    return 1;
  }
}
