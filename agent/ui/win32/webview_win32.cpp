// The Windows user-interface module that draws the registration window: a
// top-level window around a WebView2 control showing the local page, whose
// script reaches the agent through window.zolvaneBridge. Loaded by the core
// at run time (webview_backend.h); it never throws across the boundary.
//
// WebView2Loader.dll, shipped beside this module, is loaded by its full path
// from this module's own folder (never from the search path). When no
// WebView2 runtime is installed, window_new fails with one line saying so,
// and the core takes the member to the browser instead.
//
// The rules are those of the GTK module: only the local page, in the main
// frame, may call the bridge; navigation elsewhere is refused (a link the
// member follows to a web address goes to the default browser); new windows
// are refused; developer tools, host objects, the default context menu and
// the browser's accelerator keys are off; the browser's data lives under the
// agent's data directory. Every window operation runs on the window's own
// thread: window_destroy and the answers of bridge calls are posted to it.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/webview_backend.h"

namespace {

// The interface IDs this module asks for or answers to; WebView2.h only
// declares them.
constexpr IID kIID_EnvironmentCompleted = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr IID kIID_ControllerCompleted = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr IID kIID_WebMessageReceived = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr IID kIID_NavigationStarting = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
constexpr IID kIID_NewWindowRequested = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
constexpr IID kIID_ScriptAdded = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
constexpr IID kIID_Settings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};

constexpr wchar_t kWindowClass[] = L"ZolvanePanelRegistration";
// Carries no data. It is posted rather than acted on directly because DestroyWindow works only on
// the thread that created the window.
constexpr UINT kDestroyMessage = WM_APP + 1;
// lParam holds a PendingReply that the message owns: whoever takes it off the queue must delete it
// and give back its window reference.
constexpr UINT kReplyMessage = WM_APP + 2;

// Defined at document creation, before any script of the page, in the top
// frame only (the page has no frames, and WebView2 adds such scripts to the
// main frame). Calls go out as one JSON text each; answers come back as web
// messages carrying the call's number.
constexpr wchar_t kBridgeScript[] = LR"JS((function () {
  'use strict';
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var post = webview.postMessage.bind(webview);
  var listen = webview.addEventListener.bind(webview);
  var slice = Array.prototype.slice;
  var stringify = JSON.stringify;
  var P = Promise;
  var E = Error;
  var pending = new Map();
  var next = 1;
  listen('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || !pending.has(data.id)) return;
    var settle = pending.get(data.id);
    pending.delete(data.id);
    if (typeof data.error === 'string') settle.reject(new E(data.error));
    else settle.resolve(data.result);
  });
  function call(method, args) {
    return new P(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(stringify({ id: id, method: method, args: stringify(slice.call(args)) }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof E ? e : new E(String(e)));
      }
    });
  }
  var bridge = Object.freeze({
    submit_registration: function () { return call('submit_registration', arguments); },
    submit_login: function () { return call('submit_login', arguments); },
    close_window: function () { return call('close_window', arguments); }
  });
  Object.defineProperty(window, 'zolvaneBridge', { value: bridge, writable: false, configurable: false, enumerable: true });
})();)JS";

