#include "ui/registration_window.h"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.h"
#include "os/background_work.h"
#include "os/interrupt.h"
#include "os/local_server.h"
#include "os/platform.h"
#include "state/storage.h"
#include "ui/browser_page.h"
#include "ui/ui_module.h"
#include "upload/uploader.h"

namespace zolvane::registration_window {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoUidRegistration = "Server did not return a UID. Please contact support.";
constexpr const char* kNoUidLogin = "Server did not return a UID.";
constexpr const char* kInvalidCredentials = "Invalid email or password.";
constexpr const char* kLegacyAccount =
    "This email is registered but doesn't have a password on file yet. Please use the full registration form to "
    "add one.";

Json failed(Json error) {
  Json result = Json::object();
  result["success"] = false;
  result["error"] = std::move(error);
  return result;
}

Json member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? Json(nullptr) : *it;
}

// The first of `doc`'s members `keys` that is set, else null.
Json first_set(const Json& doc, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (is_set(doc, key)) return member(doc, key);
  }
  return nullptr;
}

// A received value as text, the way the endpoint's other clients print it:
// text as it is, None, True and False, numbers in their JSON form (raw
// numbers verbatim), objects and arrays as their JSON text.
std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return to_request_text(value);
}

}  // namespace

logging::Logger& log() { return logging::get_logger("zolvane_panel.registration_window"); }

// ------------------------------------------------------------ the bridge

RegistrationApi::RegistrationApi() : _result(Json::object({{"completed", false}})) {}

void RegistrationApi::attach(WindowHandle window) {
  std::lock_guard lock(mutex_);
  _window = window;
}

Json RegistrationApi::submit_registration(const Json& user_data) {
  Json answer;
  try {
    answer = uploader::register_user(user_data);
  } catch (...) {
    log().exception(std::current_exception(), "Registration failed");
    return failed(_failure_text(std::current_exception()));
  }

  Json client_uid = first_set(user_data, {"uid"});
  Json answer_uid = first_set(answer, {"uid", "userId"});
  Json chosen = is_set(answer_uid) ? answer_uid : client_uid;
  if (!is_set(chosen)) chosen = storage::stored_uid();
  if (!is_set(chosen)) return failed(kNoUidRegistration);

  Json profile = user_data;
  if (is_set(answer_uid) && is_set(client_uid) && answer_uid != client_uid) {
    log().info("Lambda merged this install to an existing identity: canonical_uid=%s (client had proposed %s, "
               "isExistingUser=%s)",
               plain_text(answer_uid).c_str(), plain_text(client_uid).c_str(),
               plain_text(member(answer, "isExistingUser")).c_str());
    profile["uid"] = answer_uid;
  }
  storage::mark_registered(plain_text(chosen), profile);

  bool existing = is_set(answer, "isExistingUser");
  Json result = Json::object();
  result["completed"] = true;
  result["uid"] = chosen;
  result["isExistingUser"] = existing;
  set_result(std::move(result));

  Json reply = Json::object();
  reply["success"] = true;
  reply["uid"] = std::move(chosen);
  reply["isExistingUser"] = existing;
  return reply;
}

Json RegistrationApi::submit_login(const std::string& email, const std::string& password) {
  Json answer;
  try {
    answer = uploader::login_user(email, password);
  } catch (...) {
    log().exception(std::current_exception(), "Login failed");
    std::string text = _failure_text(std::current_exception());
    bool rejected = text.find("401") != std::string::npos || text.find("Invalid email or password") != std::string::npos;
    return failed(rejected ? kInvalidCredentials : text);
  }

  if (is_set(answer, "success")) {
    Json uid = first_set(answer, {"uid"});
    if (!is_set(uid)) return failed(kNoUidLogin);
    std::string uid_text = plain_text(uid);
    // A profile that is not a map has nothing to keep.
    Json profile = first_set(answer, {"user_data"});
    if (!profile.is_object()) profile = Json::object();
    profile["email"] = is_set(profile, "email") ? profile["email"] : Json(email);
    profile["uid"] = uid_text;
    storage::mark_registered(uid_text, profile);

    Json result = Json::object();
    result["completed"] = true;
    result["uid"] = uid_text;
    result["loggedIn"] = true;
    set_result(std::move(result));

    Json reply = Json::object();
    reply["success"] = true;
    reply["uid"] = uid_text;
    return reply;
  }
  if (is_set(answer, "legacyUser")) {
    Json reply = Json::object();
    reply["success"] = false;
    reply["legacyUser"] = true;
    reply["error"] = kLegacyAccount;
    return reply;
  }
  return failed(is_set(answer, "error") ? answer["error"] : Json("Login failed."));
}

void RegistrationApi::close_window() {
  {
    std::lock_guard lock(mutex_);
    if (_window.backend != nullptr && _window.window != nullptr) _window.backend->window_destroy(_window.window);
  }
  _done.set();
}

Json RegistrationApi::wait() {
  while (!_done.wait(std::chrono::hours(1))) {
  }
  return result();
}

