#!/usr/bin/python3
"""Footprint of the idle full agent: memory once the tray is shown, whether
the web view is mapped, and CPU time and wake-ups over an idle window.

    bench/footprint.py [--build DIR] [--keep-gl] [IDLE_SECONDS]

Starts the agent of the build directory (default: build) registered, with a
fresh HOME holding no browser, against the local endpoint, under a private X
server and session bus with a StatusNotifierWatcher host (it re-runs itself
under tests/gui/run-gui-test.sh). Once the tray icon has registered and the
first pass (15 s after start) is over, it reads /proc for IDLE_SECONDS
(default 600; 60 for a quick look), then sends SIGTERM and checks that the
agent ended with status 0. --keep-gl sets GDK_GL to the empty value, which
leaves GDK's GL probe on, for comparison.

Targets: at most 40 MB resident when idle, no libwebkit mapped, under 0.2 s
of CPU over 10 idle minutes.
"""

import argparse
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gui"))

TICK = os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the whole line (utime, stime); the split starts at 3.
    return (int(fields[11]) + int(fields[12])) / TICK


def context_switches(pid):
    """Voluntary and involuntary switches of each thread, by thread id: each
    voluntary one is a thread going to sleep, so their growth counts
    wake-ups."""
    counts = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        tid = int(status.split("/")[4])
        try:
            with open(status) as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
        except FileNotFoundError:
            pass
    return counts


def switches_between(before, after):
    """The switches made in between by the threads alive at the end (a
    thread that ended in between is not counted)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def mapped(pid, needle):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({line.split()[-1] for line in f if needle in line and "/" in line})


def measure(args):
    from sni_host import Watcher, wait_for
    from gi.repository import Gio

    agent_bin = os.path.join(args.build, "agent", "zolvane_panel")
    endpoint_bin = os.path.join(args.build, "endpoint", "zolvane_local_endpoint")
    tmp = tempfile.TemporaryDirectory(prefix="zolvane-footprint-")
    home = os.path.join(tmp.name, "home")
    data = os.path.join(home, ".local", "share", "ZolvanePanel")
    os.makedirs(data)
    with open(os.path.join(data, "state.json"), "w") as f:
        json.dump({"registered": True, "uid": "footprint"}, f)

    endpoint = subprocess.Popen([endpoint_bin, "--port", "0"], stdout=subprocess.PIPE, text=True)
    url = endpoint.stdout.readline().strip().split(" ", 2)[2]

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "ZOLVANE_", "GDK_GL"))}
    env.update(HOME=home, ZOLVANE_LAMBDA_URL=url)
    if args.keep_gl:
        env["GDK_GL"] = ""
    started = time.monotonic()
    agent = subprocess.Popen([agent_bin], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = agent.pid
    wait_for("the tray icon", lambda: watcher.items or agent.poll() is not None, timeout=30)
    if agent.poll() is not None:
        raise SystemExit("the agent ended early with status %d" % agent.returncode)
    shown_after = time.monotonic() - started
    log_file = os.path.join(data, "logs", "agent.log")

    def log_text():
        with open(log_file, errors="replace") as f:
            return f.read()

    # The first pass comes 15 s after start; the idle window begins after it.
    wait_for("the first pass", lambda: time.monotonic() - started > 17, timeout=30)
    rss_shown, hwm_shown = status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")
    webkit = mapped(pid, "libwebkit")
    gl = mapped(pid, "libGLX_mesa") + mapped(pid, "libLLVM")
    threads = len(os.listdir("/proc/%d/task" % pid))

    cpu0, sw0, t0 = cpu_seconds(pid), context_switches(pid), time.monotonic()
    wait_for("the idle window", lambda: time.monotonic() - t0 >= args.idle, timeout=args.idle + 30)
    cpu1, sw1, t1 = cpu_seconds(pid), context_switches(pid), time.monotonic()
    rss_end, hwm_end = status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")

    agent.send_signal(signal.SIGTERM)
    wait_for("the agent to end", lambda: agent.poll() is not None, timeout=30)
    quit_ok = agent.returncode == 0 and "Received signal 15, shutting down" in log_text()
    endpoint.terminate()
    endpoint.wait()
    tmp.cleanup()

    idle = t1 - t0
    per_10_min = (cpu1 - cpu0) * 600 / idle
    print("tray shown after          %.1f s" % shown_after)
    print("threads                   %d" % threads)
    print("VmRSS idle                %.1f MB (at the end: %.1f MB)" % (rss_shown / 1024, rss_end / 1024))
    print("VmHWM                     %.1f MB (at the end: %.1f MB)" % (hwm_shown / 1024, hwm_end / 1024))
    print("libwebkit mapped          %s" % (", ".join(webkit) or "no"))
    print("GL stack mapped           %s" % (", ".join(os.path.basename(p) for p in gl) or "no"))
    print("idle window               %.0f s" % idle)
    print("CPU over the window       %.3f s (%.3f s per 10 min)" % (cpu1 - cpu0, per_10_min))
    switches = switches_between(sw0, sw1)
    print("context switches          %d (%.2f per s, threads alive at the end)" % (switches, switches / idle))
    print("SIGTERM ended it with 0   %s" % ("yes" if quit_ok else "NO"))
    ok = rss_shown <= 40 * 1024 and not webkit and per_10_min < 0.2 and quit_ok
    print("targets (<= 40 MB, no WebKit, < 0.2 s CPU / 10 min): %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("idle", nargs="?", type=float, default=600.0, metavar="IDLE_SECONDS")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--keep-gl", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if os.environ.get("ZOLVANE_FOOTPRINT_INSIDE") != "1":
        env = dict(os.environ, ZOLVANE_FOOTPRINT_INSIDE="1")
        runner = os.path.join(ROOT, "tests", "gui", "run-gui-test.sh")
        return subprocess.call([runner, "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:], env=env)
    return measure(args)


if __name__ == "__main__":
    sys.exit(main())
