// The registration window: the panel's registration page in a native window,
// and the bridge through which the page's script registers, signs in and
// closes the window. The bridge's logic (RegistrationApi) is plain code that
// runs without a display; the window itself is drawn by a user-interface
// module loaded only when a window is about to open (webview_backend.h).
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "os/event.h"
#include "os/platform.h"
#include "state/json_text.h"
#include "ui/webview_backend.h"

namespace zolvane::registration_window {

// "zolvane_panel.registration_window".
logging::Logger& log();

inline constexpr std::string_view PAGE_FILE = "registration.html";
inline constexpr std::string_view TITLE_SUFFIX = ", Panel Registration";
inline constexpr int WINDOW_WIDTH = 820;
inline constexpr int WINDOW_HEIGHT = 900;
// The file names of the modules that draw the window: WebKitGTK on Linux
// and other systems, WKWebView on macOS, WebView2 on Windows.
inline constexpr std::string_view WEBVIEW_MODULE_FILE = "zolvane_ui_webview_gtk.so";
inline constexpr std::string_view WEBVIEW_MODULE_FILE_MACOS = "zolvane_ui_webview_macos.dylib";
inline constexpr std::string_view WEBVIEW_MODULE_FILE_WINDOWS = "zolvane_ui_webview_win32.dll";

// The page is not where it should be: "Registration UI not found at {path}".
class MissingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The window module cannot be loaded (`no_module`) or the window cannot be
// created.
class WindowError : public std::runtime_error {
 public:
  explicit WindowError(const std::string& what, bool no_module = false)
      : std::runtime_error(what), no_module(no_module) {}
  bool no_module;
};

// An open window as the bridge knows it: the module's table and its handle.
struct WindowHandle {
  const zolvane_webview_backend* backend = nullptr;
  void* window = nullptr;
};

// The bridge between the page and the agent, one per opening. submit_* and
// close_window are called by the page, on threads other than the GUI
// thread, possibly overlapping; attach and wait are for the host.
//
// The window is destroyed (window_destroy) with the lock held, so that the
// host can detach it (attach with an empty handle) before releasing it and
// no late call reaches a released window.
class RegistrationApi {
 public:
  RegistrationApi();
  RegistrationApi(const RegistrationApi&) = delete;
  RegistrationApi& operator=(const RegistrationApi&) = delete;

  // Records the window; an empty handle detaches it.
  void attach(WindowHandle window);
  // The bridge results; failures of the state write after a successful
  // request pass to the caller. The password goes to the endpoint only: it
  // is neither logged nor stored.
  Json submit_registration(const Json& user_data);
  Json submit_login(const std::string& email, const std::string& password);
  // Closes the attached window, if any, then sets _done.
  void close_window();
  // Blocks until _done is set, then gives the window result.
  Json wait();

  // Sets _done; the window's closed event calls it.
  void _mark_closed();

 private:
  Json result() const;
  void set_result(Json result);

  mutable std::mutex mutex_;  // guards _window and _result
  WindowHandle _window;
  agent::Event _done;
  Json _result;
};

// A call from the page, checked: one of the bridge's three methods with its
// arguments (a JSON array), whichever transport carried it.
struct BridgeCall {
  enum class Kind { SubmitRegistration, SubmitLogin, CloseWindow } kind;
  std::string method;
  Json args;
};
// Throws std::invalid_argument for an unknown method or arguments that do
// not fit it; the failure's text never holds an argument's value.
BridgeCall _parse_call(const char* method, const char* args_json);
// Runs the call on `api`; close_window gives null.
Json _run_call(RegistrationApi& api, const BridgeCall& call);
// A failure's text as the page is shown it, whichever transport answers.
std::string _failure_text(const std::exception_ptr& failure);

// The file name of the window module for `platform`.
std::string_view webview_module_file(Platform platform);

// The page's full path: resource_dir()/registration.html.
std::filesystem::path page_path();

// Opens the window on the calling (main) thread, runs its GUI loop until it
// has closed and gives the window result. Where no window can be had (the
// module is not installed; on Windows also when the window cannot be
// created, which is how a missing WebView2 runtime shows), serves the page
// to the default browser instead (browser_page.h) and gives the result of
// that registration once the page has closed or gone quiet. Throws
// MissingFileError when the page is missing (nothing is opened) and
// WindowError when neither a window nor the browser can show it.
Json open_registration_window();
// Whether a window that cannot be created on `platform` sends the member to
// the browser: on Windows, where the WebView2 runtime may be missing.
bool browser_when_window_fails(Platform platform);
// The same with the window drawn by `backend` and showing `page` (the
// product's form passes the loaded module and page_path()). The page is
// checked first: MissingFileError, and nothing of `backend` is used, when it
// does not exist. Page calls are served on detached worker threads, each
// holding a background_work::Token and its share of the bridge, so a call
// still waiting for the endpoint when the window closes finishes on its own.
// A keyboard interrupt requested while the window is open closes it.
Json open_registration_window(const zolvane_webview_backend& backend, const std::filesystem::path& page);

// Whether this installation's web view module loads here: when it does not,
// a registration can only be served to the browser.
bool window_module_loads();

// When a window is open in this process: raises it and gives true; when the
// page is served to the browser instead, opens it there again.
bool present_open_window();
// When a window is open in this process: closes it (or stops serving the
// page to the browser), so that the open_registration_window running it
// returns (used by the full agent's
// quit, which must not leave a nested window loop running).
void close_open_window();

// --register: 0 when a registration or login completed, after which
// `upload_pass` runs once (the caller's pass: the window knows nothing of
// how visits are sent), else 1. A missing page propagates as
// MissingFileError.
int _cmd_register(const std::function<void()>& upload_pass);

}  // namespace zolvane::registration_window
