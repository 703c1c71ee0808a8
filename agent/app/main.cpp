// The process entry point: the configuration is settled first (a bad
// environment setting stops the program before anything else runs), then the
// agent's main runs and its result becomes the exit status. A failure that no
// boundary inside catches is reported here.
#include <curl/curl.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/agent.h"
#include "base/config.h"
#include "os/background_work.h"
#include "os/interrupt.h"
#include "os/os.h"

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

}  // namespace

int main(int argc, char** argv) {
  zolvane::os::attach_parent_console();
  // A closed pipe must come back as a write error, not end the process.
  zolvane::os::ignore_broken_pipes();
  // Either would open the registration page to remote inspection, whatever
  // the window's own settings say.
  zolvane::os::unset_environment_variable("WEBKIT_INSPECTOR_SERVER");
  zolvane::os::unset_environment_variable("WEBKIT_INSPECTOR_HTTP_SERVER");
  zolvane::install_interrupt_handler();
  try {
    zolvane::config();
  } catch (const zolvane::ConfigError& e) {
    std::fprintf(stderr, "zolvane_panel: error: %s\n", e.what());
    return 1;
  }
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "zolvane_panel: error: cannot initialise the HTTP client\n");
    return 1;
  }
  try {
    std::vector<std::string> args = zolvane::os::program_arguments(argc, argv);
    int status = zolvane::agent::main(args);
    // A mode ended by SIGTERM has cleaned up by now; the sender sees the
    // signal's own ending.
    zolvane::end_like_sigterm_if_asked();
    if (zolvane::background_work::any_running()) {
      // A thread still inside a pass or an endpoint call is cut off here;
      // the static destructors it would race with are skipped. Log records
      // are written unbuffered, so only the standard streams need a flush.
      std::fflush(nullptr);
      std::_Exit(status);
    }
    return status;
  } catch (const zolvane::KeyboardInterrupt&) {
    zolvane::end_like_sigterm_if_asked();
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zolvane_panel: fatal error: %s: %s\n", type_name(typeid(e)).c_str(), e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "zolvane_panel: fatal error: unknown failure\n");
    return 1;
  }
}
