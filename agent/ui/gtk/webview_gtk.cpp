// The Linux user-interface module that draws the registration window: a GTK 3
// window around a WebKitGTK 4.1 web view showing the local page, whose
// script reaches the agent through window.zolvaneBridge. Loaded by the core
// at run time (webview_backend.h); it never throws across the boundary.
//
// Diagnostics (refused navigations and bridge calls, addresses handed to the
// default browser) go to GLib's log under the domain "zolvane-webview", at
// debug level unless something went wrong.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ui/webview_backend.h"

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the bridge needs script messages with replies (WebKitGTK 2.40 or later)"
#endif

namespace {

constexpr const char* kLogDomain = "zolvane-webview";
constexpr const char* kHandlerName = "zolvane";

// Defined at document start in the top frame of the local page only. It
// captures what it uses before any script of the page runs, so that the page
// cannot change how calls travel. The arguments travel as JSON text made
// here: WebKit silently drops a message it cannot clone (one holding a
// function), which would leave the Promise pending for ever. A call whose
// handler fails is rejected with an Error whatever WebKit rejects with.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zolvane;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var slice = Array.prototype.slice;
  var stringify = JSON.stringify;
  var P = Promise;
  var E = Error;
  function asError(e) {
    if (e instanceof E) return e;
    return new E(e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  }
  function call(method, args) {
    return new P(function (resolve, reject) {
      var sent;
      try {
        sent = post({ method: method, args: stringify(slice.call(args)), frame: FRAME_TOKEN });
      } catch (e) {
        reject(asError(e));
        return;
      }
      sent.then(resolve, function (e) { reject(asError(e)); });
    });
  }
  var bridge = Object.freeze({
    submit_registration: function () { return call('submit_registration', arguments); },
    submit_login: function () { return call('submit_login', arguments); },
    close_window: function () { return call('close_window', arguments); }
  });
  Object.defineProperty(window, 'zolvaneBridge', { value: bridge, writable: false, configurable: false, enumerable: true });
})();)JS";

constexpr const char* kNoSelectionStyle =
    "*, *::before, *::after { -webkit-user-select: none !important; user-select: none !important; }\n"
    "input, textarea, [contenteditable] { -webkit-user-select: text !important; user-select: text !important; }\n";

struct PendingCall;

// One window. The handle given to the core holds one reference, every call
// still to be answered another, and a destroy request on its way to the GUI
// thread a third; everything but the reference count and the destroy
// request is used on the GUI thread only.
struct Window {
  std::atomic<int> refs{1};
  // The idle source of a destroy request not yet carried out, one at most;
  // requests come from any thread.
  std::mutex destroy_mutex;
  GSource* destroy_source = nullptr;

  zolvane_webview_call_fn call = nullptr;
  zolvane_webview_closed_fn closed_fn = nullptr;
  void* context = nullptr;

  std::string page_file;  // absolute, lexically normalised
  std::string page_uri;
  // Known only to the bridge script, which runs in the main frame alone:
  // every frame has the message handler, but only the main frame's calls
  // carry this.
  std::string frame_token;

  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  GMainLoop* loop = nullptr;
  bool closed = false;
  bool ran = false;

  std::unordered_set<PendingCall*> pending;
};

// A call handed to the core and not answered yet. The reply function fills
// in the answer on whatever thread and passes the call to the GUI thread,
// where it is given to the page or, when the window has gone, dropped.
struct PendingCall {
  Window* window;
  WebKitScriptMessageReply* reply;  // NULL once dropped
  JSCContext* jsc;                  // where the answer's value is built
  bool succeeded = false;
  std::string payload;  // the result's JSON text, or the failure's text
};

void window_ref(Window* w) { w->refs.fetch_add(1, std::memory_order_relaxed); }

