// The macOS user-interface module that draws the registration window: an
// NSWindow around a WKWebView showing the local page, whose script reaches
// the agent through window.zolvaneBridge. Written against the Objective-C
// runtime (objc_runtime.h); loaded by the core at run time
// (webview_backend.h), it never throws across the boundary. What the window
// allows (addresses, navigations, calls) is decided by webview_rules.h;
// this file only translates between WebKit and the table.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ui/macos/objc_runtime.h"
#include "ui/macos/webview_rules.h"
#include "ui/webview_backend.h"

namespace {

using namespace zolvane::macos;

// Returns a malloc copy including the terminating zero, which free_text later gives to free, or
// nullptr when memory runs out. The text must not be null, since strlen reads it at once.
char* copy_text(const char* text) {
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// One window. The handle given to the core holds one reference, every call
// still to be answered another, and a close request on its way to the main
// thread a third; everything but the reference count runs on the main
// thread.
struct Window {
  // Starts at 1 for the handle that window_new returns, so a window with two unanswered calls and
  // a close request on its way stands at 4. Whoever brings it to 0 deletes the struct.
  std::atomic<int> refs{1};
  zolvane_webview_call_fn call = nullptr;
  zolvane_webview_closed_fn closed_fn = nullptr;
  void* context = nullptr;
  std::string page_file;

  id window = nullptr;
  id view = nullptr;
  id content = nullptr;           // the view's user content controller
  id handler = nullptr;           // the script message handler
  id delegate = nullptr;          // navigation, UI and window delegate
  bool closed = false;
};

// Relaxed order is enough because a new reference is only taken by code that already holds one, so
// the count cannot be 0 here.
void window_ref(Window* w) { w->refs.fetch_add(1, std::memory_order_relaxed); }

// The release half publishes this holder's writes and the acquire half lets the last holder see
// them before it deletes. The window must not be touched after this call unless another reference
// is held.
void window_unref(Window* w) {
  if (w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
}

// The cast must match the block's own signature, since invoke is stored without one. Callers pass
// nullptr for whichever of result and error does not apply.
void invoke_reply(void* block, id result, id error) {
  auto* header = static_cast<BlockHeader*>(block);
  reinterpret_cast<void (*)(void*, id, id)>(header->invoke)(block, result, error);
}

void invoke_decision(void* block, long policy) {
  auto* header = static_cast<BlockHeader*>(block);
  reinterpret_cast<void (*)(void*, long)>(header->invoke)(block, policy);
}

// Reached from the delegate's windowWillClose: and from close_now, and the flag lets only the
// first of them report. It is set before closed_fn runs, so a callback that closes again returns
// at once. The event is needed because window_run looks at the flag only after run_one_event
// returns, and that wait has no time limit.
void mark_closed(Window* w) {
  if (w->closed) return;
  w->closed = true;
  if (w->closed_fn != nullptr) w->closed_fn(w->context);
  post_wake_event(shared_application());
}

// ---- answers -------------------------------------------------------------

// A call handed to the core and not answered yet. WebKit's reply block is
// answered exactly once, on the main thread: with the result, or with an
// error once the window has closed.
struct PendingCall {
  // Carries the reference taken in on_script_message, so the struct outlives window_free until
  // deliver_answer has run.
  Window* window;
  void* reply;  // a copy of WebKit's block
  bool succeeded = false;
  // The result's JSON text when succeeded is true, otherwise the error message.
  std::string payload;
};

// Looks at closed here and not in reply_to_call, because the window may close while the answer
// waits in the main queue. The result goes to the page as a string of JSON, not as an object. The
// window's reference is dropped last, since dropping it may delete the struct read above.
void deliver_answer(void* data) {
  std::unique_ptr<PendingCall> pc(static_cast<PendingCall*>(data));
  void* pool = objc_autoreleasePoolPush();
  if (pc->window->closed) {
    invoke_reply(pc->reply, nullptr, ns_string("the window has closed"));
  } else if (pc->succeeded) {
    invoke_reply(pc->reply, ns_string(pc->payload.c_str()), nullptr);
  } else {
    invoke_reply(pc->reply, nullptr, ns_string(pc->payload.c_str()));
  }
  objc_autoreleasePoolPop(pool);
  _Block_release(pc->reply);
  window_unref(pc->window);
}

// Must be called once for each call: a second one would queue a PendingCall that deliver_answer
// has already deleted. The text is copied into the call, so the caller's buffers need not outlive
// this function. A non-null result_json wins even if error is also given; with both null the page
// receives "the call failed".
void reply_to_call(void* reply_context, const char* result_json, const char* error) {
  auto* pc = static_cast<PendingCall*>(reply_context);
  pc->succeeded = result_json != nullptr;
  pc->payload = result_json != nullptr ? result_json : (error != nullptr ? error : "the call failed");
  on_main(pc, deliver_answer);
}

// ---- the bridge ----------------------------------------------------------

id string_member(id dictionary, const char* key) {
  // A missing key and a value of another type, such as a number, both come back as nullptr, so the
  // caller has one case to refuse.
  id value = send<id, id>(dictionary, "objectForKey:", ns_string(key));
  return is_kind(value, reinterpret_cast<Class>(&zv_class_NSString)) ? value : nullptr;
}

// -[ZolvaneBridgeHandler userContentController:didReceiveScriptMessage:replyHandler:]
void on_script_message(id self, SEL, id, id message, void* reply) {
  // The state is null once window_free has cleared it, so a late message is still answered,
  // without touching the window.
  auto* w = static_cast<Window*>(state_of(self));
  if (w == nullptr || w->closed) {
    invoke_reply(reply, nullptr, ns_string("the window has closed"));
    return;
  }
  id frame = send(message, "frameInfo");
  bool main_frame = frame != nullptr && send<BOOL>(frame, "isMainFrame");
  // A message to nil returns nil and utf8 turns nil into "", so a view without an address reaches
  // may_call as an empty string.
  id shown = send(send(message, "webView"), "URL");
  if (!may_call(main_frame, utf8(send(shown, "absoluteString")), w->page_file)) {
    invoke_reply(reply, nullptr, ns_string("this page may not call the agent"));
    return;
  }
  // Both members must be strings: {method: "m", args: "[1]"} passes this test, while {method: "m",
  // args: [1]} leaves args null and is refused below. The method's name must then also satisfy
  // is_bridge_method.
  id body = send(message, "body");
  id method = nullptr;
  id args = nullptr;
  if (is_kind(body, reinterpret_cast<Class>(&zv_class_NSDictionary))) {
    method = string_member(body, "method");
    args = string_member(body, "args");
  }
  if (method == nullptr || args == nullptr || !is_bridge_method(utf8(method))) {
    invoke_reply(reply, nullptr, ns_string("not a call the agent knows"));
    return;
  }
  // The block has to be copied because the answer comes after this method has returned, when a
  // block on the caller's stack would be gone. If the allocation fails, the initialiser is not
  // evaluated, so there is no copy to release.
  auto* pc = new (std::nothrow) PendingCall{w, _Block_copy(reply), false, {}};
  if (pc == nullptr) {
    invoke_reply(reply, nullptr, ns_string("out of memory"));
    return;
  }
  // Taken before the core sees the call, as deliver_answer drops it whatever the outcome. The two
  // texts belong to the message's strings, so the core must copy what it needs after call returns.
  window_ref(w);
  w->call(w->context, utf8(method), utf8(args), reply_to_call, pc);
}

Class handler_class() {
  static Class cls = make_class("ZolvaneBridgeHandler", reinterpret_cast<Class>(&zv_class_NSObject), [](Class c) {
    add_state_ivar(c);
    // The encoding reads: returns void, then self and the selector, two objects (controller and
    // message) and a block. It has to agree with the parameters of on_script_message.
    class_addMethod(c, sel("userContentController:didReceiveScriptMessage:replyHandler:"),
                    reinterpret_cast<IMP>(&on_script_message), "v@:@@@?");
    if (Protocol* p = objc_getProtocol("WKScriptMessageHandlerWithReply")) class_addProtocol(c, p);
  });
  return cls;
}

// ---- navigation, new windows, closing -----------------------------------

void open_in_browser(id url) {
  id workspace = send(reinterpret_cast<id>(&zv_class_NSWorkspace), "sharedWorkspace");
  send<BOOL, id>(workspace, "openURL:", url);
}

// -[ZolvaneWindowDelegate webView:decidePolicyForNavigationAction:decisionHandler:]
void on_navigation(id self, SEL, id, id action, void* decision) {
  constexpr long kCancel = 0;
  constexpr long kAllow = 1;
  constexpr long kLinkActivated = 0;
  auto* w = static_cast<Window*>(state_of(self));
  // The address stays an NSURL for open_in_browser, while the rules are given its text.
  id url = send(send(action, "request"), "URL");
  id target = send(action, "targetFrame");
  // WebKit gives no target frame when the navigation asks for a new window.
  bool new_window = target == nullptr;
  bool link = send<long>(action, "navigationType") == kLinkActivated;
  // With the state cleared there is no page to compare against, so the navigation is refused.
  Navigation choice = w != nullptr ? decide_navigation(utf8(send(url, "absoluteString")), w->page_file, link, new_window)
                                   : Navigation::Refuse;
  // The browser takes the address and the window stays where it is: OpenInBrowser is not Load, so
  // the decision below is kCancel. Every path reaches that one call, as WebKit requires its
  // decision handler to be called exactly once.
  if (choice == Navigation::OpenInBrowser) open_in_browser(url);
  invoke_decision(decision, choice == Navigation::Load ? kAllow : kCancel);
}

// -[ZolvaneWindowDelegate webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:]
id on_create_web_view(id, SEL, id, id, id, id) { return nullptr; }

// -[ZolvaneWindowDelegate windowWillClose:]
void on_window_will_close(id self, SEL, id) {
  // Does nothing once window_free has cleared the state.
  if (auto* w = static_cast<Window*>(state_of(self))) mark_closed(w);
}

Class delegate_class() {
  static Class cls = make_class("ZolvaneWindowDelegate", reinterpret_cast<Class>(&zv_class_NSObject), [](Class c) {
    add_state_ivar(c);
    class_addMethod(c, sel("webView:decidePolicyForNavigationAction:decisionHandler:"),
                    reinterpret_cast<IMP>(&on_navigation), "v@:@@@?");
    class_addMethod(c, sel("webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:"),
                    reinterpret_cast<IMP>(&on_create_web_view), "@@:@@@@");
    class_addMethod(c, sel("windowWillClose:"), reinterpret_cast<IMP>(&on_window_will_close), "v@:@");
    for (const char* name : {"WKNavigationDelegate", "WKUIDelegate", "NSWindowDelegate"}) {
      if (Protocol* p = objc_getProtocol(name)) class_addProtocol(c, p);
    }
  });
  return cls;
}

// ---- the Edit menu -------------------------------------------------------

id menu_item(const char* title, const char* action, const char* key) {
  // The item is returned with the caller's reference from alloc, which add_item gives up once the
  // menu holds its own. A null action is for items that only carry a submenu.
  return send<id, id, SEL, id>(send(reinterpret_cast<id>(&zv_class_NSMenuItem), "alloc"),
                               "initWithTitle:action:keyEquivalent:", ns_string(title),
                               action != nullptr ? sel(action) : nullptr, ns_string(key));
}

void add_item(id menu, id item) {
  send<void, id>(menu, "addItem:", item);
  send<void>(item, "release");
}

// A menu-bar agent has no menu bar of its own, but the key equivalents of
// the application's main menu still reach the key window: without an Edit
// menu, Command-C and Command-V do nothing in the form. The items go to the
// first responder (the focused field).
void ensure_edit_menu(id app) {
  // The menu belongs to the application and outlives the window, so a second window finds it here
  // and adds nothing.
  if (send(app, "mainMenu") != nullptr) return;
  id menu_class = reinterpret_cast<id>(&zv_class_NSMenu);
  id main_menu = send<id, id>(send(menu_class, "alloc"), "initWithTitle:", ns_string(""));
  // AppKit treats the first item of the main menu as the application's own menu, so this one has
  // to come before Edit.
  id app_item = menu_item("", nullptr, "");
  id app_menu = send<id, id>(send(menu_class, "alloc"), "initWithTitle:", ns_string(""));
  add_item(app_menu, menu_item("Close Window", "performClose:", "w"));
  send<void, id>(app_item, "setSubmenu:", app_menu);
  send<void>(app_menu, "release");
  add_item(main_menu, app_item);

  id edit_item = menu_item("Edit", nullptr, "");
  id edit = send<id, id>(send(menu_class, "alloc"), "initWithTitle:", ns_string("Edit"));
  add_item(edit, menu_item("Undo", "undo:", "z"));
  // A capital letter as key equivalent includes Shift, so this is Shift-Command-Z and stays
  // distinct from Undo.
  add_item(edit, menu_item("Redo", "redo:", "Z"));
  send<void, id>(edit, "addItem:", send(reinterpret_cast<id>(&zv_class_NSMenuItem), "separatorItem"));
  add_item(edit, menu_item("Cut", "cut:", "x"));
  add_item(edit, menu_item("Copy", "copy:", "c"));
  add_item(edit, menu_item("Paste", "paste:", "v"));
  add_item(edit, menu_item("Select All", "selectAll:", "a"));
  send<void, id>(edit_item, "setSubmenu:", edit);
  send<void>(edit, "release");
  add_item(main_menu, edit_item);

  send<void, id>(app, "setMainMenu:", main_menu);
  send<void>(main_menu, "release");
}

// ---- the table -----------------------------------------------------------

void* window_new(const char* title, const char* page_path, int width, int height, int resizable, int text_selectable,
                 zolvane_webview_call_fn call, zolvane_webview_closed_fn closed, void* context, char** error) {
  // Fails before anything is allocated. The error text is a malloc copy that the caller returns
  // through free_text.
  if (page_path == nullptr || page_path[0] != '/') {
    if (error != nullptr) *error = copy_text("the page's path is not absolute");
    return nullptr;
  }
  auto* w = new (std::nothrow) Window;
  if (w == nullptr) {
    if (error != nullptr) *error = copy_text("out of memory");
    return nullptr;
  }
  w->call = call;
  w->closed_fn = closed;
  w->context = context;
  // The same normalised path is loaded below and handed to may_call and decide_navigation, so all
  // three speak of one file.
  w->page_file = normalise_path(page_path);

  id app = shared_application();
  ensure_edit_menu(app);
  void* pool = objc_autoreleasePoolPush();

  constexpr unsigned long kTitled = 1, kClosable = 2, kMiniaturizable = 4, kResizable = 8;
  constexpr unsigned long kBuffered = 2;
  // The first three flags give 1 + 2 + 4 = 7; a resizable window adds 8 and gets 15.
  unsigned long style = kTitled | kClosable | kMiniaturizable | (resizable ? kResizable : 0);
  Rect frame{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
  w->window = send<id, Rect, unsigned long, unsigned long, BOOL>(
      send(reinterpret_cast<id>(&zv_class_NSWindow), "alloc"), "initWithContentRect:styleMask:backing:defer:", frame,
      style, kBuffered, static_cast<BOOL>(false));
  // A window made in code releases itself on close by default, which would leave window_free
  // sending messages to, and releasing, an object already gone.
  send<void, BOOL>(w->window, "setReleasedWhenClosed:", static_cast<BOOL>(false));
  send<void, id>(w->window, "setTitle:", ns_string(title));

  id config = send(send(reinterpret_cast<id>(&zv_class_WKWebViewConfiguration), "alloc"), "init");
  // Retained because config is released further down, while window_free still needs the controller
  // to remove the handler.
  w->content = send(send(config, "userContentController"), "retain");
  constexpr long kAtDocumentStart = 0;
  // Injected at document start so that it runs before the page's own scripts, and in the main
  // frame only, the one frame whose state may_call is told about.
  id bridge = send<id, id, long, BOOL>(send(reinterpret_cast<id>(&zv_class_WKUserScript), "alloc"),
                                       "initWithSource:injectionTime:forMainFrameOnly:", ns_string(kBridgeScript),
                                       kAtDocumentStart, static_cast<BOOL>(true));
  send<void, id>(w->content, "addUserScript:", bridge);
  send<void>(bridge, "release");
  if (!text_selectable) {
    constexpr long kAtDocumentEnd = 1;
    id style_script = send<id, id, long, BOOL>(send(reinterpret_cast<id>(&zv_class_WKUserScript), "alloc"),
                                               "initWithSource:injectionTime:forMainFrameOnly:",
                                               ns_string(kNoSelectionScript), kAtDocumentEnd, static_cast<BOOL>(true));
    send<void, id>(w->content, "addUserScript:", style_script);
    send<void>(style_script, "release");
  }
  w->handler = send(send(handler_class(), "alloc"), "init");
  set_state(w->handler, w);
  // The name and the content world must be the same ones window_free passes when it removes the
  // handler.
  send<void, id, id, id>(w->content, "addScriptMessageHandlerWithReply:contentWorld:name:", w->handler,
                         send(reinterpret_cast<id>(&zv_class_WKContentWorld), "pageWorld"), ns_string(kHandlerName));

  w->view = send<id, Rect, id>(send(reinterpret_cast<id>(&zv_class_WKWebView), "alloc"),
                               "initWithFrame:configuration:", frame, config);
  send<void>(config, "release");
  // The view and the window hold their delegates weakly, so the reference from alloc is what keeps
  // this object alive until window_free.
  w->delegate = send(send(delegate_class(), "alloc"), "init");
  set_state(w->delegate, w);
  send<void, id>(w->view, "setNavigationDelegate:", w->delegate);
  send<void, id>(w->view, "setUIDelegate:", w->delegate);
  send<void, id>(w->window, "setDelegate:", w->delegate);
  send<void, id>(w->window, "setContentView:", w->view);

  id page = send<id, id>(reinterpret_cast<id>(&zv_class_NSURL), "fileURLWithPath:", ns_string(w->page_file.c_str()));
  // Keeps the last slash: "/a/b/page.html" has it at index 4, so the first 5 characters give
  // "/a/b/". WebKit may then read the files beside the page as well as the page itself.
  std::string dir = w->page_file.substr(0, w->page_file.rfind('/') + 1);
  id readable = send<id, id, BOOL>(reinterpret_cast<id>(&zv_class_NSURL), "fileURLWithPath:isDirectory:",
                                   ns_string(dir.c_str()), static_cast<BOOL>(true));
  // Comes last, when the scripts, the handler and the delegates are in place for the first
  // navigation.
  send<id, id, id>(w->view, "loadFileURL:allowingReadAccessToURL:", page, readable);
  objc_autoreleasePoolPop(pool);
  return w;
}

// Returns at once if the window was closed before it was run. Otherwise it blocks the main thread,
// turning the loop until mark_closed sets the flag; answers and close requests are delivered from
// the main queue meanwhile.
void window_run(void* handle, int) {
  auto* w = static_cast<Window*>(handle);
  if (w->closed) return;
  id app = shared_application();
  send<void>(w->window, "center");
  send<void, id>(w->window, "makeKeyAndOrderFront:", nullptr);
  send<void, BOOL>(app, "activateIgnoringOtherApps:", static_cast<BOOL>(true));
  while (!w->closed) run_one_event(app);
}

// Must run on the main thread. Closing a shown window normally reaches mark_closed through the
// delegate first, and the call below then finds the flag set, so closed_fn still runs once.
void close_now(Window* w) {
  if (w->closed || w->window == nullptr) return;
  send<void>(w->window, "close");
  // A window never shown may close without telling its delegate.
  mark_closed(w);
}

void close_requested(void* data) {
  auto* w = static_cast<Window*>(data);
  close_now(w);
  window_unref(w);
}

// Only takes a reference and queues the work, so it does not wait for the window to close. The
// reference keeps the struct alive if window_free runs first; close_requested then finds it closed
// and merely drops the reference. The caller's handle must still be valid when this is called.
void window_destroy(void* handle) {
  auto* w = static_cast<Window*>(handle);
  window_ref(w);
  on_main(w, close_requested);
}

void window_present(void* handle) {
  auto* w = static_cast<Window*>(handle);
  // The NSWindow object survives its closing, so without this test a closed window would be
  // ordered back on screen.
  if (w->closed) return;
  send<void, id>(w->window, "makeKeyAndOrderFront:", nullptr);
  send<void, BOOL>(shared_application(), "activateIgnoringOtherApps:", static_cast<BOOL>(true));
}

// Runs on the main thread, and closes the window first if it is still open, so closed_fn may be
// called from here. The AppKit and WebKit objects go now, but the struct stays until the last
// pending call is answered; deliver_answer reads only its closed flag, which is set by then.
void window_free(void* handle) {
  auto* w = static_cast<Window*>(handle);
  close_now(w);
  void* pool = objc_autoreleasePoolPush();
  // Nothing of WebKit or AppKit may reach this window's state after this.
  set_state(w->handler, nullptr);
  // The callbacks test for this null: a message is answered with an error, a navigation is refused
  // and a closing notice is ignored.
  set_state(w->delegate, nullptr);
  send<void, id, id>(w->content, "removeScriptMessageHandlerForName:contentWorld:", ns_string(kHandlerName),
                     send(reinterpret_cast<id>(&zv_class_WKContentWorld), "pageWorld"));
  send<void, id>(w->view, "setNavigationDelegate:", nullptr);
  send<void, id>(w->view, "setUIDelegate:", nullptr);
  send<void, id>(w->window, "setDelegate:", nullptr);
  // One release for each reference the window owns: four from alloc and, for content, the one from
  // retain.
  for (id object : {w->view, w->window, w->content, w->handler, w->delegate}) send<void>(object, "release");
  objc_autoreleasePoolPop(pool);
  window_unref(w);
}

void free_text(char* text) { std::free(text); }

// The entries are matched by position, so their order must follow the fields of
// zolvane_webview_backend.
const zolvane_webview_backend kBackend = {
    ZOLVANE_WEBVIEW_BACKEND_ABI, window_new, window_run, window_destroy, window_present, window_free, free_text,
};

}  // namespace

// Exported under its plain C name, since everything else here has internal linkage. The table is
// static and constant, so the caller never frees it.
extern "C" __attribute__((visibility("default"))) const zolvane_webview_backend* zolvane_webview_backend_v1(void) {
  return &kBackend;
}
