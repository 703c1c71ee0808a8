"""The registration window's module, for real: WebKitGTK under a private X
server, driven through the webview_host helper, which loads the module and
plays the agent (scripted answers, every event a JSON line on stdout), and
through test pages that call the bridge and report what they saw.

Run under a private X server and session bus (run-gui-test.sh):
    webview_test.py WEBVIEW_HOST_BINARY PAGES_DIR
Figures (memory, time to the first call) are written to standard error.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from Xlib import X, display, protocol
from x_display import wait_until_display_answers

HOST = None
PAGES = None
TIMEOUT = 90.0
TITLE = "Zolvane Panel, Panel Registration"


def process_tree():
    """{pid: (ppid, name, state)} of every process that can be read."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        tree[int(entry)] = (int(fields[1]), name, fields[0])
    return tree


def live_descendants(pid):
    """[(pid, name)] of the living (not zombie) descendants of pid."""
    tree = process_tree()
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, name, state) in tree.items():
            if ppid == parent:
                frontier.append(child)
                if state != "Z":
                    found.append((child, name))
    return found


def webkit_children(pid):
    return [(p, name) for p, name in live_descendants(pid) if name.startswith("WebKit")]


def thread_stacks(pid):
    """Every thread's stack of the process `pid` as gdb prints it, and the
    state of its GUI toolkit that decides whether a close request is acted
    on (empty without gdb): for a failure that says what the process was
    doing."""
    if not shutil.which("gdb"):
        return ""
    # No debug symbols for GTK here: the display's fields are read at their
    # offsets in GDK 3.24's private struct (queued events at 24, the event
    # pause count at 48, after the GObject header).
    probes = [
        "thread apply all bt 30",
        "set $d = ((void*(*)(void))gdk_display_get_default)()",
        "printf \"gdk display %p: event pause count %u, queued events %u\\n\", $d, "
        "*(unsigned int*)((char*)$d + 48), ((unsigned int(*)(void*))g_list_length)(*(void**)((char*)$d + 24))",
        "printf \"first queued event type %d\\n\", "
        "*(void**)((char*)$d + 24) ? **(int**)(*(void**)((char*)$d + 24)) : -99",
        "printf \"current grab %p\\n\", ((void*(*)(void))gtk_grab_get_current)()",
        "printf \"X events queued in Xlib %d\\n\", ((int(*)(void*,int))XEventsQueued)"
        "(((void*(*)(void*))gdk_x11_display_get_xdisplay)($d), 0)",
        # Every toplevel GTK knows: its X window, whether it is mapped, and
        # the grab of its own window group, which swallows a close request.
        "set $l = ((void*(*)(void))gtk_window_list_toplevels)()",
        "while $l",
        "  set $w = *(void**)$l",
        "  set $g = ((void*(*)(void*))gtk_widget_get_window)($w)",
        "  printf \"toplevel %p: X window %lu, mapped %d, visible %d, grab in its group %p\\n\", $w, "
        "$g ? ((unsigned long(*)(void*))gdk_x11_window_get_xid)($g) : 0, ((int(*)(void*))gtk_widget_get_mapped)($w), "
        "((int(*)(void*))gtk_widget_get_visible)($w), "
        "((void*(*)(void*))gtk_window_group_get_current_grab)(((void*(*)(void*))gtk_window_get_group)($w))",
        "  set $l = *(void**)((char*)$l + 8)",
        "end",
        # Whether the X connection is among what the GUI thread waits on,
        # and what is waiting on it unread (this reads it into Xlib's queue).
        "printf \"X connection fd %d\\n\", ((int(*)(void*))XConnectionNumber)"
        "(((void*(*)(void*))gdk_x11_display_get_xdisplay)($d))",
        "printf \"X events after reading the connection %d\\n\", ((int(*)(void*,int))XEventsQueued)"
        "(((void*(*)(void*))gdk_x11_display_get_xdisplay)($d), 1)",
        "thread 1",
        "frame 0",
        "print *fds@nfds",
    ]
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as script:
        script.write("\n".join(probes) + "\n")
        script.flush()
        try:
            return subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-x", script.name],
                                  capture_output=True, text=True, timeout=120).stdout
        except subprocess.TimeoutExpired:
            return ""


