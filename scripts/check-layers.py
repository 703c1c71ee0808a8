#!/usr/bin/env python3
"""Holds the agent's sources to their layers.

agent/ keeps one folder per layer. From the bottom:

    os       every operating-system call, the platform's facts
    base     settings and paths, the log, text
    state    the state file and the JSON text forms
    history  browser history collection and redaction
    upload   the endpoint client
    ui       the tray, the registration window, the module loader, the
             modules' C tables
    app      the modes, the command line, the entry point

A file may include files of its own folder and of the folders below it,
never above. The toolkit modules (one folder under ui/ per toolkit) are
loaded at run time behind a C table: they include that table and files of
their own folder, nothing else of the agent. Includes are written from
agent/ ("os/os.h"); one that names no file there fails as well, so that a
renamed or bare include cannot slip past the rule.

Usage: scripts/check-layers.py [AGENT_DIR]   (default: the agent/ beside this
script's folder). Prints one line per broken rule and exits 1, or prints a
summary and exits 0. A tree with no source to check fails too.
"""

import pathlib
import re
import sys

LAYERS = ["os", "base", "state", "history", "upload", "ui", "app"]
TOOLKIT_PARENT = "ui"
C_TABLES = {"ui/tray_backend.h", "ui/webview_backend.h"}
SOURCE_SUFFIXES = {".cpp", ".h", ".mm", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(rel):
    """The layer and, for a toolkit module, its toolkit folder."""
    parts = rel.split("/")
    if len(parts) < 2 or parts[0] not in LAYERS:
        return None, None
    if parts[0] == TOOLKIT_PARENT and len(parts) > 2:
        return parts[0], "/".join(parts[:2])
    return parts[0], None


def check(agent_dir):
    problems = []
    files = sorted(p for p in agent_dir.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)
    known = {p.relative_to(agent_dir).as_posix() for p in agent_dir.rglob("*") if p.is_file()}
    includes_seen = 0
    for path in files:
        rel = path.relative_to(agent_dir).as_posix()
        layer, toolkit = folder_of(rel)
        if layer is None:
            problems.append(f"{rel}: lies in no layer's folder ({', '.join(LAYERS)})")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            includes_seen += 1
            target = match.group(1)
            where = f"{rel}:{number}"
            if target not in known and target + ".in" not in known:
                problems.append(f'{where}: "{target}" names no file of agent/ (write includes from agent/)')
                continue
            target_layer, target_toolkit = folder_of(target)
            if target_layer is None:
                problems.append(f'{where}: "{target}" lies in no layer\'s folder')
                continue
            if toolkit is not None:
                if target not in C_TABLES and target_toolkit != toolkit:
                    problems.append(
                        f'{where}: the toolkit module {toolkit}/ includes "{target}" of {target_toolkit or target_layer}/; '
                        f"a module includes only its C table ({', '.join(sorted(C_TABLES))}) and its own folder")
                continue
            if target_toolkit is not None:
                problems.append(
                    f'{where}: {layer}/ includes "{target}" of the toolkit module {target_toolkit}/, '
                    "which is loaded at run time and never linked in")
                continue
            if LAYERS.index(target_layer) > LAYERS.index(layer):
                problems.append(f'{where}: {layer}/ includes "{target}" of {target_layer}/, a layer above it')
    if not files:
        problems.append(f"{agent_dir}: no source to check")
    return problems, len(files), includes_seen


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "agent"
    agent_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not agent_dir.is_dir():
        print(f"check-layers: {agent_dir} is not a directory", file=sys.stderr)
        return 1
    problems, files, includes = check(agent_dir.resolve())
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} broken rule(s)", file=sys.stderr)
        return 1
    print(f"check-layers: {files} files, {includes} includes, each downward or within its folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