void window_unref(Window* w) {
  if (w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (w->loop) g_main_loop_unref(w->loop);
  delete w;
}

bool init_gtk(char** error) {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state == 0) state = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  if (state < 0 && error) {
    *error = g_strdup("cannot initialise GTK: no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  return state > 0;
}

// Whether `uri` names the local page, fragment aside. Both sides are compared
// as file names, since WebKit and GLib do not escape file URIs alike.
// 128 random bits as hex, from the system's source of randomness.
std::string random_token() {
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t bits = source();
    for (int shift = 28; shift >= 0; shift -= 4) token.push_back(kHex[(bits >> shift) & 0xF]);
  }
  return token;
}

bool is_page(const Window* w, const char* uri) {
  if (uri == nullptr) return false;
  std::string address(uri);
  if (auto hash = address.find('#'); hash != std::string::npos) address.erase(hash);
  if (address.find('?') != std::string::npos) return false;
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(address.c_str(), &host, nullptr);
  bool same = false;
  if (file != nullptr && (host == nullptr || *host == '\0')) {
    gchar* normalised = g_canonicalize_filename(file, "/");
    same = w->page_file == normalised;
    g_free(normalised);
  }
  g_free(file);
  g_free(host);
  return same;
}

bool is_web_address(const char* uri) {
  gchar* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return web;
}

void open_in_browser(const char* uri) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &failure)) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "opened %s in the default browser", uri);
  } else {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "cannot open %s in the default browser: %s", uri,
          failure ? failure->message : "unknown failure");
    g_clear_error(&failure);
  }
}

// ---- answers -------------------------------------------------------------

void answer_page(PendingCall* pc) {
  if (pc->succeeded) {
    JSCValue* value = jsc_value_new_from_json(pc->jsc, pc->payload.c_str());
    JSCException* exception = jsc_context_get_exception(pc->jsc);
    if (value == nullptr || exception != nullptr) {
      jsc_context_clear_exception(pc->jsc);
      webkit_script_message_reply_return_error_message(pc->reply, "the agent's answer is not JSON");
    } else {
      webkit_script_message_reply_return_value(pc->reply, value);
    }
    if (value) g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pc->reply, pc->payload.c_str());
  }
}

void drop_reply(PendingCall* pc) {
  if (pc->reply == nullptr) return;
  webkit_script_message_reply_unref(pc->reply);
  pc->reply = nullptr;
  g_clear_object(&pc->jsc);
}

gboolean deliver_answer(gpointer data) {
  auto* pc = static_cast<PendingCall*>(data);
  Window* w = pc->window;
  w->pending.erase(pc);
  if (pc->reply != nullptr && !w->closed) answer_page(pc);
  drop_reply(pc);
  delete pc;
  window_unref(w);
  return G_SOURCE_REMOVE;
}

void reply_to_call(void* reply_context, const char* result_json, const char* error) {
  auto* pc = static_cast<PendingCall*>(reply_context);
  pc->succeeded = result_json != nullptr;
  pc->payload = result_json ? result_json : (error ? error : "the call failed");
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_answer, pc, nullptr);
}

// ---- the bridge ----------------------------------------------------------

std::string string_property(JSCValue* object, const char* name, bool* is_string) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  *is_string = value && jsc_value_is_string(value);
  if (*is_string) {
    gchar* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  if (value) g_object_unref(value);
  return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->closed || w->view == nullptr) return FALSE;
  bool token_ok = false;
  const std::string token = jsc_value_is_object(message) ? string_property(message, "frame", &token_ok) : std::string();
  if (!token_ok || token != w->frame_token) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "refused a bridge call from a frame other than the main frame");
    webkit_script_message_reply_return_error_message(reply, "this frame may not call the agent");
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!is_page(w, uri)) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "refused a bridge call from %s", uri ? uri : "(no address)");
    webkit_script_message_reply_return_error_message(reply, "this page may not call the agent");
    return TRUE;
  }

  bool method_ok = false;
  bool args_ok = false;
  std::string method;
  std::string args_json;
  if (jsc_value_is_object(message)) {
    method = string_property(message, "method", &method_ok);
    args_json = string_property(message, "args", &args_ok);
  }
  method_ok = method_ok && (method == "submit_registration" || method == "submit_login" || method == "close_window");
  if (args_ok) {
    JSCContext* jsc = jsc_value_get_context(message);
    JSCValue* args = jsc_value_new_from_json(jsc, args_json.c_str());
    args_ok = args && jsc_context_get_exception(jsc) == nullptr && jsc_value_is_array(args);
    jsc_context_clear_exception(jsc);
    if (args) g_object_unref(args);
  }
  if (!method_ok || !args_ok) {
    webkit_script_message_reply_return_error_message(reply, "not a call the agent knows");
    return TRUE;
  }

  auto* pc = new PendingCall{w, webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), false, {}};
  window_ref(w);
  w->pending.insert(pc);
  w->call(w->context, method.c_str(), args_json.c_str(), reply_to_call, pc);
  return TRUE;
}