// The copy comes from malloc because free_text releases it with free. It includes the terminator,
// and the result is null when memory runs out.
char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A source length of -1 makes the count include the terminator, hence n - 1: "abc" gives n = 4 and
// a string of 3. The second call writes its final zero over the string's own terminator. Null,
// empty or unconvertible text gives an empty string.
std::wstring widen(const char* text) {
  if (text == nullptr || *text == '\0') return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

// The mirror of widen, with the same terminator arithmetic: one é is a single UTF-16 unit but
// gives n = 3, so the result has 2 bytes.
std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Ten characters and a terminator fit the buffer: E_FAIL prints as 0x80004005.
std::string hresult_text(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

// ---- the loader -----------------------------------------------------------

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using RuntimeVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Both pointers may be called only when failure is empty; window_new tests that first.
struct Loader {
  CreateEnvironmentFn create_environment = nullptr;
  RuntimeVersionFn runtime_version = nullptr;
  std::string failure;
};

// WebView2Loader.dll from this module's own folder, by its full path.
const Loader& loader() {
  // A static local, so the search runs once per process even if threads race here. A failure is
  // kept too: later calls return the same text without trying again.
  static Loader loaded = [] {
    Loader l;
    // An address inside this module identifies it, whatever file name it was loaded under. The
    // reference count is left alone, so there is no handle to free.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&loader), &self)) {
      l.failure = "cannot find the module's own folder";
      return l;
    }
    std::wstring path(MAX_PATH, L'\0');
    // A path that doesn't fit is cut and the returned length equals the buffer size, so only n <
    // size proves it whole. Otherwise the buffer doubles, 260 to 520 and so on.
    for (;;) {
      DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) {
        l.failure = "cannot find the module's own folder";
        return l;
      }
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      path.resize(path.size() * 2);
    }
    // Keeps the last separator, so the file name can be appended directly.
    path.erase(path.find_last_of(L"\\/") + 1);
    path += L"WebView2Loader.dll";
    // With a full path, this flag makes Windows look for the library's own dependencies beside it
    // instead of beside the executable. The handle is never freed, since the two entry points must
    // stay callable.
    HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
      l.failure = "cannot load " + narrow(path.c_str()) + " (error " + std::to_string(GetLastError()) + ")";
      return l;
    }
    l.create_environment =
        reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
    l.runtime_version =
        reinterpret_cast<RuntimeVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    if (l.create_environment == nullptr || l.runtime_version == nullptr) {
      l.failure = "WebView2Loader.dll lacks its entry points";
    }
    return l;
  }();
  return loaded;
}

// %LOCALAPPDATA%\ZolvanePanel\WebView2: beside the agent's own data (its
// USER_DATA_DIR on Windows), not beside the executable, which may be
// read-only.
std::wstring user_data_folder() {
  std::wstring base;
  // Asked for its size, the call counts the terminator, so an empty variable gives 1 and is
  // treated like a missing one. The second call returns the length without the terminator, and the
  // last resize trims to that.
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n > 1) {
    base.resize(n);
    n = GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), n);
    base.resize(n);
  }
  if (base.empty()) {
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) base = known;
    // Freed whether or not the call succeeded; CoTaskMemFree ignores null.
    CoTaskMemFree(known);
  }
  return base + L"\\ZolvanePanel\\WebView2";
}

// ---- one window -------------------------------------------------------------

struct Window;

// One bridge call waiting for its answer. It holds a reference to its window and has a single
// owner at a time: first the callee of Window::call, then the posted message, then deliver_reply
// or the WM_NCDESTROY clean-up.
struct PendingReply {
  Window* window;
  long long id;
  bool succeeded = false;
  std::string payload;
};

// Shared by reference count: one reference for the creator (given back by window_free), one for
// the HWND, one for each Handler and one for each PendingReply. A late callback or answer
// therefore still finds valid memory after the window has closed.
struct Window {
  std::atomic<int> refs{1};
  zolvane_webview_call_fn call = nullptr;
  zolvane_webview_closed_fn closed_fn = nullptr;
  void* context = nullptr;

  // Read from any thread (window_destroy, the answers of calls).
  std::atomic<HWND> hwnd{nullptr};
  // Set at WM_DESTROY, before hwnd becomes null at WM_NCDESTROY. Between the two the handle still
  // exists, but nothing new may be started on it.
  std::atomic<bool> closed{false};
  std::wstring page_uri;  // file:///..., as WebView2 reports it
  std::wstring page_path;
  // These three hold COM references that window_free releases; deleting the Window doesn't. They
  // stay null until the asynchronous creation steps have filled them, so users of view and
  // controller test for null.
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  // Set by the first window_run, so that running the loop again doesn't show or raise the window a
  // second time.
  bool ran = false;
};

// Relaxed order is enough, because the caller already holds a reference that keeps the object
// alive.
void window_ref(Window* w) { w->refs.fetch_add(1, std::memory_order_relaxed); }

