"""The tray icon seen from the desktop side, over D-Bus.

Plays a StatusNotifierWatcher host on the session bus, starts the tray_show
helper with a prepared HOME, and drives the registered item as a panel would:
its properties, its menu through com.canonical.dbusmenu, clicks and the
secondary activation. Desktop openers are routed to a recording application
through a private XDG configuration.

Run under a private X server and session bus (run-gui-test.sh):
    tray_dbus_test.py TRAY_SHOW_BINARY ABOUT_URL
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HELPER = None
ABOUT_URL = None
TIMEOUT = 15.0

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
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # The library registers its object path, not a bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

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


class Helper:
    """tray_show running with its own HOME; its output lines are collected."""

    def __init__(self, home, env):
        self.lines = []
        self.proc = subprocess.Popen([HELPER], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        self.err = []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink.append(line.rstrip("\n"))

    def said(self, line):
        return line in self.lines

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self.readers:
            reader.join(TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class TrayOverDBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        cls.watcher = Watcher(cls.bus)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zolvane-gui-")
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.home = os.path.join(root, "home")
        self.opened = os.path.join(root, "opened.txt")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, **self._recording_opener(root))
        self.helper = None

    def tearDown(self):
        if self.helper:
            self.helper.stop()
            if self._outcome_failed():
                sys.stderr.write("tray_show stderr:\n" + "\n".join(self.helper.err) + "\n")

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        errors = getattr(getattr(outcome, "result", None), "errors", []) + \
            getattr(getattr(outcome, "result", None), "failures", [])
        return any(test is self for test, _ in errors)

    def _recording_opener(self, root):
        """A desktop application, the default for web addresses and log
        files, that appends the address it is given to self.opened."""
        data = os.path.join(root, "xdg-data")
        config = os.path.join(root, "xdg-config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        script = os.path.join(root, "record-open")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(script, 0o755)
        types = ["x-scheme-handler/https", "x-scheme-handler/http", "text/plain", "text/x-log"]
        with open(os.path.join(data, "applications", "zolvane-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                    % (script, ";".join(types)))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for t in types:
                f.write("%s=zolvane-test-opener.desktop\n" % t)
        return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": "/usr/share"}

    def write_state(self, state):
        data_dir = os.path.join(self.home, ".local", "share", "ZolvanePanel")
        os.makedirs(data_dir, exist_ok=True)
        with open(os.path.join(data_dir, "state.json"), "w") as f:
            json.dump(state, f)

    def show(self):
        known = len(self.watcher.items)
        self.helper = Helper(self.home, self.env)
        wait_for("the item to register",
                 lambda: len(self.watcher.items) > known or self.helper.proc.poll() is not None)
        self.assertIsNone(self.helper.proc.poll(), "tray_show ended: " + "\n".join(self.helper.err))
        name, path = self.watcher.items[-1]
        return Item(self.bus, name, path)

    def opened_addresses(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def quit(self, item):
        item.click("Quit")
        wait_for("run to return", lambda: self.helper.proc.poll() is not None)
        self.assertEqual(self.helper.proc.returncode, 0, "\n".join(self.helper.err))
        self.assertEqual(self.helper.lines[-2:], ["quit", "run returned"])

    def test_unregistered_member_sees_the_registration_item_as_default(self):
        item = self.show()
        props = item.props()
        self.assertEqual(props["Id"], "zolvanepanel")
        self.assertEqual(props["Title"], "Zolvane Panel, registration required")
        self.assertTrue(props["IconName"].endswith("/ui/assets/zolvane-tray-44.png"), props["IconName"])
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(item.labels(), [
            STATS_FRESH + " [disabled]", "---", "Complete registration\u2026", "---",
            "Show logs", "About Zolvane Panel", "---", "Quit"])

        # The default item answers the secondary activation (middle click).
        updates = item.layout_updates
        item.secondary_activate()
        wait_for("the registration callback", lambda: self.helper.said("open-registration"))
        wait_for("the menu to be rebuilt", lambda: item.layout_updates > updates)
        self.quit(item)

    def test_registered_member_pauses_resumes_opens_log_and_about_then_quits(self):
        self.write_state({"registered": True, "uid": "u-1", "stats": {
            "urls_uploaded": 1234567, "last_upload_at": "2026-05-15T09:30:12.345678+00:00"}})
        item = self.show()
        self.assertEqual(item.prop("Title"), "Zolvane Panel")
        self.assertEqual(item.labels(), [
            "1,234,567 visits uploaded \u00b7 last sync: 2026-05-15 09:30:12 [disabled]", "---",
            "Pause tracking", "Update my profile\u2026", "---",
            "Show logs", "About Zolvane Panel", "---", "Quit"])

        item.click("Pause tracking")
        wait_for("the paused title", lambda: item.prop("Title") == "Zolvane Panel, paused")
        wait_for("the resume item", lambda: "Resume tracking" in item.labels())
        self.assertIn("paused true", self.helper.lines)

        item.click("Resume tracking")
        wait_for("the plain title", lambda: item.prop("Title") == "Zolvane Panel")
        wait_for("the pause item", lambda: "Pause tracking" in item.labels())

        log_file = os.path.join(self.home, ".local", "share", "ZolvanePanel", "logs", "agent.log")
        item.click("Show logs")
        wait_for("the log to be opened", lambda: len(self.opened_addresses()) == 1)
        item.click("About Zolvane Panel")
        wait_for("the About page to be opened", lambda: len(self.opened_addresses()) == 2)
        # GIO hands a local file to the application as a path.
        opened = [GLib.filename_from_uri(a)[0] if a.startswith("file:") else a for a in self.opened_addresses()]
        self.assertEqual(opened, [log_file, ABOUT_URL])

        self.quit(item)

    def test_an_action_that_blocks_does_not_hold_the_callers_reply(self):
        # The registration callback waits for the release file, as a window
        # would wait for the member; the click must be answered before that.
        release = os.path.join(self.tmp.name, "release")
        self.env["TRAY_SHOW_HOLD_FILE"] = release
        self.write_state({"registered": True})
        item = self.show()
        item.click("Update my profile\u2026")
        wait_for("the callback to start", lambda: self.helper.said("open-registration"))
        self.assertFalse(self.helper.said("open-registration done"))
        open(release, "w").close()
        wait_for("the callback to end", lambda: self.helper.said("open-registration done"))
        self.quit(item)


if __name__ == "__main__":
    HELPER, ABOUT_URL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
