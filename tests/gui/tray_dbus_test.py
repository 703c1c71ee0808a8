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
import sys
import tempfile
import unittest

from agent_run_test import Agent
from sni_host import STATS_FRESH, Item, Watcher, wait_for
from x_display import wait_until_display_answers
from gi.repository import Gio, GLib

HELPER = LOSE_FIRST_WATCHER_PROXY = None
ABOUT_URL = None


class Helper(Agent):
    """tray_show running with its own HOME; its output lines are collected."""

    def __init__(self, home, env):
        super().__init__([HELPER], env)
        self.lines = self.out

    def said(self, line):
        return line in self.lines


class TrayOverDBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        cls.watcher = Watcher(cls.bus)

    def setUp(self):
        wait_until_display_answers()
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
        self.helper = Helper(self.home, self.env)
        pid = self.helper.proc.pid
        wait_for("the item to register",
                 lambda: self.watcher.item_of(pid) or self.helper.proc.poll() is not None)
        self.assertIsNone(self.helper.proc.poll(), "tray_show ended: " + "\n".join(self.helper.err))
        return Item(self.bus, *self.watcher.item_of(pid))

    def opened_addresses(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def quit(self, item):
        item.click("Quit")
        wait_for("run to return", lambda: self.helper.proc.poll() is not None)
        self.assertEqual(self.helper.proc.returncode, 0, "\n".join(self.helper.err))
        # Its output may still be on its way through the reader thread.
        wait_for("the helper's last lines", lambda: self.helper.lines[-2:] == ["quit", "run returned"])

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
        # The helper's output is read on a thread of its own: wait for it.
        wait_for("the pause callback", lambda: self.helper.said("paused true"))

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

    def test_an_item_whose_registration_failed_is_registered_again(self):
        # The indicator library can lose its first registration (a race with
        # its own bus connection at start); a refused one stands in for it.
        self.write_state({"registered": True})
        # Refused, the library first falls back to an XEmbed icon, which
        # loads fontconfig's caches; they live to the end by design, so in a
        # sanitizer build leak checking is off for this one process (memory
        # errors still end it).
        asan = [o for o in self.env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks")]
        self.env["ASAN_OPTIONS"] = ":".join(asan + ["detect_leaks=0"])
        self.watcher.refuse_next = 1
        self.addCleanup(setattr, self.watcher, "refuse_next", 0)
        item = self.show()
        self.assertEqual(self.watcher.refused, 1)
        self.assertIn("Pause tracking", item.labels())
        self.quit(item)

    def test_an_indicator_the_library_keeps_is_replaced_by_one_at_a_path_of_its_own(self):
        # The library can also lose its first registration for good: its
        # watcher proxy never made, it keeps that indicator, whose item stays
        # exported on the bus under the item's path.
        self.write_state({"registered": True})
        # What the library keeps is never freed; and the preloaded library
        # comes before the sanitizers' runtime.
        asan = [o for o in self.env.get("ASAN_OPTIONS", "").split(":")
                if o and not o.startswith(("detect_leaks", "verify_asan_link_order"))]
        self.env["ASAN_OPTIONS"] = ":".join(asan + ["detect_leaks=0", "verify_asan_link_order=0"])
        self.env["LD_PRELOAD"] = LOSE_FIRST_WATCHER_PROXY
        item = self.show()
        self.assertNotEqual(item.path, "/org/ayatana/NotificationItem/zolvanepanel")
        self.assertTrue(item.prop("Id").startswith("zolvanepanel"))
        self.assertEqual(item.prop("Status"), "Active")
        self.assertIn("Pause tracking", item.labels())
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
    HELPER, ABOUT_URL, LOSE_FIRST_WATCHER_PROXY = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
