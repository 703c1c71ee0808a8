// The Linux user-interface module's tray backend: a StatusNotifierItem drawn
// by libayatana-appindicator3 with a GTK 3 menu, and GIO's openers. Loaded
// by the core at run time (tray_backend.h); it never throws across the
// boundary and links no web view.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <new>
#include <unordered_set>

#include "ui/tray_backend.h"

namespace {

struct Icon {
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;
  // What a new indicator needs when the first one never registers.
  gchar* id = nullptr;
  gchar* image_path = nullptr;
  gchar* title = nullptr;
  GtkWidget* menu = nullptr;  // our own reference
  GtkWidget* default_item = nullptr;
  bool registered = false;
  // The indicator last given up, for as long as the library still holds it
  // (a weak pointer, cleared when it goes).
  GObject* dropped = nullptr;
  // Indicators the library kept for good: each keeps its item's object path
  // on the bus, so the next one takes a path of its own.
  unsigned held_paths = 0;
  guint registration_check = 0;
  guint check_interval_s = 0;
  zolvane_tray_activate_fn activate = nullptr;
  void* context = nullptr;
  std::atomic<bool> stop_requested{false};
  // Raised with every new menu, so that choices made on an older one are
  // recognised as stale when their idle callback comes.
  unsigned generation = 0;
  std::unordered_set<guint> pending;  // idle sources not yet run
};

struct ItemData {
  Icon* icon;
  std::uint64_t action_id;
  unsigned generation;
};

struct PendingAction {
  Icon* icon;
  std::uint64_t action_id;
  unsigned generation;
  guint source;
};

char* error_text(const char* prefix, const GError* error) {
  return g_strdup_printf("%s: %s", prefix, error ? error->message : "unknown failure");
}

gboolean run_pending_action(gpointer data) {
  auto* pending = static_cast<PendingAction*>(data);
  Icon* icon = pending->icon;
  icon->pending.erase(pending->source);
  if (pending->generation == icon->generation) icon->activate(icon->context, pending->action_id);
  return G_SOURCE_REMOVE;
}

void free_pending_action(gpointer data) { delete static_cast<PendingAction*>(data); }

// The toolkit's handler only queues the action: a D-Bus caller that chose
// the item gets its reply before the action runs, however long it takes.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  auto* pending = new PendingAction{item->icon, item->action_id, item->generation, 0};
  pending->source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_pending_action, pending, free_pending_action);
  item->icon->pending.insert(pending->source);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

bool init_gtk(char** error) {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state == 0) {
    // A tray draws no GL, and GDK's GL probe at start maps the whole GL
    // stack (tens of megabytes under software rendering) for the life of an
    // agent that idles all day. A value set by the user is left alone.
    g_setenv("GDK_GL", "disable", FALSE);
    state = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  }
  if (state < 0 && error) *error = g_strdup("cannot initialise GTK (no display?)");
  return state > 0;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Icon*>(data)->registered = connected != FALSE;
}

void make_indicator(Icon* icon) {
  // The library exports the item at a path made from the id.
  gchar* id = icon->held_paths == 0 ? g_strdup(icon->id) : g_strdup_printf("%s%u", icon->id, icon->held_paths + 1);
  icon->indicator = app_indicator_new(id, icon->image_path, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_free(id);
  g_signal_connect(icon->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), icon);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
  app_indicator_set_title(icon->indicator, icon->title);
  if (icon->menu) {
    app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
    app_indicator_set_secondary_activate_target(icon->indicator, icon->default_item);
  }
}

bool watcher_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present != FALSE;
}

void stop_watching_dropped(Icon* icon) {
  if (icon->dropped == nullptr) return;
  g_object_remove_weak_pointer(icon->dropped, reinterpret_cast<gpointer*>(&icon->dropped));
  icon->dropped = nullptr;
}

// Drops the indicator and makes a new one. The library holds a reference of
// its own while a registration is under way, and keeps it for good when the
// registration went wrong inside it (seen on a loaded machine: its watcher
// proxy never made, its callback never run). Either way the dropped one
// still has its item exported, and a new one under the same id cannot export
// its own until it goes. One still there a whole check later is taken as
// kept for good: the new one takes the next id, and with it a path of its
// own.
void replace_indicator(Icon* icon) {
  if (icon->dropped != nullptr) {
    stop_watching_dropped(icon);
    ++icon->held_paths;
  }
  GObject* old = G_OBJECT(icon->indicator);
  g_signal_handlers_disconnect_by_data(old, icon);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
  icon->dropped = old;
  g_object_add_weak_pointer(old, reinterpret_cast<gpointer*>(&icon->dropped));
  g_object_unref(old);
  make_indicator(icon);
}