// Acquire-release order lets the thread that deletes see everything other threads wrote before
// dropping their references. The caller must not touch w afterwards.
void window_unref(Window* w) {
  if (w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete w;
}

// Whether `uri` is the page, fragment aside.
bool is_page(const Window* w, const wchar_t* uri) {
  if (uri == nullptr) return false;
  std::wstring address(uri);
  if (auto hash = address.find(L'#'); hash != std::wstring::npos) address.erase(hash);
  return _wcsicmp(address.c_str(), w->page_uri.c_str()) == 0;
}

// Compares the scheme only, ignoring case. Null and other schemes, such as file or mailto, give
// false.
bool is_web_address(const wchar_t* uri) {
  return uri != nullptr && (_wcsnicmp(uri, L"https://", 8) == 0 || _wcsnicmp(uri, L"http://", 7) == 0);
}

// The shell opens whatever the text names, so both callers check is_web_address first. NOASYNC
// makes the call finish with the string before returning, as the callers free it straight
// afterwards. A failure shows no dialog and is ignored.
void open_in_browser(const wchar_t* uri) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = uri;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
}

// A COM handler object around a function, for WebView2's callbacks.
template <typename Interface, const IID& Iid, typename... Args>
class Handler : public Interface {
 public:
  using Fn = HRESULT (*)(Window*, Args...);
  // The handler keeps the window's memory alive for as long as WebView2 keeps the handler. Its own
  // count starts at 1 for the creator, who must Release it after handing it over; if WebView2
  // didn't keep it, that Release deletes it.
  Handler(Window* w, Fn fn) : window_(w), fn_(fn) { window_ref(w); }
  virtual ~Handler() { window_unref(window_); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied because count_ may not be read once the object has deleted itself.
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(window_, args...); }

 private:
  Window* window_;
  Fn fn_;
  std::atomic<ULONG> count_{1};
};

using EnvironmentHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   kIID_EnvironmentCompleted, HRESULT, ICoreWebView2Environment*>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIID_ControllerCompleted,
                                  HRESULT, ICoreWebView2Controller*>;
using MessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler, kIID_WebMessageReceived, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationHandler = Handler<ICoreWebView2NavigationStartingEventHandler, kIID_NavigationStarting,
                                  ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler, kIID_NewWindowRequested,
                                 ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptHandler = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, kIID_ScriptAdded,
                              HRESULT, LPCWSTR>;

// The destruction is posted, so the WebView2 callback that met the failure returns before the
// window is torn down under it. Once the window has gone, only the debug line is written.
void fail_window(Window* w, const char* what, HRESULT hr) {
  std::string line = std::string("zolvane-webview: ") + what + ": " + hresult_text(hr) + "\n";
  OutputDebugStringA(line.c_str());
  // A window without its page helps nobody; the opener learns from the
  // closed event.
  if (w->hwnd != nullptr) PostMessageW(w->hwnd, kDestroyMessage, 0, 0);
}

// ---- answers --------------------------------------------------------------

void reply_to_call(void* reply_context, const char* result_json, const char* error) {
  // Must run exactly once for each call, on any thread, as it hands the reply on or frees it. A
  // result wins over an error, and with neither the page gets a general text. The payload is
  // copied, so the caller's strings need to last only for this call.
  auto* reply = static_cast<PendingReply*>(reply_context);
  reply->succeeded = result_json != nullptr;
  reply->payload = result_json ? result_json : (error ? error : "the call failed");
  // Read before posting: once the post succeeds, the window's thread may already have deleted the
  // reply. Only when it fails is the reply still owned here.
  Window* w = reply->window;
  // To the window's thread; when the window has gone, dropped there too.
  if (w->hwnd == nullptr || !PostMessageW(w->hwnd, kReplyMessage, 0, reinterpret_cast<LPARAM>(reply))) {
    delete reply;
    window_unref(w);
  }
}