// ---- navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page(w, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool new_window_by_user =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && webkit_navigation_action_is_user_gesture(action);
  if (is_web_address(uri) && (link || new_window_by_user)) {
    open_in_browser(uri);
  } else {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "refused navigation to %s", uri ? uri : "(no address)");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only editing entries stay: the others would navigate, reload the page (and
// lose what the member typed) or open new windows.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        break;
      default:
        if (!webkit_context_menu_item_is_separator(item)) webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at either end or next to each other.
  bool previous_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    bool last = l->next == nullptr;
    if (separator && (previous_separator || last)) {
      webkit_context_menu_remove(menu, item);
    } else {
      previous_separator = separator;
    }
  }
  g_list_free(items);
  GList* left = webkit_context_menu_get_items(menu);
  if (left && !left->next && webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(left->data))) {
    webkit_context_menu_remove_all(menu);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show nothing
}

// ---- closing -------------------------------------------------------------

gboolean destroy_now(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->gtk_window) gtk_widget_destroy(w->gtk_window);
  return G_SOURCE_REMOVE;
}

// A destroy request's source, on the GUI thread.
gboolean destroy_requested(gpointer data) {
  auto* w = static_cast<Window*>(data);
  GSource* source;
  {
    std::lock_guard lock(w->destroy_mutex);
    source = std::exchange(w->destroy_source, nullptr);
  }
  // The context holds its own reference while it dispatches.
  if (source) g_source_unref(source);
  return destroy_now(data);
}

void unref_window_notify(gpointer data) { window_unref(static_cast<Window*>(data)); }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  g_log(kLogDomain, G_LOG_LEVEL_WARNING, "the registration page's web process %s; closing the window", why);
  // A blank window helps nobody; the opener learns from the closed event.
  // Not from inside the view's own signal.
  window_ref(w);
  g_idle_add_full(G_PRIORITY_DEFAULT, destroy_now, w, unref_window_notify);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->closed) return;
  w->closed = true;
  // Pending answers are dropped now rather than when they come: an
  // unanswered reply keeps the page's process alive.
  for (PendingCall* pc : w->pending) drop_reply(pc);
  if (w->content) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    webkit_user_content_manager_unregister_script_message_handler(w->content, kHandlerName);
  }
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  w->view = nullptr;
  w->gtk_window = nullptr;
  g_clear_object(&w->content);
  g_clear_object(&w->settings);
  g_clear_object(&w->web_context);
  if (w->loop) g_main_loop_quit(w->loop);
  w->closed_fn(w->context);
}

// ---- the table -----------------------------------------------------------

void set_error(char** error, const char* text) {
  if (error) *error = g_strdup(text);
}

