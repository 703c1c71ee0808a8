#!/usr/bin/env python3
"""Writes the text stubs (.tbd) that one macOS binary links against.

Nothing here has Apple's SDK: each system library the agent uses is
described by a stub listing exactly the symbols the binary's objects take
from it, under the library's macOS install name. The stubs are made from the
objects' undefined symbols at every build, so they cannot fall behind the
code. Symbols that Zig's own libSystem stub carries are left to it, and so
is the C++ runtime, which Zig links statically.

A symbol that names a system library this table does not know (an
Objective-C class or a Foundation constant that is new to the code) fails
the build: add it to the table below, with the library that defines it.
So does any use of ICU's C++ API, which macOS's libicucore does not keep
stable.

Usage: macos-stubs.py --libsystem LIBSYSTEM.tbd --out DIR --flags FILE OBJECT...
Writes DIR/lib<name>.tbd for each library used and, in FILE, the linker
flags that name them (-L DIR -l<name> ...).
"""

import argparse
import pathlib
import re
import subprocess
import sys

FRAMEWORKS = "/System/Library/Frameworks"

# name (as in lib<name>.tbd and -l<name>) -> install name
LIBRARIES = {
    "sqlite3": "/usr/lib/libsqlite3.dylib",
    "curl": "/usr/lib/libcurl.4.dylib",
    "icucore": "/usr/lib/libicucore.A.dylib",
    "objc": "/usr/lib/libobjc.A.dylib",
    "z": "/usr/lib/libz.1.dylib",
    "Foundation": f"{FRAMEWORKS}/Foundation.framework/Versions/C/Foundation",
    "AppKit": f"{FRAMEWORKS}/AppKit.framework/Versions/C/AppKit",
    "WebKit": f"{FRAMEWORKS}/WebKit.framework/Versions/A/WebKit",
}

# Objective-C classes by the library that defines them.
CLASSES = {
    "NSObject": "objc",
    "NSString": "Foundation",
    "NSURL": "Foundation",
    "NSDate": "Foundation",
    "NSDictionary": "Foundation",
    "NSApplication": "AppKit",
    "NSEvent": "AppKit",
    "NSMenu": "AppKit",
    "NSMenuItem": "AppKit",
    "NSStatusBar": "AppKit",
    "NSImage": "AppKit",
    "NSWorkspace": "AppKit",
    "NSWindow": "AppKit",
    "WKWebView": "WebKit",
    "WKWebViewConfiguration": "WebKit",
    "WKUserScript": "WebKit",
    "WKContentWorld": "WebKit",
}

# Other named symbols (constants) by library.
DATA = {
    "_NSDefaultRunLoopMode": "Foundation",
}

# Plain C functions by prefix, looked at after libSystem's own symbols (which
# hold uuid_*, say, that an ICU prefix would also take).
PREFIXES = [
    (re.compile(r"^_sqlite3_"), "sqlite3"),
    (re.compile(r"^_curl_"), "curl"),
    (re.compile(r"^_(objc|sel|class|object|protocol|ivar|method)_"), "objc"),
    (re.compile(r"^_u[a-z0-9]*_[A-Za-z]"), "icucore"),
    (re.compile(r"^_(compress|compressBound|uncompress|crc32|adler32|deflate\w*|inflate\w*|zlibVersion)$"), "z"),
]

# A mangled name in ICU's namespace (icu, or icu_<version> when renamed).
ICU_CXX = re.compile(r"^__Z.*(?<![0-9])(3icu|6icu_\d+)")
CLASS_PREFIXES = ("_OBJC_CLASS_$_", "_OBJC_METACLASS_$_")


def tbd_symbols(path):
    """Every symbol a (multi-document) text stub exports."""
    text = pathlib.Path(path).read_text()
    names = set()
    for block in re.findall(r"(?:symbols|weak-symbols|thread-local-symbols):\s*\[([^\]]*)\]", text):
        names.update(s.strip().strip("'") for s in block.split(",") if s.strip())
    for block in re.findall(r"objc-classes:\s*\[([^\]]*)\]", text):
        for s in block.split(","):
            if s.strip():
                names.add("_OBJC_CLASS_$_" + s.strip().strip("'"))
                names.add("_OBJC_METACLASS_$_" + s.strip().strip("'"))
    return names


def undefined_symbols(objects, nm):
    out = subprocess.run([nm, "-u", "--just-symbol-name", *objects], check=True, capture_output=True, text=True).stdout
    defined = subprocess.run([nm, "--defined-only", "--just-symbol-name", *objects], check=True, capture_output=True,
                             text=True).stdout
    names = {line.strip() for line in out.splitlines() if line.strip() and not line.endswith(":")}
    return names - {line.strip() for line in defined.splitlines()}


def classify(symbols, libsystem):
    """library -> (functions and data, classes); and the problems found."""
    used = {}
    problems = []
    for symbol in sorted(symbols):
        if symbol in libsystem:
            continue
        if ICU_CXX.search(symbol):
            problems.append(f"{symbol}: ICU's C++ API; macOS's libicucore keeps only the C API stable")
            continue
        library = None
        cls = None
        for prefix in CLASS_PREFIXES:
            if symbol.startswith(prefix):
                cls = symbol[len(prefix):]
                library = CLASSES.get(cls)
                if library is None:
                    problems.append(f"{symbol}: no library known for the class {cls}; add it to CLASSES")
                break
        if cls is not None:
            if library is not None:
                used.setdefault(library, (set(), set()))[1].add(cls)
            continue
        library = DATA.get(symbol)
        if library is None:
            for pattern, name in PREFIXES:
                if pattern.search(symbol):
                    library = name
                    break
        if library is None and re.match(r"^_NS[A-Z]", symbol):
            problems.append(f"{symbol}: no library known for it; add it to DATA")
            continue
        if library is not None:
            used.setdefault(library, (set(), set()))[0].add(symbol)
    return used, problems


def stub_text(name, symbols, classes):
    lines = [
        "--- !tapi-tbd",
        "tbd-version:     4",
        "targets:         [ x86_64-macos, arm64-macos ]",
        f"install-name:    '{LIBRARIES[name]}'",
        "exports:",
        "  - targets:         [ x86_64-macos, arm64-macos ]",
    ]
    if symbols:
        lines.append("    symbols:         [ " + ", ".join(f"'{s}'" for s in sorted(symbols)) + " ]")
    if classes:
        lines.append("    objc-classes:    [ " + ", ".join(sorted(classes)) + " ]")
    lines.append("...")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--libsystem", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--flags", required=True)
    parser.add_argument("--nm", default="llvm-nm-14")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    used, problems = classify(undefined_symbols(args.objects, args.nm), tbd_symbols(args.libsystem))
    if problems:
        for problem in problems:
            print(f"macos-stubs: {problem}", file=sys.stderr)
        return 1
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("lib*.tbd"):
        if old.stem[3:] not in used:
            old.unlink()
    flags = [f"-L{out}"]
    for name in sorted(used):
        symbols, classes = used[name]
        path = out / f"lib{name}.tbd"
        text = stub_text(name, symbols, classes)
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        flags.append(f"-l{name}")
    pathlib.Path(args.flags).write_text(" ".join(flags) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