// Runs on the window's thread and consumes the reply in every case, even when the window has
// closed and nothing is sent.
void deliver_reply(PendingReply* reply) {
  Window* w = reply->window;
  if (!w->closed && w->view != nullptr) {
    nlohmann::json message = {{"id", reply->id}};
    if (reply->succeeded) {
      // Parsed so that the page receives a value, not a string: a payload of {"ok":true} for call
      // 7 becomes {"id":7,"result":{"ok":true}}. The false argument turns a parse error into a
      // discarded value instead of an exception.
      nlohmann::json result = nlohmann::json::parse(reply->payload, nullptr, false);
      if (result.is_discarded()) {
        message["error"] = "the agent's answer is not JSON";
      } else {
        message["result"] = std::move(result);
      }
    } else {
      message["error"] = reply->payload;
    }
    // An error text may hold invalid UTF-8, on which a plain dump would throw; here the bad bytes
    // become replacement characters.
    std::wstring text = widen(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    w->view->PostWebMessageAsJson(text.c_str());
  }
  delete reply;
  window_unref(w);
}

// ---- the bridge and navigation ---------------------------------------------

HRESULT on_message(Window* w, ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
  // A bridge message looks like {"id":7,"method":"close_window","args":"[]"}, where args is itself
  // JSON text. Messages that can't be tied to a call are dropped; a malformed call with a usable
  // id is answered with an error, so its promise settles.
  if (w->closed) return S_OK;
  // Both the document that sent the message and the one now shown must be the page, so a message
  // that outlives a change of document is dropped.
  LPWSTR source = nullptr;
  bool from_page = SUCCEEDED(args->get_Source(&source)) && is_page(w, source);
  CoTaskMemFree(source);
  LPWSTR current = nullptr;
  from_page = from_page && SUCCEEDED(sender->get_Source(&current)) && is_page(w, current);
  CoTaskMemFree(current);
  if (!from_page) return S_OK;

  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
  std::string text = narrow(raw);
  CoTaskMemFree(raw);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  // Without a whole-number id no promise can be found to reject. A failed parse is not an object
  // and ends here too. The contains tests come first because indexing a missing key would insert
  // it.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return S_OK;
  long long id = message["id"].get<long long>();
  auto refuse = [&](const char* why) {
    nlohmann::json answer = {{"id", id}, {"error", why}};
    std::wstring reply = widen(answer.dump().c_str());
    sender->PostWebMessageAsJson(reply.c_str());
    return S_OK;
  };
  if (!message.contains("method") || !message["method"].is_string() || !message.contains("args") ||
      !message["args"].is_string()) {
    return refuse("not a call the agent knows");
  }
  std::string method = message["method"].get<std::string>();
  std::string args_json = message["args"].get<std::string>();
  // These names must match the functions in kBridgeScript; a new bridge function has to be added
  // in both places.
  if (method != "submit_registration" && method != "submit_login" && method != "close_window") {
    return refuse("not a call the agent knows");
  }
  // Parsed only to check that it is an array; the callee receives the original text.
  if (!nlohmann::json::parse(args_json, nullptr, false).is_array()) return refuse("not a call the agent knows");

  auto* reply = new (std::nothrow) PendingReply{w, id, false, {}};
  if (reply == nullptr) return refuse("out of memory");
  // Taken before the call, because the answer may come during it or from another thread, and
  // answering gives this reference back. Neither the reply nor its fields may be used after the
  // call.
  window_ref(w);
  w->call(w->context, method.c_str(), args_json.c_str(), reply_to_call, reply);
  return S_OK;
}

HRESULT on_navigation(Window* w, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  // An address that can't be read can't be compared with the page, so the navigation is cancelled.
  if (FAILED(args->get_Uri(&uri))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  // The first Navigate from on_script_added also comes through here and passes as the page.
  // Anything else is cancelled; a web address goes to the browser only when the member started the
  // navigation, so a script redirect is simply stopped.
  if (!is_page(w, uri)) {
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user && is_web_address(uri)) open_in_browser(uri);
    args->put_Cancel(TRUE);
  }
  CoTaskMemFree(uri);
  return S_OK;
}

HRESULT on_new_window(Window*, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  LPWSTR uri = nullptr;
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (SUCCEEDED(args->get_Uri(&uri)) && user && is_web_address(uri)) open_in_browser(uri);
  CoTaskMemFree(uri);
  // Marked as handled with no window supplied, which keeps WebView2 from opening a pop-up of its
  // own.
  args->put_Handled(TRUE);
  return S_OK;
}

HRESULT on_script_added(Window* w, HRESULT hr, LPCWSTR) {
  if (FAILED(hr)) {
    fail_window(w, "cannot add the bridge to the page", hr);
    return S_OK;
  }
  // Only now, so that the page never runs without its bridge.
  if (!w->closed && w->view != nullptr) {
    HRESULT nav = w->view->Navigate(w->page_uri.c_str());
    if (FAILED(nav)) fail_window(w, "cannot show the page", nav);
  }
  return S_OK;
}

void fit_to_window(Window* w) {
  // WM_SIZE arrives while the web view is still being created; on_controller calls this again to
  // apply the size the window has by then.
  if (w->controller == nullptr) return;
  RECT bounds;
  GetClientRect(w->hwnd, &bounds);
  w->controller->put_Bounds(bounds);
}

HRESULT on_controller(Window* w, HRESULT hr, ICoreWebView2Controller* controller) {
  if (FAILED(hr) || controller == nullptr) {
    fail_window(w, "cannot create the web view", hr);
    return S_OK;
  }
  // The window closed while the controller was being made. WM_DESTROY has already run without it,
  // so it must be closed here.
  if (w->closed) {
    controller->Close();
    return S_OK;
  }
  // The pointer is lent for the callback only, so keeping it needs a reference. The view from
  // get_CoreWebView2 already comes with one.
  controller->AddRef();
  w->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&w->view)) || w->view == nullptr) {
    fail_window(w, "cannot reach the web view", E_FAIL);
    return S_OK;
  }
  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(w->view->get_Settings(&settings)) && settings != nullptr) {
    // Set before on_script_added navigates, because WebView2 applies several settings only from
    // the next navigation.
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    // The bridge needs both web messages and scripts.
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsScriptEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // Reload, print, find and the like would lose what the member typed.
    ICoreWebView2Settings3* settings3 = nullptr;
    // A later interface that an older runtime may lack; the query then fails and this one setting
    // is skipped.
    if (SUCCEEDED(settings->QueryInterface(kIID_Settings3, reinterpret_cast<void**>(&settings3))) && settings3) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      settings3->Release();
    }
    settings->Release();
  }
  EventRegistrationToken token;
  // The handlers are registered before the first navigation, so that one is filtered as well. The
  // view holds them, they hold the Window, and the Window holds the view; window_free breaks this
  // ring by releasing the view. They are never removed singly, so one token variable serves all
  // three.
  auto* message = new MessageHandler(w, on_message);
  w->view->add_WebMessageReceived(message, &token);
  message->Release();
  auto* navigation = new NavigationHandler(w, on_navigation);
  w->view->add_NavigationStarting(navigation, &token);
  navigation->Release();
  auto* new_window = new NewWindowHandler(w, on_new_window);
  w->view->add_NewWindowRequested(new_window, &token);
  new_window->Release();
  fit_to_window(w);
  controller->put_IsVisible(TRUE);
  auto* script = new ScriptHandler(w, on_script_added);
  // The script is added asynchronously; loading the page waits for on_script_added.
  HRESULT added = w->view->AddScriptToExecuteOnDocumentCreated(kBridgeScript, script);
  script->Release();
  if (FAILED(added)) fail_window(w, "cannot add the bridge to the page", added);
  return S_OK;
}

