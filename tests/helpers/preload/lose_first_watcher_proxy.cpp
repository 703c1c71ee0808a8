// Preloaded into a process that shows the tray: the first proxy to the
// StatusNotifierWatcher that the indicator library asks GIO for is never
// made, and its callback never runs. That is how the library loses a
// registration for good when it races its own bus connection at start: it
// keeps a reference to that indicator, and the indicator's item stays
// exported on the bus.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  static std::atomic<bool> lost{false};
  if (interface_name != nullptr && std::strcmp(interface_name, "org.kde.StatusNotifierWatcher") == 0 &&
      !lost.exchange(true)) {
    return;
  }
  using Next = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                        const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  // GIO is not in the program's global scope (the module that loads it is
  // opened on its own), so RTLD_NEXT would not find it: asked of GIO itself.
  static const Next next = [] {
    void* gio = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    return gio != nullptr ? reinterpret_cast<Next>(dlsym(gio, "g_dbus_proxy_new")) : nullptr;
  }();
  if (next == nullptr) abort();
  next(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
}
