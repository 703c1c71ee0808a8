"""The full agent (no option) as a panel member's desktop sees it.

Under a private X server and session bus (run-gui-test.sh), with the
StatusNotifierWatcher host of sni_host.py and the local collection endpoint,
each test starts the real agent with its own HOME and drives its tray icon
over D-Bus, reading what it did from its log file and from the endpoint.

    agent_run_test.py AGENT ENDPOINT MODULE_DIR ASSETS_DIR

MODULE_DIR holds the built user-interface modules (zolvane_ui_*.so), and
ASSETS_DIR the icon images; both are copied beside a copy of AGENT for the
start whose registration page is missing.
"""

import glob
import json
import os
import platform
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from sni_host import TIMEOUT, Item, Watcher, wait_for
from x_display import wait_until_display_answers
from gi.repository import Gio

AGENT = ENDPOINT = MODULE_DIR = ASSETS_DIR = None
INTERVAL = 1  # ZOLVANE_POLL_INTERVAL, seconds
FIRST_PASS = 15  # seconds after the loop's start, fixed
CHROME_EPOCH_OFFSET = 11644473600  # seconds from 1601-01-01 to 1970-01-01


def chrome_history(path, urls):
    """A Chrome "History" database with one visit to each of `urls`, a
    minute apart, ending a minute ago."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,
          visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,
          last_visit_time INTEGER NOT NULL DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL);
        CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL,
          visit_time INTEGER NOT NULL, from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL,
          segment_id INTEGER, visit_duration INTEGER DEFAULT 0 NOT NULL);
    """)
    now = time.time()
    for i, url in enumerate(urls):
        when = int((now - 60 * (len(urls) - i) + CHROME_EPOCH_OFFSET) * 1_000_000)
        cur = db.execute("INSERT INTO urls(url, title, visit_count, last_visit_time) VALUES (?, '', 1, ?)",
                         (url, when))
        db.execute("INSERT INTO visits(url, visit_time) VALUES (?, ?)", (cur.lastrowid, when))
    db.commit()
    db.close()


