"""The registration window of the real agent, used as a panel member would.

Under a private X server and session bus (run-gui-test.sh), with the local
collection endpoint and the StatusNotifierWatcher host of sni_host.py, each
test starts the built agent with its own HOME (holding a Chrome profile with
a few visits) and drives the registration page with the keyboard through
xdotool: `--register` joining, signing in and closed unused, and the full
agent's first start and its tray's "Update my profile…".

    registration_desktop_test.py AGENT ENDPOINT [--screenshot OUT.png]

With --screenshot, the window as it looks with the join form partly filled
is saved to OUT.png. Memory figures are written to standard error.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import screen_reader
from agent_run_test import Agent, Endpoint, chrome_history
from sni_host import Item, Watcher, wait_for
from webview_test import TITLE, rss_kib, send_delete_request, thread_stacks, webkit_children, x_window_facts
from x_display import wait_until_display_answers
from gi.repository import Gio, GLib
from Xlib import X, display

AGENT = ENDPOINT = SCREENSHOT_OUT = None
WINDOW_TIMEOUT = 60.0  # a cold WebKit start under software rendering is slow
PASSWORD = "Kq7-lantern-Oboe"
HEADER_COLOUR = "0F6B64"  # the page's masthead
PAGE_COLOUR = "F2F6F5"  # the page's background beside the card
# The same two under the desktop's high-contrast theme.
HIGH_CONTRAST_HEADER_COLOUR = "08403C"
HIGH_CONTRAST_PAGE_COLOUR = "FFFFFF"
MESSAGE_COLOUR = "FCEBE9"  # the background of the page's failure messages
FIXTURE_URLS = ["https://example.org/first", "https://example.org/second", "https://example.org/third"]


def fill(window, *steps):
    """Gives the window the keyboard focus and sends the steps: ("key", names...)
    or ("type", text)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
    for kind, *args in steps:
        command = ["xdotool", "key", "--delay", "30", *args] if kind == "key" else \
                  ["xdotool", "type", "--delay", "20", args[0]]
        subprocess.run(command, check=True, timeout=60)


def find_windows(title=TITLE):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def lower_window(window):
    """Puts the window at the bottom of the screen's stacking order, as a
    window manager does when another window is raised over it."""
    x = display.Display()
    try:
        x.create_resource_object("window", int(window)).configure(stack_mode=X.Below)
        x.sync()
    finally:
        x.close()


def stacking_place(window):
    """The window's place among the screen's top-level windows, 0 at the bottom."""
    x = display.Display()
    try:
        return [child.id for child in x.screen().root.query_tree().children].index(int(window))
    finally:
        x.close()


def screenshot(window, path):
    subprocess.run(["import", "-window", window, "png:" + path], check=True, capture_output=True, timeout=30)
    return path


def colours(path, crop=None):
    """How many distinct colours the image (or its crop "WxH+X+Y") has."""
    args = ["convert", path] + (["-crop", crop, "+repage"] if crop else []) + ["-format", "%k", "info:"]
    return int(subprocess.run(args, check=True, capture_output=True, text=True, timeout=30).stdout)


def has_colour(path, hex_colour):
    """Whether some pixel of the image has exactly that colour ("RRGGBB")."""
    histogram = subprocess.run(["convert", path, "-format", "%c", "histogram:info:-"],
                               check=True, capture_output=True, text=True, timeout=60).stdout
    return ("#" + hex_colour.upper()) in histogram.upper()


def pixel(path, x, y):
    return subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-format", "%[hex:p{0,0}]", "info:"],
                          check=True, capture_output=True, text=True, timeout=30).stdout.strip()[:6]


def masthead_name_height(path):
    """The height in pixels of the white text of the page's masthead (the
    name "Zolvane Panel", whose glyphs have no descender), right of the logo:
    the first run of rows with a pure white pixel there."""
    width, height, left = 820, 200, 110
    raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+0" % (width - left, height, left), "+repage",
                          "-depth", "8", "rgb:-"], check=True, capture_output=True, timeout=30).stdout
    row_bytes = (width - left) * 3
    rows = [raw[y:y + row_bytes] for y in range(0, len(raw), row_bytes)]
    white = [any(row[x:x + 3] == b"\xff\xff\xff" for x in range(0, len(row), 3)) for row in rows]
    if True not in white:
        return 0
    top = white.index(True)
    return (white[top:] + [False]).index(False)


class RegistrationOnTheDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        cls.watcher = Watcher(cls.bus)

    def setUp(self):
        wait_until_display_answers()
        self.tmp = tempfile.TemporaryDirectory(prefix="zolvane-registration-gui-")
        self.addCleanup(self.tmp.cleanup)
        self.endpoint = Endpoint(ENDPOINT)
        self.addCleanup(self.endpoint.stop)
        self.home = os.path.join(self.tmp.name, "home")
        chrome_history(os.path.join(self.home, ".config", "google-chrome", "Default", "History"), FIXTURE_URLS)
        self.data_dir = os.path.join(self.home, ".local", "share", "ZolvanePanel")
        self.state_file = os.path.join(self.data_dir, "state.json")
        self.log_file = os.path.join(self.data_dir, "logs", "agent.log")
        # The window draws with the settings the agent makes itself.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "ZOLVANE_", "GDK_", "WEBKIT_"))}
        self.env.update(HOME=self.home, ZOLVANE_LAMBDA_URL=self.endpoint.url, ZOLVANE_POLL_INTERVAL="1")
        # In a sanitizer build, memory errors still end the agent, but leak
        # checking is off: a process that has shown the window holds
        # WebKit, whose allocations live to the end by design, and the leak
        # checker's tracer crashes on WebKit's threads at exit.
        asan = [o for o in self.env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks")]
        self.env["ASAN_OPTIONS"] = ":".join(asan + ["detect_leaks=0"])
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if any(test is self for test, _ in getattr(result, "errors", []) + getattr(result, "failures", [])):
            sys.stderr.write("agent log:\n" + self.log_text() + "\n")
            for agent in self.agents:
                sys.stderr.write("agent stderr:\n" + "\n".join(agent.err[-40:]) + "\n")

    # ---------------------------------------------------------------- helpers

    def start(self, *options):
        agent = Agent([AGENT, *options], self.env)
        self.agents.append(agent)
        return agent

    def state(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log_text(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def messages(self):
        return [line.split(": ", 1)[1] for line in self.log_text().splitlines()
                if line[:2].isdigit() and ": " in line]

    def shot(self, window, name):
        return screenshot(window, os.path.join(self.tmp.name, name))

    def open_window(self, agent):
        """The registration window's X id, once the page has been drawn."""
        wait_for("the registration window", lambda: find_windows() or agent.ended(), timeout=WINDOW_TIMEOUT)
        self.assertFalse(agent.ended(), "the agent ended: " + "\n".join(agent.err))
        window = find_windows()[0]
        wait_for("the page to be drawn", lambda: colours(self.shot(window, "drawn.png")) > 50, timeout=WINDOW_TIMEOUT)
        return window

    def wait_for_done_screen(self, window):
        # The success screen is a short card: the window's lower part is bare
        # page background, where the join form has fields and text.
        wait_for("the success screen",
                 lambda: colours(self.shot(window, "done.png"), "820x150+0+750") == 1, timeout=WINDOW_TIMEOUT)

    def close_as_window_manager(self, window, agent):
        send_delete_request(int(window))
        try:
            wait_for("the window to close", lambda: not find_windows() or agent.ended(), timeout=WINDOW_TIMEOUT)
            return
        except AssertionError:
            pass
        windows = find_windows()
        self.fail("the window did not close; windows with its title: %s (first found: %s; agent pid %d)\n%s\n"
                  "the agent's threads:\n%s"
                  % (windows, window, agent.proc.pid, "\n".join(x_window_facts(w) for w in windows or [window]),
                     thread_stacks(agent.proc.pid)))

    def footprint(self, agent):
        """(agent RSS, RSS of agent and WebKit's processes, WebKit processes) in KiB."""
        children = webkit_children(agent.proc.pid)
        own = rss_kib(agent.proc.pid)
        return own, own + sum(rss_kib(pid) for pid, _name in children), children

    def report_footprint(self, what, window_open, after_close=None):
        sys.stderr.write("\n%s: RSS with the window open %.0f MB (agent %.0f MB; with %s)"
                         % (what, window_open[1] / 1024, window_open[0] / 1024,
                            ", ".join(name for _pid, name in window_open[2])))
        if after_close:
            sys.stderr.write(", after close %.0f MB (WebKit processes left: %s)"
                             % (after_close[0] / 1024, ", ".join(n for _p, n in after_close[2]) or "none"))
        sys.stderr.write("\n")

    # ------------------------------------------------------- the --register mode

    def test_joining_through_the_form_registers_uploads_and_closes_with_status_0(self):
        agent = self.start("--register")
        window = self.open_window(agent)
        # The two choices "Join the panel" and "I already have an account",
        # then the e-mail field.
        fill(window, ("key", "Tab", "Tab", "Tab"), ("type", "ann.member@example.org"),
             ("key", "Tab"), ("type", PASSWORD), ("key", "Tab"), ("type", PASSWORD),
             ("key", "Tab", "Tab"), ("type", "1984"), ("key", "Tab"), ("type", "f"),
             ("key", "Tab", "Tab"), ("type", "SW1A 1AA"))
        # The postcode's field shows its text once the typing has been drawn.
        wait_for("the typed postcode", lambda: colours(self.shot(window, "filled.png"), "300x30+425+795") > 10,
                 timeout=WINDOW_TIMEOUT)
        if SCREENSHOT_OUT:
            shutil.copyfile(os.path.join(self.tmp.name, "filled.png"), SCREENSHOT_OUT)
        self.assertFalse(self.state().get("registered"), "nothing is stored before the form is sent")

        # The research areas start off: four are switched on, Medical is
        # passed over; the consent box is ticked; the form is sent from its
        # button.
        fill(window, ("key", "Tab", "space", "Tab", "space", "Tab", "Tab", "space", "Tab", "space",
                      "Tab", "space", "Tab", "Return"))
        wait_for("the endpoint to store the member", lambda: "ann.member@example.org" in self.endpoint.users(),
                 timeout=WINDOW_TIMEOUT)
        member = self.endpoint.users()["ann.member@example.org"]
        self.assertTrue(member["hasPassword"])
        self.assertEqual(member["profile"]["year_of_birth"], 1984)
        self.assertEqual(member["profile"]["gender"], "female")
        self.assertEqual(member["profile"]["postcode"], "SW1A 1AA")
        self.assertEqual(member["profile"]["data_sharing"],
                         {"automotive": True, "internet": True, "medical": False, "retail": True, "entertainment": True})
        self.wait_for_done_screen(window)
        self.assertIsNone(agent.proc.poll(), "the window stays open on the success screen")

        # From the success screen, which has the focus, the close button.
        fill(window, ("key", "Tab", "Return"))
        self.assertEqual(agent.wait_for_exit("--register to end after the close button"), 0, "\n".join(agent.err))
        self.assertEqual(find_windows(), [])

        state = self.state()
        self.assertIs(state["registered"], True)
        self.assertEqual(state["uid"], member["uid"])
        self.assertEqual(state["user_data"]["email"], "ann.member@example.org")
        self.assertEqual(self.endpoint.stored_urls(), FIXTURE_URLS, "the upload pass sent the profile's visits")
        self.assertIn("Uploaded %d visits" % len(FIXTURE_URLS), self.messages())
        with open(self.state_file, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())
        self.assertNotIn(PASSWORD, self.log_text())
        self.assertNotIn(PASSWORD, "\n".join(agent.out + agent.err))

    def test_closing_the_window_unused_ends_with_status_1_and_no_upload(self):
        agent = self.start("--register")
        window = self.open_window(agent)
        self.close_as_window_manager(window, agent)
        self.assertEqual(agent.wait_for_exit("--register to end after the close"), 1, "\n".join(agent.err))

        state = self.state()
        self.assertIs(state["registered"], False)
        self.assertIsNone(state["uid"])
        self.assertRegex(state["installed_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        self.assertEqual(self.endpoint.actions(), [], "no request reached the endpoint")
        self.assertFalse([m for m in self.messages() if m.startswith("Uploaded")])

    def test_signing_in_refuses_a_wrong_password_then_accepts_the_right_one(self):
        account = self.endpoint.post({"action": "registerUser",
                                      "userData": {"uid": str(uuid.uuid4()), "email": "bo@example.org",
                                                   "password": PASSWORD, "country": "NL"}})
        self.assertTrue(account["success"])

        agent = self.start("--register")
        window = self.open_window(agent)
        # The second choice opens the sign-in form; the consent box follows
        # the password, then the button.
        fill(window, ("key", "Tab", "Tab", "Return", "Tab"), ("type", "bo@example.org"),
             ("key", "Tab"), ("type", "wrong-" + PASSWORD), ("key", "Tab", "space", "Tab", "Return"))
        wait_for("the refused login to be logged", lambda: "Login failed" in self.messages(), timeout=WINDOW_TIMEOUT)
        logins = [a for a in self.endpoint.actions() if a["action"] == "login"]
        # The endpoint's request log hides passwords; its refusal says the
        # typed one was not the account's.
        self.assertEqual([(a["email"], a["password"]) for a in logins], [("bo@example.org", "(hidden)")])
        self.assertIs(self.state()["registered"], False)
        self.assertIsNone(agent.proc.poll(), "the window stays open for another try")
        wait_for("the page to show the failure", lambda: has_colour(self.shot(window, "refused.png"), MESSAGE_COLOUR),
                 timeout=WINDOW_TIMEOUT)

        # The page gives the focus to its message below the button: back over
        # the button and the consent box to the password field.
        fill(window, ("key", "shift+Tab", "shift+Tab", "shift+Tab", "ctrl+a"), ("type", PASSWORD), ("key", "Return"))
        wait_for("the sign-in to be stored", lambda: self.state().get("registered"), timeout=WINDOW_TIMEOUT)
        self.wait_for_done_screen(window)
        fill(window, ("key", "Tab", "Return"))
        self.assertEqual(agent.wait_for_exit("--register to end after the close button"), 0, "\n".join(agent.err))

        state = self.state()
        self.assertEqual(state["uid"], str(account["uid"]))
        self.assertEqual(state["user_data"]["email"], "bo@example.org")
        self.assertEqual(state["user_data"]["country"], "NL", "the profile comes from the account")
        self.assertEqual(len([a for a in self.endpoint.actions() if a["action"] == "login"]), 2)
        self.assertNotIn(PASSWORD, self.log_text())
        with open(self.state_file, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())

    # Run alone, by --screen-reader (its own CTest test), which exits with 77
    # when Orca or speech-dispatcher is missing.
    def test_a_screen_reader_speaks_the_failure_of_a_join(self):
        account = self.endpoint.post({"action": "registerUser",
                                      "userData": {"uid": str(uuid.uuid4()), "email": "cy@example.org",
                                                   "password": PASSWORD}})
        self.assertTrue(account["success"])
        agent = self.start("--register")
        window = self.open_window(agent)
        # Joining with the address of an account but another password: past
        # the confirmation, the show-passwords box, four profile fields and
        # five research areas to the consent box, then to the button. The
        # form is filled before Orca starts, whose own keys (single letters
        # in a page) would take some of the typing.
        fill(window, ("key", "Tab", "Tab", "Tab"), ("type", "cy@example.org"),
             ("key", "Tab"), ("type", "other-" + PASSWORD), ("key", "Tab"), ("type", "other-" + PASSWORD),
             ("key", *["Tab"] * 11, "space", "Tab"))
        reader = screen_reader.ScreenReader(os.path.join(self.tmp.name, "screen-reader"))
        self.addCleanup(reader.stop)
        reader.start(timeout=WINDOW_TIMEOUT)
        # Orca speaks for a page only once it follows the page's focus, which
        # on a busy machine can be well after its greeting: back to the
        # consent box and forward to the button, until Orca names the button.
        fill(window, ("key", "shift+Tab", "Tab"))
        reader.wait_for_line("Orca to follow the page",
                             lambda line: line.startswith("Join the panel") and "button" in line, timeout=WINDOW_TIMEOUT)

        fill(window, ("key", "Return"))
        wait_for("the page to show the failure", lambda: has_colour(self.shot(window, "refused.png"), MESSAGE_COLOUR),
                 timeout=WINDOW_TIMEOUT)
        refused = [a for a in self.endpoint.actions()[1:] if a["action"] == "registerUser"]
        self.assertEqual([a["userData"]["email"] for a in refused], ["cy@example.org"])
        # The page focuses its message; Orca says what it is and what it
        # says, a sentence an utterance (the answer, HTTP 401, is one the
        # page explains in a sentence of its own).
        said = reader.wait_for_line("the failure to be spoken", lambda line: line.startswith("notification"),
                                    timeout=WINDOW_TIMEOUT)
        self.assertEqual(said, "notification The panel\u2019s server did not accept the request.", reader.spoken())
        self.assertIs(self.state()["registered"], False)
        self.close_as_window_manager(window, agent)
        self.assertEqual(agent.wait_for_exit("--register to end after the close"), 1, "\n".join(agent.err))

    # ------------------------------------------------ the member's desktop settings

    def test_the_page_follows_the_desktops_high_contrast_theme_and_text_size(self):
        # WebKitGTK has no forced colours, but answers (prefers-contrast: more)
        # under GTK's HighContrast theme, chosen here as a member would, in
        # the settings file of GTK in their HOME. A desktop's larger text
        # (Xft/DPI, which GDK_DPI_SCALE multiplies) zooms the whole page;
        # GTK's font size does not reach web pages.
        settings = os.path.join(self.home, ".config", "gtk-3.0", "settings.ini")
        cases = [
            ("default", "", {}, HEADER_COLOUR, PAGE_COLOUR),
            ("high-contrast theme", "gtk-theme-name=HighContrast\n", {}, HIGH_CONTRAST_HEADER_COLOUR,
             HIGH_CONTRAST_PAGE_COLOUR),
            # The narrow layout's card comes so near the window's edge that
            # its shadow covers the page's background there.
            ("text one and a half times as large", "", {"GDK_DPI_SCALE": "1.5"}, HEADER_COLOUR, None),
        ]
        name_heights = {}
        for name, gtk_settings, env, header, page in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(settings), exist_ok=True)
                with open(settings, "w") as f:
                    f.write("[Settings]\n" + gtk_settings)
                agent = Agent([AGENT, "--register"], dict(self.env, **env))
                self.agents.append(agent)
                window = self.open_window(agent)
                shot = os.path.join(self.tmp.name, "settings.png")
                # The top left corner is the masthead's, and left of the card,
                # lower down, the page's background.
                wait_for("the masthead in %s" % header,
                         lambda: pixel(self.shot(window, "settings.png"), 5, 10) == header, timeout=WINDOW_TIMEOUT)
                if page:
                    self.assertEqual(pixel(shot, 5, 400), page)
                name_heights[name] = masthead_name_height(shot)
                self.assertGreater(name_heights[name], 8, "the masthead's name is drawn in white")
                self.close_as_window_manager(window, agent)
                self.assertEqual(agent.wait_for_exit("--register to end after the close"), 1, "\n".join(agent.err))
        sys.stderr.write("\nheight of the masthead's name: %s\n" % name_heights)
        # Within a pixel or two of glyph hinting.
        self.assertAlmostEqual(name_heights["high-contrast theme"], name_heights["default"], delta=1)
        self.assertAlmostEqual(name_heights["text one and a half times as large"] / name_heights["default"], 1.5,
                               delta=0.15)

    # ------------------------------------------------------------ the full agent

    def tray_of(self, agent):
        wait_for("the tray icon", lambda: self.watcher.item_of(agent.proc.pid) or agent.ended(), timeout=WINDOW_TIMEOUT)
        self.assertFalse(agent.ended(), "the agent ended: " + "\n".join(agent.err))
        return Item(self.bus, *self.watcher.item_of(agent.proc.pid))

    def test_first_start_shows_the_window_and_only_after_it_closes_the_tray_and_the_loop(self):
        agent = self.start()
        window = self.open_window(agent)
        self.assertIn("Not registered, opening registration window", self.messages())
        self.assertFalse([m for m in self.messages() if m.startswith("Background loop started")])
        window_open = self.footprint(agent)
        self.assertTrue(window_open[2], "WebKit's processes run while the window is open")

        # Whatever reached the watcher while the window was open is handled
        # before the close is asked for: an item registered then has an
        # earlier time than this.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        closing = time.monotonic()
        self.close_as_window_manager(window, agent)
        item = self.tray_of(agent)
        self.assertGreater(self.watcher.first_registered[(item.name, item.path)], closing,
                           "the tray item appeared while the window was open")
        self.assertEqual(item.prop("Title"), "Zolvane Panel, registration required")
        wait_for("the loop to start",
                 lambda: any(m.startswith("Background loop started") for m in self.messages()))
        messages = self.messages()
        self.assertLess(messages.index("Not registered, opening registration window"),
                        [i for i, m in enumerate(messages) if m.startswith("Background loop started")][0])
        wait_for("WebKit's processes to end", lambda: not webkit_children(agent.proc.pid), timeout=WINDOW_TIMEOUT)
        self.report_footprint("first start", window_open, self.footprint(agent))

        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait_for_exit("the agent to end after SIGTERM"), 0, "\n".join(agent.err))
        self.assertIn("Received signal 15, shutting down", self.messages())
        self.assertIs(self.state()["registered"], False)

    def test_the_tray_opens_one_window_in_its_loop_and_quit_closes_it(self):
        os.makedirs(self.data_dir)
        with open(self.state_file, "w") as f:
            json.dump({"registered": True, "uid": "u-tray"}, f)
        agent = self.start()
        item = self.tray_of(agent)
        self.assertEqual(find_windows(), [], "a registered start shows no window")

        item.click("Update my profile\u2026")
        window = self.open_window(agent)
        # Drawn with the tray's GL setting: the page's masthead is there.
        drawn = self.shot(window, "from-tray.png")
        self.assertGreater(colours(drawn), 200)
        self.assertEqual(pixel(drawn, 700, 50), HEADER_COLOUR)
        # The tray's loop still answers while the window's loop runs in it.
        self.assertEqual(item.prop("Title"), "Zolvane Panel")
        window_open = self.footprint(agent)

        # A second click brings the open window to the front instead of
        # opening another: seen as the window rising from the bottom.
        lower_window(window)
        self.assertEqual(stacking_place(window), 0)
        item.click("Update my profile\u2026")
        wait_for("the open window to be raised", lambda: stacking_place(window) > 0, timeout=WINDOW_TIMEOUT)
        self.assertEqual(find_windows(), [window])

        item.click("Quit")
        self.assertEqual(agent.wait_for_exit("the agent to end after Quit"), 0, "\n".join(agent.err))
        self.assertEqual(find_windows(), [])
        self.assertEqual(self.messages()[-1], "Background loop stopped")
        self.report_footprint("opened from the tray", window_open)


if __name__ == "__main__":
    AGENT, ENDPOINT = sys.argv[1:3]
    rest = sys.argv[3:]
    if rest[:1] == ["--screenshot"]:
        SCREENSHOT_OUT = os.path.abspath(rest[1])
        rest = rest[2:]
    screen_reader_test = "RegistrationOnTheDesktop.test_a_screen_reader_speaks_the_failure_of_a_join"
    if rest[:1] == ["--screen-reader"]:
        if not screen_reader.available():
            print("skipped: Orca, speech-dispatcher or its generic module is missing "
                  "(scripts/install-deps.sh --with-tests installs them)")
            if os.environ.get("CI") == "true":
                print("FAIL: CI must run the screen reader's test", file=sys.stderr)
                sys.exit(1)
            sys.exit(77)
        rest = [screen_reader_test, *rest[1:]]
    elif not [a for a in rest if not a.startswith("-")]:
        rest += [f"RegistrationOnTheDesktop.{name}"
                 for name in unittest.TestLoader().getTestCaseNames(RegistrationOnTheDesktop)
                 if f"RegistrationOnTheDesktop.{name}" != screen_reader_test]
    unittest.main(argv=[sys.argv[0], "-v", *rest])
