/* The boundary between the agent and the user-interface module that shows
 * the registration window: a native window hosting a local page in a web
 * view, whose script reaches the agent through a bridge. The module is a
 * shared object loaded at run time, only when a window is about to open; it
 * exports one C function, zolvane_webview_backend_v1, which gives this
 * table. Plain C so that no C++ type, allocator or exception crosses.
 *
 * The page sees one frozen object, window.zolvaneBridge, with three methods:
 *   submit_registration(form)        -> Promise of the bridge result
 *   submit_login(email, password)    -> Promise of the bridge result
 *   close_window()                   -> Promise of null
 * A call whose handler fails instead of giving a result rejects its Promise
 * with an Error carrying the failure's text.
 *
 * Threads: window_new, window_run, window_present and window_free run on the
 * GUI (main) thread; window_destroy and the reply function may be called
 * from any thread. Texts are UTF-8 and are copied before the call returns.
 */
#ifndef ZOLVANE_WEBVIEW_BACKEND_H
#define ZOLVANE_WEBVIEW_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOLVANE_WEBVIEW_BACKEND_ABI 1
#define ZOLVANE_WEBVIEW_BACKEND_SYMBOL "zolvane_webview_backend_v1"

/* Answers one bridge call, exactly once, from any thread. `result_json` is
 * the JSON text of the result when the call succeeded; otherwise it is NULL
 * and `error` is the failure's text. The module hands the answer to the
 * page on the GUI thread, and drops it when the window has gone meanwhile. */
typedef void (*zolvane_webview_reply_fn)(void* reply_context, const char* result_json, const char* error);

/* A bridge call from the page, delivered on the GUI thread. `method` is one
 * of the three names above; `args_json` is a JSON array of the call's
 * arguments, as the page passed them. Only calls from the local page are
 * delivered. The callee must return promptly, doing the work on another
 * thread, and answer through `reply` with `reply_context`. Must not throw. */
typedef void (*zolvane_webview_call_fn)(void* context, const char* method, const char* args_json,
                                        zolvane_webview_reply_fn reply, void* reply_context);

/* Runs once on the GUI thread when the window has closed, whoever closed it
 * (the user, the window manager, window_destroy). Must not throw. */
typedef void (*zolvane_webview_closed_fn)(void* context);

typedef struct zolvane_webview_backend {
  uint32_t abi_version; /* ZOLVANE_WEBVIEW_BACKEND_ABI */

  /* Creates the window with `title`, `width` x `height`, showing the local
   * page at the absolute path `page_path`; nothing shows before window_run.
   * The web view may navigate to that page only (other links open in the
   * default browser). Returns NULL on failure, with *error (when `error`
   * is not NULL) set to a text to free with free_text. */
  void* (*window_new)(const char* title, const char* page_path, int width, int height, int resizable,
                      int text_selectable, zolvane_webview_call_fn call, zolvane_webview_closed_fn closed,
                      void* context, char** error);
  /* Shows the window and runs the GUI loop until it has closed. May run
   * nested inside another loop of the same thread (the tray's). */
  void (*window_run)(void* window, int developer_tools);
  /* Closes the window; any thread, also from inside a bridge call. Does
   * nothing when it has already closed. */
  void (*window_destroy)(void* window);
  /* Raises an open window and gives it the focus. */
  void (*window_present)(void* window);
  /* Releases the handle after window_run has returned. Answers still to
   * come for its calls are dropped safely. */
  void (*window_free)(void* window);

  void (*free_text)(char* text);
} zolvane_webview_backend;

typedef const zolvane_webview_backend* (*zolvane_webview_backend_entry)(void);

#ifdef __cplusplus
}
#endif

#endif