HRESULT on_environment(Window* w, HRESULT hr, ICoreWebView2Environment* environment) {
  if (FAILED(hr) || environment == nullptr) {
    fail_window(w, "cannot start the WebView2 runtime", hr);
    return S_OK;
  }
  // Closed in the meantime: nothing has been kept yet, so there is nothing to undo.
  if (w->closed) return S_OK;
  environment->AddRef();
  w->environment = environment;
  auto* handler = new ControllerHandler(w, on_controller);
  HRESULT created = environment->CreateCoreWebView2Controller(w->hwnd, handler);
  handler->Release();
  if (FAILED(created)) fail_window(w, "cannot create the web view", created);
  return S_OK;
}

// ---- the window procedure ----------------------------------------------------

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for the messages sent during CreateWindowExW, before window_new stores the pointer, and
  // again after WM_NCDESTROY clears it.
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_SIZE:
      if (w != nullptr) fit_to_window(w);
      return 0;
    case kDestroyMessage:
      DestroyWindow(hwnd);
      return 0;
    case kReplyMessage:
      deliver_reply(reinterpret_cast<PendingReply*>(lparam));
      return 0;
    case WM_DESTROY:
      // The flag is set first, so code re-entered from Close or from the callback already sees a
      // closed window, and the callback can't run twice. No quit message is posted: window_run
      // stops by reading the flag.
      if (w != nullptr && !w->closed) {
        w->closed = true;
        if (w->controller != nullptr) w->controller->Close();
        if (w->closed_fn != nullptr) w->closed_fn(w->context);
      }
      return 0;
    case WM_NCDESTROY:
      if (w != nullptr) {
        // Replies still queued for this window are released here: posted
        // messages of a destroyed window are never dispatched.
        MSG pending;
        while (PeekMessageW(&pending, hwnd, kReplyMessage, kReplyMessage, PM_REMOVE)) {
          auto* reply = reinterpret_cast<PendingReply*>(pending.lParam);
          Window* owner = reply->window;
          delete reply;
          window_unref(owner);
        }
        // Cleared before the reference goes, since other threads read it to decide whether they
        // can post. The last window_unref may free w, so nothing after it uses w.
        w->hwnd = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        window_unref(w);
      }
      return DefWindowProcW(hwnd, message, wparam, lparam);
    // The close button comes this way: the default handling of WM_CLOSE destroys the window, which
    // leads to WM_DESTROY.
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

