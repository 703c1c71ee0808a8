/* The boundary between the agent and a user-interface module that draws the
 * tray icon and opens things on the desktop. The module is a shared object
 * loaded at run time; it exports one C function, zolvane_tray_backend_v1,
 * which gives this table. Plain C so that no C++ type, allocator or
 * exception ever crosses the boundary.
 *
 * Threads: every operation on an icon runs on the thread that runs the
 * icon's loop (the main thread), except icon_stop, which may be called from
 * any thread. Texts are UTF-8 and are copied by the module before the call
 * returns.
 */
#ifndef ZOLVANE_TRAY_BACKEND_H
#define ZOLVANE_TRAY_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOLVANE_TRAY_BACKEND_ABI 2
#define ZOLVANE_TRAY_BACKEND_SYMBOL "zolvane_tray_backend_v1"

/* One menu entry. A separator has a NULL label and nothing else. */
typedef struct zolvane_tray_item {
  const char* label;
  uint64_t action_id; /* 0: choosing the item does nothing */
  int enabled;
  int is_default;     /* the item that the platform's primary gesture chooses */
} zolvane_tray_item;

/* Called from the icon's loop, never from inside the signal handler of the
 * toolkit: the module defers it to an idle callback, so that whoever asked
 * for the action (a D-Bus caller, say) has had its answer before it runs.
 * Must not throw. */
typedef void (*zolvane_tray_activate_fn)(void* context, uint64_t action_id);

/* A piece of work handed to the icon's loop with `post`. */
typedef void (*zolvane_tray_task_fn)(void* data);

typedef struct zolvane_tray_backend {
  uint32_t abi_version; /* ZOLVANE_TRAY_BACKEND_ABI */

  /* Creates an icon called `id` showing the PNG file `image_path` with the
   * title `title`; nothing shows before icon_run. `activate` is called with
   * `context` when an item is chosen. On failure returns NULL and, when
   * `error` is not NULL, sets *error to a text to free with free_text. */
  void* (*icon_new)(const char* id, const char* image_path, const char* title, zolvane_tray_activate_fn activate,
                    void* context, char** error);
  /* Replaces the icon's menu by `count` items, shown in that order. Choices
   * made on the old menu and not yet delivered are dropped. */
  void (*icon_set_menu)(void* icon, const zolvane_tray_item* items, size_t count);
  void (*icon_set_title)(void* icon, const char* title);
  /* Shows the icon and runs its loop until icon_stop; the icon is hidden
   * again when this returns. Returns at once if icon_stop came first. */
  void (*icon_run)(void* icon);
  /* Makes icon_run return; any thread, also from inside an action. */
  void (*icon_stop)(void* icon);
  /* Releases the icon; not while icon_run is running. */
  void (*icon_free)(void* icon);

  /* Opens `uri` with the desktop's default handler for it (a web address in
   * the default browser). Returns 0 on success; else non-zero, with *error
   * set as for icon_new. Does not wait for the handler. */
  int (*open_uri)(const char* uri, char** error);
  /* Opens the file at `path` with the application associated with it. */
  int (*open_path)(const char* path, char** error);

  void (*free_text)(char* text);

  /* Queues `task(data)` to run on the thread of the icon's loop, from that
   * loop (also from a loop that an action runs nested in it), and returns at
   * once. Callable from any thread, but not from a signal handler. Queued
   * before icon_run, the task runs once the loop has started; still queued
   * when the process ends, it never runs. Returns 0 when queued. */
  int (*post)(zolvane_tray_task_fn task, void* data);
} zolvane_tray_backend;

typedef const zolvane_tray_backend* (*zolvane_tray_backend_entry)(void);

#ifdef __cplusplus
}
#endif

#endif
