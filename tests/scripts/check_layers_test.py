#!/usr/bin/env python3
"""scripts/check-layers.py on small trees: each broken rule is named with its
file, line and folders, and a tree that keeps the rules passes."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

# A tree that keeps every rule: downward and same-folder includes, a toolkit
# module that includes only its C table and its own folder, a generated
# header known by its template.
SOUND = {
    "os/os.h": "",
    "os/os.cpp": '#include "os/os.h"\n',
    "base/build_settings.h.in": "",
    "base/config.cpp": '#include "base/build_settings.h"\n#include "os/os.h"\n',
    "state/storage.h": '#include "base/config.h"\n',
    "base/config.h": "",
    "ui/tray_backend.h": "",
    "ui/tray.cpp": '#include "ui/tray_backend.h"\n#include "state/storage.h"\n',
    "ui/win32/tray_win32.h": "",
    "ui/win32/tray_win32.cpp": '#include "ui/tray_backend.h"\n#include "ui/win32/tray_win32.h"\n',
    "app/main.cpp": '#include "ui/tray_backend.h"\n#include <vector>\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "agent"
        for rel, text in tree.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        root.mkdir(exist_ok=True)
        done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        status, out = run(SOUND)
        self.assertEqual(status, 0, out)
        # Every source and every include of the fixture was looked at.
        self.assertIn("10 files, 9 includes", out)

    def test_each_broken_rule_fails_naming_file_line_and_folders(self):
        cases = [
            # (what is added, the text the report must hold)
            ("an upward include", {"state/storage.cpp": '#include "os/os.h"\n\n#include "ui/tray.h"\n',
                                   "ui/tray.h": ""},
             'state/storage.cpp:3: state/ includes "ui/tray.h" of ui/, a layer above it'),
            ("the window calling the modes", {"ui/window.cpp": '#include "app/agent.h"\n', "app/agent.h": ""},
             'ui/window.cpp:1: ui/ includes "app/agent.h" of app/, a layer above it'),
            ("a module reaching into the core", {"ui/gtk/tray_gtk.cpp": '#include "ui/tray_backend.h"\n'
                                                 '#include "base/config.h"\n'},
             'ui/gtk/tray_gtk.cpp:2: the toolkit module ui/gtk/ includes "base/config.h" of base/'),
            ("a module reaching into another", {"ui/gtk/tray_gtk.cpp": '#include "ui/win32/tray_win32.h"\n'},
             'ui/gtk/tray_gtk.cpp:1: the toolkit module ui/gtk/ includes "ui/win32/tray_win32.h" of ui/win32/'),
            ("the core including a module", {"ui/ui_module.cpp": '#include "ui/win32/tray_win32.h"\n'},
             'ui/ui_module.cpp:1: ui/ includes "ui/win32/tray_win32.h" of the toolkit module ui/win32/'),
            ("a bare include", {"state/json.cpp": '#include "os.h"\n'},
             'state/json.cpp:1: "os.h" names no file of agent/'),
            ("a file outside the layers", {"misc/helper.cpp": ""},
             "misc/helper.cpp: lies in no layer's folder"),
        ]
        for name, added, expected in cases:
            with self.subTest(name):
                status, out = run({**SOUND, **added})
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_a_tree_with_nothing_to_check_fails(self):
        status, out = run({})
        self.assertEqual(status, 1)
        self.assertIn("no source to check", out)


if __name__ == "__main__":
    unittest.main()
