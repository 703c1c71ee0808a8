"""The private X server of run-gui-test.sh, as the tests see it."""

import subprocess
import time


def wait_until_display_answers(timeout=60.0):
    """Returns once the X server named by DISPLAY accepts a client, so that a
    program started next does not fail to open the display; fails after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        answered = subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if answered:
            return
        if time.monotonic() > deadline:
            raise AssertionError("the X display does not answer")
        time.sleep(0.2)
