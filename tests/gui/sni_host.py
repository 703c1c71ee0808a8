"""The desktop side of a tray icon, for GUI tests: a StatusNotifierWatcher
host on the session bus that records the items registering with it, and a
client of one item's properties and com.canonical.dbusmenu menu.

Run under a private X server and session bus (run-gui-test.sh).
"""

import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

# Waits poll their condition, so a long limit costs nothing when all is well
# and keeps a loaded machine (a sanitizer build beside other jobs) from
# failing a test that is only slow.
TIMEOUT = 60.0

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

STATS_FRESH = "0 visits uploaded \u00b7 last sync: never"


def wait_for(what, predicate, timeout=TIMEOUT):
    """Runs the main context until predicate() holds; fails after timeout."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    # A periodic wake-up so that effects outside GLib (the helper's output,
    # files) are seen without an event on the bus.
    ticker = GLib.timeout_add(20, lambda: True)
    try:
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            context.iteration(True)
    finally:
        GLib.source_remove(ticker)


class Watcher:
    """The StatusNotifierWatcher of a desktop panel, recording items."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path)
        self.first_registered = {}  # item: time.monotonic() of its first registration
        # Registrations to refuse with an error before accepting again, as a
        # panel that is not ready would.
        self.refuse_next = 0
        self.refused = 0
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.registration = bus.register_object(
            "/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self.owned = False
        self.owner = Gio.bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            self._acquired, None)
        wait_for("the watcher's bus name", lambda: self.owned)

    def _acquired(self, _connection, _name):
        self.owned = True

    def _call(self, connection, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and self.refuse_next > 0:
            self.refuse_next -= 1
            self.refused += 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not ready")
            return
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # The library registers its object path, not a bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            self.first_registered.setdefault(item, time.monotonic())
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def item_of(self, pid):
        """(bus name, object path) of the newest item that the process `pid`
        registered and that is still on the bus, or None. Going by process
        rather than by order: on a busy machine a registration of a process
        from an earlier test can still arrive after a later one has started."""
        for name, path in reversed(self.items):
            try:
                reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                           GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE,
                                           int(TIMEOUT * 1000), None)
            except GLib.Error:
                continue  # its process has left the bus
            if reply.unpack()[0] == pid:
                return name, path
        return None

    def _get(self, _connection, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [a + b for a, b in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


class Item:
    """One registered StatusNotifierItem and its dbusmenu."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path
        self.layout_updates = 0
        self.menu_path = self.prop("Menu")
        # The item registers with the watcher before its menu is exported
        # (libayatana-appindicator sets the two up on separate asynchronous
        # paths), so on a busy machine the menu can be missing for a moment:
        # a desktop panel would ask again, and so does the test.
        wait_for("the item's menu", self._menu_is_exported)
        bus.signal_subscribe(name, "com.canonical.dbusmenu", "LayoutUpdated", self.menu_path, None,
                             Gio.DBusSignalFlags.NONE, self._layout_updated)

    def _layout_updated(self, *_args):
        self.layout_updates += 1

    def call(self, path, iface, method, args, reply_type=None):
        return self.bus.call_sync(self.name, path, iface, method, args,
                                  GLib.VariantType.new(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, int(TIMEOUT * 1000), None)

    def prop(self, name):
        reply = self.call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
        return reply.unpack()[0]

    def props(self):
        reply = self.call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return reply.unpack()[0]

    def menu(self):
        """The top-level entries: (id, description) with description as in
        describe()."""
        reply = self.call(self.menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _revision, (_root, _props, children) = reply.unpack()
        return [(child[0], describe(child[1])) for child in children]

    def _menu_is_exported(self):
        try:
            return bool(self.menu())
        except GLib.Error as error:
            if "UnknownMethod" in str(error) or "UnknownObject" in str(error):
                return False
            raise

    def labels(self):
        return [text for _id, text in self.menu()]

    def click(self, label):
        for item_id, text in self.menu():
            if text.split(" [")[0] == label:
                self.call(self.menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))
                return
        raise AssertionError("no menu item " + label)

    def secondary_activate(self):
        self.call(self.path, "org.kde.StatusNotifierItem", "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))


def describe(props):
    """An entry as a line: "---" for a separator, else its label (mnemonic
    escaping undone) with " [disabled]" when not enabled."""
    if props.get("type") == "separator":
        return "---"
    text = props.get("label", "").replace("__", "_")
    if props.get("enabled", True) is False:
        text += " [disabled]"
    return text
