"""Checks the macOS launch agent and the Windows Startup-shortcut description
in packaging/: each one loads, starts the full agent (the executable with no
option) at login, and keeps the behaviour a menu-bar agent needs.

usage: check_startup_artefacts.py PACKAGING_DIR
"""
import json
import ntpath
import pathlib
import plistlib
import re
import sys

problems = []


def expect(condition, text):
    if not condition:
        problems.append(text)


def check_launch_agent(path):
    with path.open("rb") as f:
        agent = plistlib.load(f)
    expect(agent.get("Label") == path.stem, f"Label {agent.get('Label')!r} is not the file's name {path.stem!r}")
    args = agent.get("ProgramArguments")
    expect(isinstance(args, list) and len(args) == 1,
           f"ProgramArguments {args!r}: the executable alone, no option, starts the full agent")
    if args:
        expect(args[0].startswith("/") and args[0].endswith(".app/Contents/MacOS/zolvane_panel"),
               f"ProgramArguments[0] {args[0]!r} is not the app bundle's executable")
    expect(agent.get("RunAtLoad") is True, "RunAtLoad is not true: nothing starts at login")
    # Restarted after a crash, not after Quit (exit status 0).
    expect(agent.get("KeepAlive") == {"SuccessfulExit": False},
           f"KeepAlive {agent.get('KeepAlive')!r}, expected {{'SuccessfulExit': False}}")
    expect(agent.get("LimitLoadToSessionType") == "Aqua",
           "LimitLoadToSessionType is not Aqua: it would also start outside the graphical session")
    expect(agent.get("ProcessType") == "Interactive", "ProcessType is not Interactive")
    expect("Program" not in agent, "Program given beside ProgramArguments")


def check_startup_shortcut(path, script):
    shortcut = json.loads(path.read_text(encoding="utf-8"))
    expect(shortcut.get("folder") == "Startup", f"folder {shortcut.get('folder')!r} is not the Startup folder")
    expect(shortcut.get("name", "").endswith(".lnk"), f"name {shortcut.get('name')!r} is not a shortcut file")
    target = shortcut.get("target", "")
    expect(target == r"%LOCALAPPDATA%\Programs\Zolvane Panel\zolvane_panel.exe", f"target {target!r}")
    expect(shortcut.get("arguments") == "", f"arguments {shortcut.get('arguments')!r}: the full agent takes none")
    expect(shortcut.get("working_directory") == ntpath.dirname(target),
           f"working_directory {shortcut.get('working_directory')!r} is not the program's folder")
    expect(shortcut.get("icon", "").split(",")[0] == target, f"icon {shortcut.get('icon')!r} is not the program's")
    # The script makes the shortcut from exactly these values.
    used = set(re.findall(r"\$settings\.([A-Za-z_]+)", script.read_text(encoding="utf-8")))
    described = set(shortcut) - {"about"}
    expect(used == described, f"the script uses {sorted(used)}, the description holds {sorted(described)}")
    expect("WScript.Shell" in script.read_text(encoding="utf-8"), "the script does not use WScript.Shell")


def main():
    packaging = pathlib.Path(sys.argv[1])
    check_launch_agent(packaging / "macos" / "com.zolvane-panel.agent.plist")
    check_startup_shortcut(packaging / "windows" / "startup-shortcut.json",
                           packaging / "windows" / "create-startup-shortcut.ps1")
    for p in problems:
        print("FAIL:", p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("OK: the launch agent and the Startup shortcut start the full agent at login")


main()