class Endpoint:
    """zolvane_local_endpoint (the program at `binary`) on a free port, in
    memory, with its control routes (reached with the token it prints)."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise AssertionError("the endpoint did not start: " + line)
        self.url = line[len("listening on "):]
        self.base = self.url.rsplit("/prod/", 1)[0]
        line = self.proc.stdout.readline().strip()
        if not line.startswith("control token: "):
            raise AssertionError("the endpoint printed no control token: " + line)
        self.token = line[len("control token: "):]

    def _get(self, route):
        request = urllib.request.Request(self.base + route, headers={"X-Control-Token": self.token})
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return json.load(answer)

    def stored_entries(self):
        stored = self._get("/_control/stored")
        return [entry for batch in stored["batches"] for entry in json.loads(batch["body"])["clickstreamData"]]

    def stored_urls(self):
        return sorted(entry["url"] for entry in self.stored_entries())

    def users(self):
        return {user["email"]: user for user in self._get("/_control/stored")["users"]}

    def actions(self):
        """The bodies of every request the tracker received, parsed."""
        return [json.loads(request["body"]) for request in self._get("/_control/requests")]

    def post(self, message):
        request = urllib.request.Request(self.url, data=json.dumps(message).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return json.load(answer)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)
        self.proc.stdout.close()


class UploadThread:
    """The agent's upload thread ("zolvane-upload") as the kernel shows it.
    A paused loop leaves no other trace: at each wake-up it finds itself
    paused and sleeps again, reading nothing and logging nothing. So the
    test watches it sleep: on which futex word, and how often it has gone to
    sleep of its own accord."""

    SYS_FUTEX = {"x86_64": 202, "aarch64": 98}[platform.machine()]

    def __init__(self, pid):
        self.base = None
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "zolvane-upload":
                    self.base = "/proc/%d/task/%s/" % (pid, tid)
        if self.base is None:
            raise AssertionError("the agent has no zolvane-upload thread")
        self.wait_word = None

    def timed_futex_wait(self):
        """(word, timeout) of the futex wait the thread sleeps in, or None."""
        try:
            with open(self.base + "stat") as f:
                stat = f.read()
            with open(self.base + "syscall") as f:
                call = f.read().split()
        except OSError:
            return None
        if stat[stat.rindex(")") + 2] != "S" or not call or call[0] != str(self.SYS_FUTEX):
            return None
        return call[1], call[4]

    def learn_wait(self):
        """Notes the word of the loop's wait, while the loop waits out its
        first delay: the only wait with a time-out that the thread sleeps in
        (the waits inside a pass have none)."""
        def sleeping():
            seen = self.timed_futex_wait()
            if seen is None or seen[1] == "0x0":
                return False
            self.wait_word = seen[0]
            return True
        wait_for("the loop's first wait", sleeping)

    def waiting(self):
        """Whether the thread sleeps in the loop's wait: no pass under way."""
        seen = self.timed_futex_wait()
        return seen is not None and seen[0] == self.wait_word

    def sleeps(self):
        with open(self.base + "status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
        raise AssertionError("no voluntary_ctxt_switches in " + self.base + "status")


class Agent:
    """One start of the agent; its standard streams are collected."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, encoding="utf-8", errors="replace")
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink.append(line.rstrip("\n"))

    def ended(self):
        return self.proc.poll() is not None

    def wait_for_exit(self, what):
        wait_for(what, self.ended)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self.readers:
            reader.join(TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class FullAgentOnTheDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        cls.watcher = Watcher(cls.bus)
        cls.endpoint = Endpoint(ENDPOINT)

    @classmethod
    def tearDownClass(cls):
        cls.endpoint.stop()

    def setUp(self):
        wait_until_display_answers()
        self.tmp = tempfile.TemporaryDirectory(prefix="zolvane-agent-gui-")
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.data_dir = os.path.join(self.home, ".local", "share", "ZolvanePanel")
        self.log_file = os.path.join(self.data_dir, "logs", "agent.log")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and not k.startswith("ZOLVANE_")}
        self.env.update(HOME=self.home, ZOLVANE_LAMBDA_URL=self.endpoint.url, ZOLVANE_POLL_INTERVAL=str(INTERVAL))
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        if self._failed():
            sys.stderr.write("agent log:\n" + "\n".join(self.log()) + "\n")
            for agent in self.agents:
                sys.stderr.write("agent stderr:\n" + "\n".join(agent.err) + "\n")

    def _failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return any(test is self for test, _ in getattr(result, "errors", []) + getattr(result, "failures", []))

    # ---------------------------------------------------------------- helpers

    def write_state(self, state):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "state.json"), "w") as f:
            json.dump(state, f)

    def log(self):
        """The log's records as "LEVEL logger: message", and the lines that
        follow a record (exception details) as they are."""
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        return [line.split(" ", 2)[2] if line[:2].isdigit() else line for line in lines]

    def messages(self):
        return [line.split(": ", 1)[1] for line in self.log() if ": " in line and line.split(" ")[0].isupper()]

    def start(self, argv=None):
        agent = Agent(argv or [AGENT], self.env)
        self.agents.append(agent)
        return agent

    def tray_of(self, agent):
        """The item the agent registers with the watcher."""
        wait_for("the tray icon", lambda: self.watcher.item_of(agent.proc.pid) or agent.ended())
        self.assertFalse(agent.ended(), "the agent ended: " + "\n".join(agent.err))
        return Item(self.bus, *self.watcher.item_of(agent.proc.pid))

    def count(self, message_start):
        return sum(1 for m in self.messages() if m.startswith(message_start))

    def assert_quits_cleanly(self, agent, how):
        self.assertEqual(agent.wait_for_exit("the agent to end after " + how), 0, "\n".join(agent.err))
        self.assertEqual(self.messages()[-1], "Background loop stopped")

    # ---------------------------------------------------------------- tests

    def test_registered_start_uploads_pauses_resumes_refuses_a_second_agent_and_quits(self):
        self.write_state({"registered": True, "uid": "u-1"})
        chrome = os.path.join(self.home, ".config", "google-chrome")
        chrome_history(os.path.join(chrome, "Default", "History"),
                       ["https://example.org/one", "https://example.org/two"])
        # A profile whose database cannot be read: every pass says so.
        os.makedirs(os.path.join(chrome, "Profile 1"))
        with open(os.path.join(chrome, "Profile 1", "History"), "w") as f:
            f.write("not a database")
        skipped = "Skipping Chrome::Profile 1"

        agent = self.start()
        item = self.tray_of(agent)
        self.assertEqual(item.prop("Title"), "Zolvane Panel")
        self.assertIn("Pause tracking", item.labels())
        self.assertNotIn("Not registered, opening registration window", self.messages())
        self.assertIn("Background loop started (interval=%ds)" % INTERVAL, self.messages())
        upload = UploadThread(agent.proc.pid)
        upload.learn_wait()
        self.assertNotIn("Uploaded 2 visits", self.messages(), "the first pass came before the first delay was over")
        with open("/proc/%d/maps" % agent.proc.pid) as f:
            self.assertNotIn("libwebkit", f.read())

        # A second start finds the first and leaves it running.
        second = self.start()
        self.assertEqual(second.wait_for_exit("the second agent to give way"), 0, "\n".join(second.err))
        self.assertIn("Another agent is already running (pid %d), exiting" % agent.proc.pid, self.messages())
        self.assertFalse(agent.ended())
        self.assertEqual(item.prop("Title"), "Zolvane Panel")

        wait_for("the first pass", lambda: "Uploaded 2 visits" in self.messages(), timeout=FIRST_PASS + TIMEOUT)
        self.assertEqual(sorted(e["url"] for e in self.endpoint.stored_entries()
                                if e["url"].startswith("https://example.org/")),
                         ["https://example.org/one", "https://example.org/two"])
        wait_for("passes at the interval", lambda: self.count(skipped) >= 2)

        item.click("Pause tracking")
        wait_for("the paused title", lambda: item.prop("Title") == "Zolvane Panel, paused")
        self.assertIn("Resume tracking", item.labels())
        # A pass under way when the click came ends; then the loop waits.
        wait_for("the loop's wait", upload.waiting)
        paused_at, slept = self.count(skipped), upload.sleeps()
        # Four wake-ups, each followed by a sleep, with the thread back in the
        # wait: a pass begun at any of them would have ended and logged.
        wait_for("four wake-ups while paused", lambda: upload.sleeps() >= slept + 4 and upload.waiting())
        self.assertEqual(self.count(skipped), paused_at, "a pass ran while paused")

        item.click("Resume tracking")
        wait_for("the plain title", lambda: item.prop("Title") == "Zolvane Panel")
        resumed_at = self.count(skipped)
        wait_for("a pass after resuming", lambda: self.count(skipped) > resumed_at, timeout=TIMEOUT)

        item.click("Quit")
        self.assert_quits_cleanly(agent, "Quit")

    def test_sigterm_and_sigint_quit_in_order_with_status_0(self):
        self.write_state({"registered": True, "uid": "u-1"})
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                agent = self.start()
                item = self.tray_of(agent)
                self.assertEqual(item.prop("Title"), "Zolvane Panel")
                agent.proc.send_signal(signo)
                self.assert_quits_cleanly(agent, signo.name)
                messages = self.messages()
                said = messages.index("Received signal %d, shutting down" % signo)
                self.assertEqual(messages[said + 1:], ["Background loop stopped"])

    def test_a_missing_registration_page_is_logged_and_the_tray_and_loop_still_start(self):
        # A copy of the program whose resource directory holds only the icons:
        # it looks for its page and modules beside itself.
        bin_dir = os.path.join(self.tmp.name, "install", "bin")
        os.makedirs(bin_dir)
        agent_copy = os.path.join(bin_dir, os.path.basename(AGENT))
        shutil.copy2(AGENT, agent_copy)
        for module in glob.glob(os.path.join(MODULE_DIR, "zolvane_ui_*.so")):
            shutil.copy2(module, bin_dir)
        shutil.copytree(ASSETS_DIR, os.path.join(bin_dir, "ui", "assets"))

        agent = self.start([agent_copy])
        item = self.tray_of(agent)
        self.assertEqual(item.prop("Title"), "Zolvane Panel, registration required")
        self.assertIn("Complete registration\u2026", item.labels())
        log = self.log()
        opening = log.index("INFO zolvane_panel: Not registered, opening registration window")
        failed = log.index("ERROR zolvane_panel: Registration window failed")
        self.assertLess(opening, failed)
        self.assertTrue(log[failed + 1].startswith("Exception: "), log[failed + 1:failed + 3])
        started = log.index("INFO zolvane_panel: Background loop started (interval=%ds)" % INTERVAL)
        self.assertLess(failed, started)

        item.click("Quit")
        self.assert_quits_cleanly(agent, "Quit")


if __name__ == "__main__":
    AGENT, ENDPOINT, MODULE_DIR, ASSETS_DIR = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