// libayatana-appindicator now and then races its own bus connection at start
// and then never registers its item, so the member has no icon for the whole
// run. While a desktop panel's watcher is there and the item is still not
// registered with it, the indicator is made anew; the checks thin out over
// time, so a desktop without a watcher (stock GNOME) costs next to nothing.
gboolean check_registration(gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  icon->registration_check = 0;
  if (icon->registered || icon->stop_requested.load()) return G_SOURCE_REMOVE;
  if (watcher_present(icon->bus)) {
    replace_indicator(icon);
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  icon->check_interval_s = icon->check_interval_s >= 150 ? 300 : icon->check_interval_s * 2;
  icon->registration_check = g_timeout_add_seconds(icon->check_interval_s, check_registration, icon);
  return G_SOURCE_REMOVE;
}

void* icon_new(const char* id, const char* image_path, const char* title, zolvane_tray_activate_fn activate,
               void* context, char** error) {
  if (!init_gtk(error)) return nullptr;
  auto* icon = new (std::nothrow) Icon;
  if (icon == nullptr) {
    if (error) *error = g_strdup("out of memory");
    return nullptr;
  }
  icon->activate = activate;
  icon->context = context;
  // Connecting to the session bus first avoids a start-up race inside the
  // indicator library that can leave the item unregistered. Without a bus
  // the library falls back to an XEmbed icon, so a failure is not fatal.
  icon->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  icon->id = g_strdup(id);
  icon->image_path = g_strdup(image_path);
  icon->title = g_strdup(title);
  make_indicator(icon);
  return icon;
}

void icon_set_menu(void* handle, const zolvane_tray_item* items, size_t count) {
  auto* icon = static_cast<Icon*>(handle);
  ++icon->generation;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* default_item = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const zolvane_tray_item& item = items[i];
    GtkWidget* widget;
    if (item.label == nullptr) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label);
      gtk_widget_set_sensitive(widget, item.enabled != 0);
      if (item.action_id != 0) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemData{icon, item.action_id, icon->generation}, free_item_data,
                              static_cast<GConnectFlags>(0));
      }
      if (item.is_default && default_item == nullptr) default_item = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  if (icon->menu) g_object_unref(icon->menu);
  icon->menu = menu;
  icon->default_item = default_item;
  app_indicator_set_menu(icon->indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(icon->indicator, default_item);
}

void icon_set_title(void* handle, const char* title) {
  auto* icon = static_cast<Icon*>(handle);
  g_free(icon->title);
  icon->title = g_strdup(title);
  app_indicator_set_title(icon->indicator, title);
}

void icon_run(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (!icon->registered && icon->registration_check == 0) {
    icon->check_interval_s = 3;
    icon->registration_check = g_timeout_add_seconds(icon->check_interval_s, check_registration, icon);
  }
  // Iterating the default context, rather than running a loop of our own,
  // lets an action run nested loops (a window) on the same context.
  while (!icon->stop_requested.load()) g_main_context_iteration(nullptr, TRUE);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void icon_stop(void* handle) {
  static_cast<Icon*>(handle)->stop_requested.store(true);
  g_main_context_wakeup(nullptr);
}

void icon_free(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  if (icon == nullptr) return;
  for (guint source : std::unordered_set<guint>(icon->pending)) g_source_remove(source);
  if (icon->registration_check != 0) g_source_remove(icon->registration_check);
  stop_watching_dropped(icon);
  if (icon->indicator) {
    g_signal_handlers_disconnect_by_data(icon->indicator, icon);
    g_object_unref(icon->indicator);
  }
  if (icon->menu) g_object_unref(icon->menu);
  g_free(icon->id);
  g_free(icon->image_path);
  g_free(icon->title);
  if (icon->bus) {
    // The process often ends right after the icon: replies still queued
    // (to the click on "Quit", say) must reach their callers first.
    g_dbus_connection_flush_sync(icon->bus, nullptr, nullptr);
    g_object_unref(icon->bus);
  }
  delete icon;
}

int open_uri(const char* uri, char** error) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &failure)) return 0;
  if (error) *error = error_text("no application could open it", failure);
  g_clear_error(&failure);
  return 1;
}

int open_path(const char* path, char** error) {
  GError* failure = nullptr;
  gchar* uri = g_filename_to_uri(path, nullptr, &failure);
  if (uri == nullptr) {
    if (error) *error = error_text("not an absolute path", failure);
    g_clear_error(&failure);
    return 1;
  }
  int result = open_uri(uri, error);
  g_free(uri);
  return result;
}

void free_text(char* text) { g_free(text); }

struct Task {
  zolvane_tray_task_fn fn;
  void* data;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->fn(task->data);
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

int post(zolvane_tray_task_fn fn, void* data) {
  auto* task = new (std::nothrow) Task{fn, data};
  if (task == nullptr) return 1;
  // An idle source on the default context, never g_main_context_invoke: that
  // one runs the task on the calling thread whenever it can acquire the
  // context, which it can while the main thread is between iterations.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
  return 0;
}

const zolvane_tray_backend kBackend = {
    ZOLVANE_TRAY_BACKEND_ABI, icon_new, icon_set_menu, icon_set_title, icon_run, icon_stop, icon_free,
    open_uri,                 open_path, free_text,      post,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zolvane_tray_backend* zolvane_tray_backend_v1(void) {
  return &kBackend;
}
