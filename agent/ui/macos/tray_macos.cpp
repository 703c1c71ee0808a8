// The macOS user-interface module that draws the tray: an NSStatusItem in
// the menu bar with its NSMenu, built from the items the core hands in.
// Written against the Objective-C runtime (objc_runtime.h); loaded by the
// core at run time (tray_backend.h), it never throws across the boundary.
//
// Everything but icon_stop and post runs on the main thread, as the table
// requires. Choices and posted tasks travel through the main dispatch
// queue, which the icon's loop serves while it waits for events.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ui/macos/objc_runtime.h"
#include "ui/tray_backend.h"

namespace {

using namespace zolvane::macos;

char* copy_text(const char* text) {
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void set_error(char** error, const char* text) {
  if (error != nullptr) *error = copy_text(text);
}

struct Item {
  bool separator = false;
  std::string label;
  uint64_t action_id = 0;
  bool enabled = true;
  bool is_default = false;
};

struct Icon;

// What a menu's target knows: the icon and which of its menus it serves.
struct MenuTag {
  Icon* icon;
  uint64_t generation;
};

struct Icon {
  std::string image_path;
  std::string title;
  zolvane_tray_activate_fn activate = nullptr;
  void* context = nullptr;

  std::vector<Item> items;
  // Counts the menus given so far; a choice carries the one it was made on.
  uint64_t generation = 0;
  std::vector<std::unique_ptr<MenuTag>> tags;
  id status_item = nullptr;
  id target = nullptr;  // of the menu on show

  std::atomic<bool> stop_requested{false};
  bool running = false;
  bool freed = false;  // icon_free came; choices still queued are dropped
  int queued = 0;      // choices on their way through the main queue
};

// The icons whose loop runs, innermost last (main thread only).
std::vector<Icon*>& running_icons() {
  static std::vector<Icon*> icons;
  return icons;
}

// An action or a task may run a loop of its own (the registration window's)
// that takes the wake event meant for the icon's loop; after each, a stop
// that came meanwhile wakes that loop again.
void rewake_if_stopping() {
  for (Icon* icon : running_icons()) {
    if (icon->stop_requested.load()) {
      post_wake_event(shared_application());
      return;
    }
  }
}

void release_icon(Icon* icon) {
  if (icon->freed && icon->queued == 0) delete icon;
}

struct Choice {
  Icon* icon;
  uint64_t generation;
  uint64_t action_id;
};

void deliver_choice(void* data) {
  std::unique_ptr<Choice> choice(static_cast<Choice*>(data));
  Icon* icon = choice->icon;
  icon->queued -= 1;
  if (!icon->freed && choice->generation == icon->generation && icon->activate != nullptr) {
    icon->activate(icon->context, choice->action_id);
  }
  release_icon(icon);
  rewake_if_stopping();
}

// -[ZolvaneTrayTarget choose:], on the main thread while the menu closes:
// the action itself runs later from the loop, so that the menu has gone.
void target_choose(id self, SEL, id sender) {
  auto* tag = static_cast<MenuTag*>(state_of(self));
  if (tag == nullptr || sender == nullptr) return;
  long action_id = send<long>(sender, "tag");
  if (action_id <= 0) return;
  auto* choice = new (std::nothrow) Choice{tag->icon, tag->generation, static_cast<uint64_t>(action_id)};
  if (choice == nullptr) return;
  tag->icon->queued += 1;
  on_main(choice, deliver_choice);
}

Class target_class() {
  static Class cls = make_class("ZolvaneTrayTarget", reinterpret_cast<Class>(&zv_class_NSObject), [](Class c) {
    add_state_ivar(c);
    class_addMethod(c, sel("choose:"), reinterpret_cast<IMP>(&target_choose), "v@:@");
  });
  return cls;
}

id make_menu(Icon* icon) {
  auto tag = std::make_unique<MenuTag>(MenuTag{icon, icon->generation});
  id target = send(send(target_class(), "alloc"), "init");
  set_state(target, tag.get());
  icon->tags.push_back(std::move(tag));

  id menu = send(send(reinterpret_cast<id>(&zv_class_NSMenu), "alloc"), "initWithTitle:", ns_string(""));
  send<void, BOOL>(menu, "setAutoenablesItems:", static_cast<BOOL>(false));
  for (const Item& item : icon->items) {
    if (item.separator) {
      send<void, id>(menu, "addItem:", send(reinterpret_cast<id>(&zv_class_NSMenuItem), "separatorItem"));
      continue;
    }
    bool acts = item.enabled && item.action_id != 0;
    id entry = send<id, id, SEL, id>(send(reinterpret_cast<id>(&zv_class_NSMenuItem), "alloc"),
                                     "initWithTitle:action:keyEquivalent:", ns_string(item.label.c_str()),
                                     acts ? sel("choose:") : nullptr, ns_string(""));
    send<void, id>(entry, "setTarget:", target);
    send<void, long>(entry, "setTag:", static_cast<long>(item.action_id));
    send<void, BOOL>(entry, "setEnabled:", static_cast<BOOL>(item.enabled));
    send<void, id>(menu, "addItem:", entry);
    send<void>(entry, "release");
  }
  // The menu keeps its items; the status item keeps the menu; the icon
  // keeps the target, which a menu item does not retain.
  if (icon->target != nullptr) send<void>(icon->target, "release");
  icon->target = target;
  return menu;
}

void show_menu(Icon* icon) {
  if (icon->status_item == nullptr) return;
  id menu = make_menu(icon);
  send<void, id>(icon->status_item, "setMenu:", menu);
  send<void>(menu, "release");
}

void show_title(Icon* icon) {
  if (icon->status_item == nullptr) return;
  id button = send(icon->status_item, "button");
  if (button != nullptr) send<void, id>(button, "setToolTip:", ns_string(icon->title.c_str()));
}

// ---- the table -----------------------------------------------------------

void* icon_new(const char*, const char* image_path, const char* title, zolvane_tray_activate_fn activate,
               void* context, char** error) {
  auto* icon = new (std::nothrow) Icon;
  if (icon == nullptr) {
    set_error(error, "out of memory");
    return nullptr;
  }
  icon->image_path = image_path != nullptr ? image_path : "";
  icon->title = title != nullptr ? title : "";
  icon->activate = activate;
  icon->context = context;
  shared_application();
  return icon;
}

void icon_set_menu(void* handle, const zolvane_tray_item* items, size_t count) {
  auto* icon = static_cast<Icon*>(handle);
  icon->items.clear();
  for (size_t i = 0; i < count; ++i) {
    Item item;
    item.separator = items[i].label == nullptr;
    if (!item.separator) {
      item.label = items[i].label;
      item.action_id = items[i].action_id;
      item.enabled = items[i].enabled != 0;
      item.is_default = items[i].is_default != 0;
    }
    icon->items.push_back(std::move(item));
  }
  icon->generation += 1;
  show_menu(icon);
}

void icon_set_title(void* handle, const char* title) {
  auto* icon = static_cast<Icon*>(handle);
  icon->title = title != nullptr ? title : "";
  show_title(icon);
}

void icon_run(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  if (icon->stop_requested.load()) return;
  id app = shared_application();
  void* pool = objc_autoreleasePoolPush();
  constexpr double kVariableLength = -1.0;
  id bar = send(reinterpret_cast<id>(&zv_class_NSStatusBar), "systemStatusBar");
  icon->status_item = send(send<id, double>(bar, "statusItemWithLength:", kVariableLength), "retain");
  id image = send<id, id>(send(reinterpret_cast<id>(&zv_class_NSImage), "alloc"), "initWithContentsOfFile:",
                          ns_string(icon->image_path.c_str()));
  id button = send(icon->status_item, "button");
  if (image != nullptr) {
    // Menu-bar icons are drawn 18 points high whatever the file's pixels.
    send<void, Size>(image, "setSize:", Size{18, 18});
    if (button != nullptr) send<void, id>(button, "setImage:", image);
    send<void>(image, "release");
  } else if (button != nullptr) {
    send<void, id>(button, "setTitle:", ns_string(icon->title.c_str()));
  }
  show_title(icon);
  show_menu(icon);
  objc_autoreleasePoolPop(pool);

  icon->running = true;
  running_icons().push_back(icon);
  while (!icon->stop_requested.load()) run_one_event(app);
  std::erase(running_icons(), icon);
  icon->running = false;

  send<void, id>(bar, "removeStatusItem:", icon->status_item);
  send<void>(icon->status_item, "release");
  icon->status_item = nullptr;
}

void wake(void*) { post_wake_event(shared_application()); }

void icon_stop(void* handle) {
  static_cast<Icon*>(handle)->stop_requested.store(true);
  on_main(nullptr, wake);
}

void icon_free(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  if (icon->target != nullptr) send<void>(icon->target, "release");
  icon->target = nullptr;
  icon->freed = true;
  release_icon(icon);
}

int open_url(id url, char** error) {
  if (url == nullptr) {
    set_error(error, "not an address macOS can open");
    return 1;
  }
  id workspace = send(reinterpret_cast<id>(&zv_class_NSWorkspace), "sharedWorkspace");
  if (!send<BOOL, id>(workspace, "openURL:", url)) {
    set_error(error, "macOS found no application to open it");
    return 1;
  }
  return 0;
}

int open_uri(const char* uri, char** error) {
  void* pool = objc_autoreleasePoolPush();
  int status = open_url(send<id, id>(reinterpret_cast<id>(&zv_class_NSURL), "URLWithString:", ns_string(uri)), error);
  objc_autoreleasePoolPop(pool);
  return status;
}

int open_path(const char* path, char** error) {
  void* pool = objc_autoreleasePoolPush();
  int status =
      open_url(send<id, id>(reinterpret_cast<id>(&zv_class_NSURL), "fileURLWithPath:", ns_string(path)), error);
  objc_autoreleasePoolPop(pool);
  return status;
}

void free_text(char* text) { std::free(text); }

struct Task {
  zolvane_tray_task_fn task;
  void* data;
};

void run_task(void* data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  task->task(task->data);
  rewake_if_stopping();
}

int post(zolvane_tray_task_fn task, void* data) {
  auto* queued = new (std::nothrow) Task{task, data};
  if (queued == nullptr) return 1;
  on_main(queued, run_task);
  return 0;
}

const zolvane_tray_backend kBackend = {
    ZOLVANE_TRAY_BACKEND_ABI,
    icon_new,
    icon_set_menu,
    icon_set_title,
    icon_run,
    icon_stop,
    icon_free,
    open_uri,
    open_path,
    free_text,
    post,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zolvane_tray_backend* zolvane_tray_backend_v1(void) {
  return &kBackend;
}