bool register_class() {
  // Registered once per process; a class that already exists counts as success. hInstance must be
  // the one that CreateWindowExW receives.
  static bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // The class takes a system colour index plus one, so that index 0 isn't mistaken for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

std::wstring file_uri(const std::wstring& path) {
  wchar_t buffer[4096];
  // On entry the buffer's capacity, on return the length without the terminator. A path whose
  // address doesn't fit gives an empty string, which window_new reports as a failure.
  DWORD length = 4096;
  if (FAILED(UrlCreateFromPathW(path.c_str(), buffer, &length, 0))) return {};
  return std::wstring(buffer, length);
}

// ---- the table ----------------------------------------------------------------

void* window_new(const char* title, const char* page_path, int width, int height, int resizable, int text_selectable,
                 zolvane_webview_call_fn call, zolvane_webview_closed_fn closed, void* context, char** error) {
  // The caller owns the text stored in *error and gives it back through free_text.
  auto fail = [error](const std::string& why) -> void* {
    if (error != nullptr) *error = copy_text(why);
    return nullptr;
  };
  const Loader& l = loader();
  if (!l.failure.empty()) return fail(l.failure);
  // Asked before anything is created, so that a missing runtime leaves no window behind. A null
  // folder means the installed runtime.
  LPWSTR version = nullptr;
  HRESULT hr = l.runtime_version(nullptr, &version);
  bool runtime = SUCCEEDED(hr) && version != nullptr;
  CoTaskMemFree(version);
  if (!runtime) return fail("the Microsoft Edge WebView2 Runtime is not installed (" + hresult_text(hr) + ")");

  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A thread that already has COM in another mode is accepted, and so is one already in this mode,
  // as S_FALSE is not a failure.
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) return fail("cannot initialise COM: " + hresult_text(com));
  if (!register_class()) return fail("cannot register the window class (error " + std::to_string(GetLastError()) + ")");

  auto* w = new (std::nothrow) Window;
  if (w == nullptr) return fail("out of memory");
  w->call = call;
  w->closed_fn = closed;
  w->context = context;
  // Text stays selectable: the core always asks for it.
  (void)text_selectable;
  w->page_path = widen(page_path);
  w->page_uri = file_uri(w->page_path);
  if (w->page_uri.empty()) {
    // No HWND or handler refers to the object yet, so it is deleted directly instead of through
    // window_unref.
    delete w;
    return fail("cannot make an address of the page's path");
  }

  // Sizes are for 96 dots per inch; the window follows the screen's scale.
  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // At 144 dots per inch a width of 480 becomes 720. This is the client area; AdjustWindowRectEx
  // then grows it by the borders and may make left and top negative, which is why the size is
  // taken as a difference.
  RECT frame{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
  DWORD style = resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  std::wstring wide_title = widen(title);
  HWND hwnd = CreateWindowExW(0, kWindowClass, wide_title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) {
    delete w;
    return fail("cannot create the window (error " + std::to_string(GetLastError()) + ")");
  }
  w->hwnd = hwnd;
  // The window's own reference, given back at WM_NCDESTROY.
  window_ref(w);
  // From here window_proc can find w. The reference above must already be held, because
  // WM_NCDESTROY gives it back.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));

  std::wstring data = user_data_folder();
  SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);
  // Creation continues from on_environment to on_controller and on_script_added, each called back
  // while this thread pumps messages. Failures in those steps can't be returned here and end in
  // the closed callback.
  auto* handler = new EnvironmentHandler(w, on_environment);
  hr = l.create_environment(nullptr, data.c_str(), nullptr, handler);
  handler->Release();
  if (FAILED(hr)) {
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY before returning, which gives back the
    // window's reference; the next line gives back the creator's.
    DestroyWindow(hwnd);
    window_unref(w);
    return fail("cannot start the WebView2 runtime: " + hresult_text(hr));
  }
  return w;
}

