"""Orca, the GNOME screen reader, for GUI tests: what it would say is
written to a file instead of a sound card.

Orca speaks through speech-dispatcher. Here speech-dispatcher runs privately
(its own runtime directory, configuration and logs under the given
directory) with one output module, speech-dispatcher's generic one, whose
"synthesis" appends each text to a file, a line per utterance; ALSA's null
device stands in for the audio output it opens anyway. Orca runs on the
session bus of the test, so it hears the accessibility bus of every program
the test starts there.
"""

import os
import shutil
import subprocess
import sys
import time

GENERIC_MODULE = "/usr/lib/speech-dispatcher-modules/sd_generic"
ORCA = shutil.which("orca")

# Orca ends at once when any other process of the user is named "orca",
# whatever its session: GUI tests beside each other on one machine would
# turn each other's away. Its launcher is run without that check.
LAUNCH_ORCA = """
import runpy, sys
launcher = runpy.run_path(sys.argv[1], run_name="orca_launcher")
launcher["main"].__globals__["otherOrcas"] = lambda: []
sys.argv = ["orca"]
sys.exit(launcher["main"]())
"""


def available():
    return bool(ORCA and shutil.which("speech-dispatcher") and os.access(GENERIC_MODULE, os.X_OK))


class ScreenReader:
    def __init__(self, root):
        self.spoken_file = os.path.join(root, "spoken.txt")
        self.log_dir = os.path.join(root, "logs")
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "runtime")
        config = os.path.join(root, "config", "speech-dispatcher")
        os.makedirs(os.path.join(config, "modules"))
        os.makedirs(home)
        os.makedirs(self.log_dir)
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n  type null\n}\n")
        with open(os.path.join(config, "speechd.conf"), "w") as f:
            f.write('LogDir "%s"\n'
                    'AddModule "record" "sd_generic" "record.conf"\n'
                    'DefaultModule record\n'
                    'LanguageDefaultModule "en" "record"\n'
                    'AudioOutputMethod "alsa"\n'
                    'AudioALSADevice "default"\n' % self.log_dir)
        # The module puts the text, quoted for the shell, where $DATA is.
        with open(os.path.join(config, "modules", "record.conf"), "w") as f:
            f.write('GenericExecuteSynth "printf \'%%s\\\\n\' \\\'\\$DATA\\\' >> %s"\n'
                    'GenericLanguage "en" "en" "utf-8"\n'
                    'AddVoice "en" "MALE1" "en"\n' % self.spoken_file)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.dirname(config))
        self.socket = os.path.join(runtime, "speech-dispatcher", "speechd.sock")
        self.speech = subprocess.Popen(["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", config,
                                        "--log-dir", self.log_dir],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.orca = None

    def start(self, timeout):
        """Starts Orca once speech-dispatcher listens; returns when Orca has
        said that it is on."""
        self._wait("speech-dispatcher's socket", lambda: os.path.exists(self.socket), timeout)
        self.orca_log = open(os.path.join(self.log_dir, "orca.txt"), "w")
        self.orca = subprocess.Popen([sys.executable, "-c", LAUNCH_ORCA, ORCA], env=self.env,
                                     stdout=self.orca_log, stderr=subprocess.STDOUT)
        self.wait_for_line("Orca's greeting", lambda line: line == "Screen reader on.", timeout)

    def spoken(self):
        try:
            with open(self.spoken_file, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def wait_for_line(self, what, predicate, timeout):
        """The first spoken line for which predicate holds."""
        self._wait(what, lambda: any(predicate(line) for line in self.spoken()), timeout)
        return next(line for line in self.spoken() if predicate(line))

    def _wait(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            for name, proc in (("speech-dispatcher", self.speech), ("orca", self.orca)):
                if proc is not None and proc.poll() is not None:
                    raise AssertionError("%s ended (status %d) while waiting for %s; spoken: %s; its logs in %s"
                                         % (name, proc.returncode, what, self.spoken(), self.log_dir))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; spoken: %s" % (what, self.spoken()))
            time.sleep(0.2)

    def stop(self):
        # Orca did not always end on SIGINT in trials: what stays is killed.
        for proc in (self.orca, self.speech):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.orca is not None:
            self.orca_log.close()