void RegistrationApi::_mark_closed() { _done.set(); }

Json RegistrationApi::result() const {
  std::lock_guard lock(mutex_);
  return _result;
}

void RegistrationApi::set_result(Json result) {
  std::lock_guard lock(mutex_);
  _result = std::move(result);
}

// ------------------------------------------------------------ page calls

// Checks a call from the page. The argument values are never put in a
// failure's text: a login's second one is the password.
BridgeCall _parse_call(const char* method, const char* args_json) {
  std::string name = method != nullptr ? method : "";
  std::optional<Json> args = args_json != nullptr ? parse_json(args_json) : std::nullopt;
  if (!args || !args->is_array()) throw std::invalid_argument("Bridge call " + name + ": arguments are not a JSON array");
  if (name == "submit_registration") {
    if (args->size() != 1 || !(*args)[0].is_object()) {
      throw std::invalid_argument("submit_registration expects one argument, the form object");
    }
    return {BridgeCall::Kind::SubmitRegistration, name, std::move(*args)};
  }
  if (name == "submit_login") {
    if (args->size() != 2 || !(*args)[0].is_string() || !(*args)[1].is_string()) {
      throw std::invalid_argument("submit_login expects two texts, the e-mail address and the password");
    }
    return {BridgeCall::Kind::SubmitLogin, name, std::move(*args)};
  }
  if (name == "close_window") {
    if (!args->empty()) throw std::invalid_argument("close_window expects no arguments");
    return {BridgeCall::Kind::CloseWindow, name, std::move(*args)};
  }
  throw std::invalid_argument("Unknown bridge method: " + name);
}

Json _run_call(RegistrationApi& api, const BridgeCall& call) {
  switch (call.kind) {
    case BridgeCall::Kind::SubmitRegistration:
      return api.submit_registration(call.args[0]);
    case BridgeCall::Kind::SubmitLogin:
      return api.submit_login(call.args[0].get<std::string>(), call.args[1].get<std::string>());
    case BridgeCall::Kind::CloseWindow:
      api.close_window();
      return nullptr;
  }
  return nullptr;
}

// ------------------------------------------------------------ the window

namespace {

struct OpenWindow {
  const zolvane_webview_backend* backend;
  void* window;
};

// The windows open in this process, innermost last. Only the GUI thread
// opens and releases windows; the lock keeps a close from another thread
// off a window being released.
std::mutex open_windows_mutex;
std::vector<OpenWindow> open_windows;

// What the module's callbacks reach through their context, for one opening.
struct Opening {
  std::shared_ptr<RegistrationApi> api;
};

void serve_call(RegistrationApi& api, const BridgeCall& call, zolvane_webview_reply_fn reply, void* reply_context) {
  std::string result_text;
  try {
    result_text = to_request_text(_run_call(api, call));
  } catch (...) {
    log().exception(std::current_exception(), "Bridge call %s failed", call.method.c_str());
    reply(reply_context, nullptr, _failure_text(std::current_exception()).c_str());
    return;
  }
  reply(reply_context, result_text.c_str(), nullptr);
}

// On the GUI thread: checks the call and hands it to a worker thread.
void on_call(void* context, const char* method, const char* args_json, zolvane_webview_reply_fn reply,
             void* reply_context) noexcept {
  try {
    BridgeCall call = _parse_call(method, args_json);
    // Taken here, before the thread exists, so that the process cannot
    // start ending between the window's close and the worker's start.
    auto working = std::make_unique<background_work::Token>();
    std::thread([api = static_cast<Opening*>(context)->api, call = std::move(call), reply, reply_context,
                 working = std::move(working)] { serve_call(*api, call, reply, reply_context); })
        .detach();
  } catch (...) {
    reply(reply_context, nullptr, _failure_text(std::current_exception()).c_str());
  }
}

void on_closed(void* context) noexcept { static_cast<Opening*>(context)->api->_mark_closed(); }

// Owns a created window: on the way out, whatever happened, detaches it
// from the bridge and from the record of open windows, then releases it.
class WindowLease {
 public:
  WindowLease(const zolvane_webview_backend& backend, void* window, RegistrationApi& api)
      : backend_(backend), window_(window), api_(api) {
    api_.attach({&backend_, window_});
    std::lock_guard lock(open_windows_mutex);
    open_windows.push_back({&backend_, window_});
  }
  ~WindowLease() {
    api_.attach({});
    {
      std::lock_guard lock(open_windows_mutex);
      std::erase_if(open_windows, [this](const OpenWindow& w) { return w.window == window_; });
    }
    backend_.window_free(window_);
  }
  WindowLease(const WindowLease&) = delete;
  WindowLease& operator=(const WindowLease&) = delete;