// Must run on the thread that called window_new, because GetMessageW reads only its own thread's
// queue. It returns at once for a window already closed.
void window_run(void* window, int developer_tools) {
  auto* w = static_cast<Window*>(window);
  (void)developer_tools;  // always off: see on_controller
  if (w->closed || w->hwnd == nullptr) return;
  if (!w->ran) {
    w->ran = true;
    ShowWindow(w->hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(w->hwnd);
  }
  MSG msg;
  while (!w->closed) {
    // No window filter: WebView2's callbacks also need this thread's messages for other windows.
    // The loop ends once a dispatched message has set closed.
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT belongs to an outer loop: put it back for that loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // An error leaves msg unfilled, so it must not be dispatched.
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void window_destroy(void* window) {
  auto* w = static_cast<Window*>(window);
  // Read once, since the window's thread may clear it between the test and the post. A second
  // request is harmless: the message finds no window.
  HWND hwnd = w->hwnd;
  if (hwnd != nullptr && !w->closed) PostMessageW(hwnd, kDestroyMessage, 0, 0);
}

void window_present(void* window) {
  auto* w = static_cast<Window*>(window);
  if (w->hwnd == nullptr || w->closed) return;
  // A minimised window needs SW_RESTORE; SW_SHOW would leave it minimised.
  ShowWindow(w->hwnd, IsIconic(w->hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(w->hwnd);
}

void window_free(void* window) {
  auto* w = static_cast<Window*>(window);
  // Must run on the window's own thread. If the window is still open, this runs WM_DESTROY first,
  // so the controller is closed before its reference is released below.
  if (w->hwnd != nullptr) DestroyWindow(w->hwnd);
  if (w->view != nullptr) {
    w->view->Release();
    // Cleared because the object may outlive this call through handlers or unanswered calls, and
    // deliver_reply tests view.
    w->view = nullptr;
  }
  if (w->controller != nullptr) {
    w->controller->Release();
    w->controller = nullptr;
  }
  if (w->environment != nullptr) {
    w->environment->Release();
    w->environment = nullptr;
  }
  window_unref(w);
}

// Releases the texts from copy_text with this module's own C runtime, which may not be the one the
// caller uses.
void free_text(char* text) { std::free(text); }

// Filled by position, so the order must match the fields of the structure in webview_backend.h.
const zolvane_webview_backend kBackend = {
    ZOLVANE_WEBVIEW_BACKEND_ABI, window_new, window_run, window_destroy, window_present, window_free, free_text,
};

}  // namespace

// C linkage keeps the exported name undecorated for lookup by name. The table is static and stays
// valid while the module is loaded; the caller doesn't free it.
extern "C" __declspec(dllexport) const zolvane_webview_backend* zolvane_webview_backend_v1(void) { return &kBackend; }