def x_window_facts(window):
    """What the X server says of a window: its owner's pid, the protocols it
    takes part in, whether it is mapped, and its parent: for a failure where
    a close request seemed to go nowhere."""
    x = display.Display()
    try:
        target = x.create_resource_object("window", int(window))
        pid = target.get_full_property(x.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
        protocols = target.get_full_property(x.intern_atom("WM_PROTOCOLS"), X.AnyPropertyType)
        names = [x.get_atom_name(a) for a in protocols.value] if protocols else []
        attributes = target.get_attributes()
        tree = target.query_tree()
        return ("X window %s: _NET_WM_PID %s, WM_PROTOCOLS %s, map state %d, override-redirect %d, parent %s (root %s)"
                % (window, pid.value[0] if pid else None, names, attributes.map_state,
                   attributes.override_redirect, tree.parent.id, tree.root.id))
    except Exception as e:  # the window may be gone by now
        return "X window %s: %r" % (window, e)
    finally:
        x.close()


def send_delete_request(window):
    """WM_DELETE_WINDOW to the X window, as a window manager sends when the
    user closes the window."""
    x = display.Display()
    try:
        target = x.create_resource_object("window", window)
        protocols = x.intern_atom("WM_PROTOCOLS")
        delete = x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        target.send_event(event, event_mask=X.NoEventMask)
        # A round trip before closing: the X server drops a client whose
        # socket has hung up without reading what is still in it, so a
        # request written just before the close is lost whenever the server
        # gets to the socket only after it (a busy machine).
        x.sync()
    finally:
        x.close()


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


class Host:
    """One webview_host process; its events and its log lines (standard
    error, and GLib's messages on standard output), collected as they come."""

    def __init__(self, page, *args, env=None, hold=False):
        self.events = []
        self.err = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(
            [HOST, *args, *(["--hold"] if hold else []), page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.PIPE if hold else subprocess.DEVNULL, env=env, text=True)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, is_events):
        for line in stream:
            line = line.rstrip("\n")
            # GLib writes its debug messages to standard output too.
            event = json.loads(line) if is_events and line.startswith("{") else None
            with self.changed:
                if event is not None:
                    self.events.append(event)
                else:
                    self.err.append(line)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, what, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; events %s; stderr %s"
                                         % (what, self.events[-10:], self.err[-20:]))
                self.changed.wait(min(left, 0.2))

    def find(self, event, **fields):
        with self.changed:
            return [e for e in self.events
                    if e["event"] == event and all(e.get(k) == v for k, v in fields.items())]

    def calls(self, mode=None, **fields):
        return [e for e in self.find("call", **fields)
                if mode is None or (e["args"] and isinstance(e["args"][0], dict)
                                    and e["args"][0].get("mode") == mode)]

    def wait_event(self, event, **fields):
        self.wait_for(event + " " + str(fields), lambda: self.find(event, **fields))
        return self.find(event, **fields)[0]

    def wait_call(self, mode, **fields):
        self.wait_for("a call with mode " + mode, lambda: self.calls(mode, **fields))
        return self.calls(mode, **fields)[0]

    def finish(self):
        """Waits for the exit; gives the exit status."""
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the host did not end; events %s; stderr %s" % (self.events[-10:], self.err[-20:]))
        for reader in self.readers:
            reader.join(TIMEOUT)
        self.close_pipes()
        return self.proc.returncode

    def close_pipes(self):
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(TIMEOUT)
        self.close_pipes()

    def end_hold(self):
        self.proc.stdin.close()

    def stderr_text(self):
        with self.changed:
            return "\n".join(self.err)


class WebViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="webview-test-")
        # A directory whose address needs escaping, and that GLib and WebKit
        # escape differently.
        cls.odd_pages = os.path.join(cls.root, "pages dir \u00fc+~")
        shutil.copytree(PAGES, cls.odd_pages)
        cls.opened = os.path.join(cls.root, "opened")
        cls.env = dict(os.environ)
        cls.env.update(cls.opener_environment())
        cls.env["G_MESSAGES_DEBUG"] = "zolvane-webview"
        # In a sanitizer build, memory errors still end the host, but leak
        # checking is off: fontconfig and JavaScriptCore keep allocations to
        # the end by design, and the leak checker's tracer crashes on
        # WebKit's threads at exit.
        asan = [o for o in cls.env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks")]
        cls.env["ASAN_OPTIONS"] = ":".join(asan + ["detect_leaks=0"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def opener_environment(cls):
        """A desktop application, the default for web addresses, that
        appends the address it is given to cls.opened."""
        data = os.path.join(cls.root, "xdg-data")
        config = os.path.join(cls.root, "xdg-config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        script = os.path.join(cls.root, "record-open")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % cls.opened)
        os.chmod(script, 0o755)
        types = ["x-scheme-handler/https", "x-scheme-handler/http"]
        with open(os.path.join(data, "applications", "zolvane-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                    % (script, ";".join(types)))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for t in types:
                f.write("%s=zolvane-test-opener.desktop\n" % t)
        return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": "/usr/share"}

    def setUp(self):
        wait_until_display_answers()
        if os.path.exists(self.opened):
            os.remove(self.opened)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()

    def host(self, page, *args, env=None, hold=False, pages=None):
        host = Host(os.path.join(pages or PAGES, page), *args, env=env or self.env, hold=hold)
        self.hosts.append(host)
        return host

    def opened_addresses(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def assert_clean_end(self, host, runs=1):
        self.assertEqual(host.finish(), 0, host.stderr_text())
        for run in range(1, runs + 1):
            self.assertEqual(len(host.find("closed", run=run)), 1, "closed once in run %d" % run)
            self.assertTrue(host.find("closed", run=run)[0]["gui_thread"])
            self.assertEqual(len(host.find("run returned", run=run)), 1)
        self.assertNotIn("CRITICAL", host.stderr_text())

    def window_id(self, title):
        return xdotool("search", "--sync", "--onlyvisible", "--name", "^%s$" % title).split()[0]

    # ---- the bridge ------------------------------------------------------

    def test_calls_reach_the_host_as_sent_and_promises_resolve_with_the_answer_or_reject_with_an_error(self):
        cases = [
            ("plain directory, text selectable", PAGES, [], "text"),
            ("directory needing escapes", self.odd_pages, [], "text"),
            ("text selection off", PAGES, ["--no-select"], "none"),
        ]
        for name, pages, args, user_select in cases:
            with self.subTest(name):
                host = self.host("bridge.html", *args, pages=pages)
                report = host.wait_call("report")["args"][0]["seen"]
                self.assert_clean_end(host)

                self.assertEqual(report["methods"], ["close_window", "submit_login", "submit_registration"])
                self.assertTrue(report["frozen"])
                self.assertTrue(report["still_there"])
                self.assertEqual(report["user_select"], user_select)

                sent = host.calls("echo")[0]["args"]
                self.assertEqual(sent, [{"mode": "echo", "uid": "3f2a", "email": "\u00e9mile@example.org",
                                         "quote": "\"'\\</script>", "data_sharing": {"retail": True, "medical": False},
                                         "year": 1984, "tags": ["a", None, 2.5]}])
                self.assertEqual(report["echo"], {"resolved": {"success": True, "echo": sent[0]}})
                login = host.find("call", method="submit_login")
                self.assertEqual([c["args"] for c in login], [["ann@example.org", "p\u00e4ssword"]])
                self.assertEqual(report["login"]["resolved"]["echo"], ["ann@example.org", "p\u00e4ssword"])
                self.assertEqual(report["fail"], {"rejected": {"isError": True, "message": "HTTP 401: Unauthorized"}})
                self.assertEqual(report["not_json"],
                                 {"rejected": {"isError": True, "message": "the agent's answer is not JSON"}})
                # A function cannot travel: it is left out, as JSON would.
                self.assertEqual(report["unclonable"], {"resolved": {"success": True, "echo": {"mode": "echo"}}})
                self.assertEqual(report["present"], {"resolved": {"success": True}})
                self.assertEqual(report["order"], ["quick", "slow"])

                calls = host.find("call")
                self.assertTrue(all(c["gui_thread"] for c in calls), "every call is delivered on the GUI thread")
                answered_off_gui = [a for a in host.find("answered") if not a["gui_thread"]]
                self.assertEqual(len(answered_off_gui), len(calls) - 1, "all but 'present' answered from workers")
                self.assertEqual(host.find("call")[-1]["method"], "close_window")

    def test_an_answer_after_the_window_has_gone_is_dropped(self):
        host = self.host("late.html")
        host.wait_event("late reply sent")
        self.assert_clean_end(host)
        order = [e["event"] for e in host.events if e["event"] != "answered"]
        self.assertEqual(order, ["call", "closed", "run returned", "late reply sent"])

    # ---- security --------------------------------------------------------

    def test_the_page_cannot_leave_the_local_page_and_other_addresses_cannot_call(self):
        host = self.host("navigate.html")
        report = host.wait_call("report")["args"][0]
        self.assert_clean_end(host)
        seen = report["seen"]
        self.assertTrue(report["still_here"])
        self.assertTrue(seen["popup"], "window.open gives no window")
        self.assertEqual(seen["with_query"],
                         {"rejected": {"isError": True, "message": "this page may not call the agent"}})
        self.assertIn(seen["from_other_file"],
                      [{"push_failed": "SecurityError"},
                       {"rejected": {"isError": True, "message": "this page may not call the agent"}}])
        self.assertIn(seen["from_frame"],
                      [{"no_handler": True},
                       {"rejected": {"isError": True, "message": "this frame may not call the agent"}}])
        self.assertEqual([c["args"][0]["from"] for c in host.calls("echo")], ["fragment"])
        self.assertEqual(host.calls("reached"), [])

        err = host.stderr_text()
        other = "file://" + os.path.join(PAGES, "other.html")
        for refused in [other, "https://example.invalid/frame", "https://example.invalid/assigned"]:
            self.assertIn("refused navigation to " + refused, err)
        # Only the link the page clicked goes to the browser; neither the
        # script's location change nor its window.open nor the frame does.
        host.wait_for("the browser to be asked", lambda: self.opened_addresses())
        self.assertEqual(self.opened_addresses(), ["https://example.invalid/link"])

    def test_a_click_on_a_web_link_opens_the_default_browser_and_the_window_is_as_asked(self):
        title = TITLE + " click"
        host = self.host("stay.html", "--title", title)
        host.wait_call("loaded")
        window = self.window_id(title)
        geometry = xdotool("getwindowgeometry", window)
        self.assertIn("Geometry: 820x900", geometry)
        xdotool("mousemove", "--window", window, "300", "300", "click", "1")
        host.wait_for("the browser to open the link", lambda: self.opened_addresses())
        self.assertEqual(self.opened_addresses(), ["https://example.invalid/clicked"])
        self.assertIsNone(host.proc.poll(), "the window stays open")
        # Keys reach the page: Escape makes it call close_window.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Escape")
        host.wait_event("run returned")
        self.assert_clean_end(host)

    # ---- closing and loops -----------------------------------------------

    def test_a_close_by_the_window_manager_protocol_ends_the_run(self):
        title = TITLE + " delete"
        host = self.host("stay.html", "--title", title)
        host.wait_call("loaded")
        window = int(self.window_id(title))
        xdotool("mousemove", "0", "0")
        send_delete_request(window)
        try:
            host.wait_for("the window to close", lambda: host.find("closed"))
        except AssertionError:
            self.fail("the window ignored the close request; %s\nthe host's threads:\n%s"
                      % (x_window_facts(window), thread_stacks(host.proc.pid)))
        host.wait_event("run returned")
        self.assert_clean_end(host)
        self.assertEqual(host.find("call", method="close_window"), [])

    def test_windows_open_again_in_one_process_and_inside_an_outer_loop(self):
        cases = [
            ("one after another", []),
            ("inside a GMainLoop", ["--nest", "loop"]),
            ("inside a loop iterating the default context", ["--nest", "iterate"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                host = self.host("close.html", "--runs", "2", *args)
                self.assert_clean_end(host, runs=2)
                reports = host.calls("report")
                self.assertEqual([r["run"] for r in reports], [1, 2])
                for r in reports:
                    self.assertTrue(r["args"][0]["answer"]["success"])
                if args:
                    for returned in host.find("run returned"):
                        self.assertGreater(returned["outer_ticks"], 0, "the outer loop's timer kept running")

    def test_a_crashed_page_closes_the_window(self):
        host = self.host("stay.html")
        host.wait_call("loaded")
        web = [p for p, name in webkit_children(host.proc.pid) if name.startswith("WebKitWebProces")]
        self.assertTrue(web, "a web process: %s" % live_descendants(host.proc.pid))
        os.kill(web[0], signal.SIGKILL)
        host.wait_event("run returned")
        self.assert_clean_end(host)
        self.assertIn("web process crashed", host.stderr_text())

    def test_webkit_helper_processes_end_after_close(self):
        host = self.host("stay.html", hold=True)
        loaded = host.wait_call("loaded")
        children = webkit_children(host.proc.pid)
        names = sorted(name for _pid, name in children)
        self.assertTrue(any(n.startswith("WebKitWebProces") for n in names), names)
        self.assertTrue(any(n.startswith("WebKitNetworkPr") for n in names), names)
        open_kib = rss_kib(host.proc.pid) + sum(rss_kib(p) for p, _name in children)

        xdotool("windowfocus", "--sync", self.window_id(TITLE))
        xdotool("key", "Escape")
        host.wait_event("idle")
        host.wait_for("WebKit's processes to end", lambda: not webkit_children(host.proc.pid))
        closed_kib = rss_kib(host.proc.pid)
        host.end_hold()
        self.assert_clean_end(host)
        sys.stderr.write("\nfirst call from the page %.0f ms after the host started; RSS with the window open "
                         "(3 processes) %.0f MB, after close %.0f MB\n"
                         % (loaded["t_ms"], open_kib / 1024, closed_kib / 1024))

    def test_without_a_display_the_window_cannot_be_made_and_says_why(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        host = self.host("close.html", env=env)
        self.assertEqual(host.finish(), 1)
        errors = host.find("error")
        self.assertEqual(len(errors), 1)
        self.assertIn("no display", errors[0]["text"])


if __name__ == "__main__":
    HOST, PAGES = sys.argv[1], os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