 private:
  const zolvane_webview_backend& backend_;
  void* window_;
  RegistrationApi& api_;
};

// While the GUI loop runs, SIGINT or SIGTERM only records a request
// (interrupt.h) and the loop never looks at it: this closes the window when
// one arrives, so that the interrupted mode can end.
class InterruptWatch {
 public:
  InterruptWatch(const zolvane_webview_backend& backend, void* window)
      : thread_([this, &backend, window] {
          while (!stop_.wait(std::chrono::milliseconds(200))) {
            if (interrupt_requested()) {
              backend.window_destroy(window);
              return;
            }
          }
        }) {}
  ~InterruptWatch() {
    stop_.set();
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  agent::Event stop_;
  std::thread thread_;
};

void check_page(const fs::path& page) {
  std::error_code ec;
  if (!fs::exists(page, ec)) throw MissingFileError("Registration UI not found at " + page.string());
}

const zolvane_webview_backend& load_backend() {
  void* entry = nullptr;
  try {
    entry = ui_module::load_symbol(webview_module_file(running_platform()), ZOLVANE_WEBVIEW_BACKEND_SYMBOL);
  } catch (const ui_module::ModuleError& e) {
    throw WindowError(e.what(), /*no_module=*/true);
  }
  const zolvane_webview_backend* table = reinterpret_cast<zolvane_webview_backend_entry>(entry)();
  if (table == nullptr) throw WindowError("the web view module gave no interface");
  return *table;
}

}  // namespace

std::string_view webview_module_file(Platform platform) {
  switch (platform) {
    case Platform::Windows:
      return WEBVIEW_MODULE_FILE_WINDOWS;
    case Platform::MacOS:
      return WEBVIEW_MODULE_FILE_MACOS;
    case Platform::Other:
      break;
  }
  return WEBVIEW_MODULE_FILE;
}

std::string _failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

fs::path page_path() { return resource_dir() / PAGE_FILE; }

Json open_registration_window() {
  fs::path page = page_path();
  check_page(page);
  std::string no_window;
  try {
    return open_registration_window(load_backend(), page);
  } catch (const WindowError& e) {
    // Without a display the browser could not show the page either (on
    // Linux xdg-open would fall back to a text browser in the terminal);
    // only a missing module, or on Windows a missing WebView2 runtime, sends
    // the member to the browser.
    if (!e.no_module && !browser_when_window_fails(running_platform())) throw;
    no_window = e.what();
  }
  log().warning("No registration window can be opened here (%s); opening the registration page in the default browser",
                no_window.c_str());
  try {
    return browser_page::serve_registration_page(page.parent_path(), {.open = os::open_in_default_browser});
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    throw WindowError("no registration window can be opened (" + no_window +
                      "), nor the registration page in the default browser: " + e.what());
  }
}

Json open_registration_window(const zolvane_webview_backend& backend, const fs::path& page) {
  check_page(page);
  if (backend.abi_version != ZOLVANE_WEBVIEW_BACKEND_ABI) {
    throw WindowError("the web view module speaks interface version " + std::to_string(backend.abi_version) +
                      ", not " + std::to_string(ZOLVANE_WEBVIEW_BACKEND_ABI));
  }
  std::error_code ec;
  fs::path address = fs::absolute(page, ec);
  if (ec) address = page;

  Opening opening{std::make_shared<RegistrationApi>()};
  std::string title = std::string(APP_NAME) + std::string(TITLE_SUFFIX);
  char* error = nullptr;
  void* window = backend.window_new(title.c_str(), path_text(address).c_str(), WINDOW_WIDTH, WINDOW_HEIGHT, /*resizable=*/1,
                                    /*text_selectable=*/1, &on_call, &on_closed, &opening, &error);
  if (window == nullptr) {
    std::string why = error != nullptr ? error : "no reason given";
    if (error != nullptr) backend.free_text(error);
    throw WindowError("cannot create the registration window: " + why);
  }
  {
    WindowLease lease(backend, window, *opening.api);
    InterruptWatch watch(backend, window);
    backend.window_run(window, /*developer_tools=*/0);
  }
  // The closed event has set _done; this covers a module that missed it.
  opening.api->_mark_closed();
  return opening.api->wait();
}

bool present_open_window() {
  {
    std::lock_guard lock(open_windows_mutex);
    if (!open_windows.empty()) {
      open_windows.back().backend->window_present(open_windows.back().window);
      return true;
    }
  }
  return browser_page::present_open_page();
}

void close_open_window() {
  {
    std::lock_guard lock(open_windows_mutex);
    for (const OpenWindow& w : open_windows) w.backend->window_destroy(w.window);
  }
  browser_page::stop_open_page();
}

bool browser_when_window_fails(Platform platform) { return platform == Platform::Windows; }

bool window_module_loads() {
  try {
    load_backend();
    return true;
  } catch (const WindowError&) {
    return false;
  }
}

int _cmd_register(const std::function<void()>& upload_pass) {
  storage::initialize_if_needed();
  Json result = open_registration_window();
  if (!is_set(result, "completed")) return 1;
  upload_pass();
  return 0;
}

}  // namespace zolvane::registration_window