void* window_new(const char* title, const char* page_path, int width, int height, int resizable,
                 int text_selectable, zolvane_webview_call_fn call, zolvane_webview_closed_fn closed,
                 void* context, char** error) {
  if (page_path == nullptr || !g_path_is_absolute(page_path)) {
    set_error(error, "the page's path is not absolute");
    return nullptr;
  }
  if (call == nullptr || closed == nullptr) {
    set_error(error, "no call or closed handler given");
    return nullptr;
  }
  if (!init_gtk(error)) return nullptr;

  auto* w = new (std::nothrow) Window;
  if (w == nullptr) {
    set_error(error, "out of memory");
    return nullptr;
  }
  w->call = call;
  w->closed_fn = closed;
  w->context = context;
  gchar* normalised = g_canonicalize_filename(page_path, "/");
  w->page_file = normalised;
  g_free(normalised);
  gchar* uri = g_filename_to_uri(w->page_file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    set_error(error, "the page's path cannot be made into an address");
    window_unref(w);
    return nullptr;
  }
  w->page_uri = uri;
  g_free(uri);

  w->frame_token = random_token();
  std::string bridge_script = kBridgeScript;
  const std::string_view placeholder = "FRAME_TOKEN";
  bridge_script.replace(bridge_script.find(placeholder), placeholder.size(), "'" + w->frame_token + "'");

  w->content = webkit_user_content_manager_new();
  const gchar* allow[] = {w->page_uri.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  if (!text_selectable) {
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(
        kNoSelectionStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(w->content, style);
    webkit_user_style_sheet_unref(style);
  }
  g_signal_connect(w->content, "script-message-with-reply-received::zolvane", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);

  w->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(w->settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(w->settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(w->settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(w->settings, FALSE);

  // Its own context, so that WebKit's helper processes end with the window.
  w->web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(w->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->web_context, "user-content-manager",
                                         w->content, "settings", w->settings, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

  w->gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->gtk_window), title ? title : "");
  gtk_window_set_default_size(GTK_WINDOW(w->gtk_window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(w->gtk_window), resizable != 0);
  gtk_window_set_position(GTK_WINDOW(w->gtk_window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->gtk_window), GTK_WIDGET(w->view));
  g_signal_connect(w->gtk_window, "destroy", G_CALLBACK(on_destroy), w);
  return w;
}

void window_run(void* handle, int developer_tools) {
  auto* w = static_cast<Window*>(handle);
  if (w == nullptr || w->closed || w->ran) return;
  w->ran = true;
  bool destroy_waiting;
  {
    std::lock_guard lock(w->destroy_mutex);
    destroy_waiting = w->destroy_source != nullptr;
  }
  if (destroy_waiting) {
    // Closed before it was shown: it never shows. The waiting source later
    // finds the window gone and only lets go of its reference.
    destroy_now(w);
    return;
  }
  webkit_settings_set_enable_developer_extras(w->settings, developer_tools != 0);
  webkit_web_view_load_uri(w->view, w->page_uri.c_str());
  gtk_widget_show_all(w->gtk_window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  // A loop of its own on the default context: it can run nested inside
  // another loop of this thread, and quitting it ends only this window's.
  w->loop = g_main_loop_new(nullptr, FALSE);
  window_ref(w);
  g_main_loop_run(w->loop);
  window_unref(w);
}

// Always through an idle source on the default context, never
// g_main_context_invoke: while no loop runs (before window_run, say), that
// would destroy the widget at once on the calling thread, which GTK forbids.
// The source runs on the GUI thread once a loop iterates the context
// (window_run's among them); window_free cancels one still waiting.
void window_destroy(void* handle) {
  auto* w = static_cast<Window*>(handle);
  if (w == nullptr) return;
  std::lock_guard lock(w->destroy_mutex);
  if (w->destroy_source != nullptr) return;
  window_ref(w);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, destroy_requested, w, unref_window_notify);
  w->destroy_source = source;
  g_source_attach(source, nullptr);
}

void window_present(void* handle) {
  auto* w = static_cast<Window*>(handle);
  if (w && w->gtk_window) gtk_window_present(GTK_WINDOW(w->gtk_window));
}

void window_free(void* handle) {
  auto* w = static_cast<Window*>(handle);
  if (w == nullptr) return;
  GSource* waiting;
  {
    std::lock_guard lock(w->destroy_mutex);
    waiting = std::exchange(w->destroy_source, nullptr);
  }
  // A destroy request that no loop has carried out: this does its work, and
  // the window must not wait for a loop that may never come to be released.
  if (waiting) {
    g_source_destroy(waiting);  // lets go of its reference to the window
    g_source_unref(waiting);
  }
  if (w->gtk_window) gtk_widget_destroy(w->gtk_window);
  window_unref(w);
}

void free_text(char* text) { g_free(text); }

const zolvane_webview_backend kBackend = {
    ZOLVANE_WEBVIEW_BACKEND_ABI, window_new, window_run, window_destroy, window_present, window_free, free_text,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zolvane_webview_backend* zolvane_webview_backend_v1(void) {
  return &kBackend;
}
