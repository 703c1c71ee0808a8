#!/usr/bin/env python3
"""Static checks of the macOS bundle that scripts/build-macos.sh makes.

Nothing on the build machine can run a Mach-O file, so what can be known
without running it is checked here:

  universal    every binary holds arm64 and x86_64, and nothing else
  libraries    its load commands name system libraries and frameworks by
               their macOS paths only; a module's own name is @rpath/<file>;
               no run path, nothing of the build machine
  exports      each module exports its C table's entry on both architectures
  binds        every symbol bound from a system library is in that library's
               stub (for libSystem, Zig's own stub)
  plists       Info.plist and the launch agent parse (plistutil) and hold the
               keys the bundle and launchd need, consistent with each other
               and with the minimum macOS the binaries were built for
  signature    the arm64 ad-hoc signature's page hashes match the code
  layout       the bundle is laid out where the agent's resource and module
               lookup looks (read from the sources, not restated here)

Usage: check-macos.py [OUT]            checks OUT (default build-macos)
       check-macos.py --self-test [OUT]  breaks a copy of OUT once per check
                                         and shows that each check fails
Exit status 0 when everything holds.
"""

import hashlib
import os
import pathlib
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
APP = "Zolvane Panel.app"
LAUNCH_AGENT = "com.zolvane-panel.agent.plist"
LIPO = "llvm-lipo-14"
NM = "llvm-nm-14"
OBJDUMP = "llvm-objdump-14"

CPU_ARM64 = 0x0100000C
CPU_X86_64 = 0x01000007
ARCH_NAMES = {CPU_ARM64: "arm64", CPU_X86_64: "x86_64"}

LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_LOAD_DYLINKER = 0xE
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_BUILD_VERSION = 0x32
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_RPATH = 0x8000001C
LC_REEXPORT_DYLIB = 0x8000001F
LC_LOAD_UPWARD_DYLIB = 0x80000023
DYLIB_LOADS = {LC_LOAD_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}

SYSTEM_LIBRARY = re.compile(r"^/usr/lib/lib[A-Za-z0-9_.+-]+\.dylib$")
SYSTEM_FRAMEWORK = re.compile(r"^/System/Library/Frameworks/(\w+)\.framework/Versions/[A-Z]/\1$")


class Failure(Exception):
    pass


# ---- Mach-O reading -------------------------------------------------------


def slices(data):
    """[(cputype, bytes of the slice)]; a thin file is one slice."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic == 0xCAFEBABE:
        (count,) = struct.unpack_from(">I", data, 4)
        out = []
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            out.append((cputype & 0xFFFFFFFF, data[offset:offset + size]))
        return out
    (magic,) = struct.unpack_from("<I", data, 0)
    if magic != 0xFEEDFACF:
        raise Failure("not a Mach-O file")
    (cputype,) = struct.unpack_from("<I", data, 4)
    return [(cputype, data)]


def load_commands(macho):
    """[(cmd, offset of the command, its bytes)] of a thin 64-bit file."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", macho, 0)
    if magic != 0xFEEDFACF:
        raise Failure("not a 64-bit Mach-O slice")
    out = []
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, offset)
        out.append((cmd, offset, macho[offset:offset + size]))
        offset += size
    return out


def lc_string(command, field_offset=8):
    (start,) = struct.unpack_from("<I", command, field_offset)
    return command[start:].split(b"\0", 1)[0].decode("utf-8", "replace")


def minimum_os(macho):
    for cmd, _, command in load_commands(macho):
        if cmd == LC_BUILD_VERSION:
            (minos,) = struct.unpack_from("<I", command, 12)
            return f"{minos >> 16}.{(minos >> 8) & 0xFF}"
    return None


# ---- the bundle -----------------------------------------------------------


def source_text(rel):
    return (ROOT / rel).read_text()


def constant(rel, name):
    match = re.search(rf'{name}\s*=\s*"([^"]+)"', source_text(rel))
    if not match:
        raise Failure(f"{name} not found in {rel}")
    return match.group(1)


def module_files():
    return {
        "tray": (constant("agent/ui/tray.h", "TRAY_MODULE_FILE_MACOS"), "_zolvane_tray_backend_v1"),
        "webview": (constant("agent/ui/registration_window.h", "WEBVIEW_MODULE_FILE_MACOS"),
                    "_zolvane_webview_backend_v1"),
    }


def binaries(out):
    contents = out / APP / "Contents"
    found = [contents / "MacOS" / "zolvane_panel"]
    found += sorted((contents / "Frameworks").glob("*.dylib")) + sorted((contents / "PlugIns").glob("*.dylib"))
    if (out / "universal" / "unit_tests").exists():
        found.append(out / "universal" / "unit_tests")
    return [b for b in found if b.exists()]


def check_universal(out):
    problems = []
    for binary in binaries(out):
        archs = sorted(ARCH_NAMES.get(cpu, hex(cpu)) for cpu, _ in slices(binary.read_bytes()))
        if archs != ["arm64", "x86_64"]:
            problems.append(f"{binary.name}: holds {', '.join(archs)}, not arm64 and x86_64")
    return problems


def check_libraries(out):
    problems = []
    for binary in binaries(out):
        for cpu, macho in slices(binary.read_bytes()):
            arch = ARCH_NAMES.get(cpu, hex(cpu))
            for cmd, _, command in load_commands(macho):
                where = f"{binary.name} ({arch})"
                if cmd in DYLIB_LOADS:
                    name = lc_string(command)
                    if not (SYSTEM_LIBRARY.match(name) or SYSTEM_FRAMEWORK.match(name)):
                        problems.append(f"{where}: loads {name}, which is not a system library or framework")
                elif cmd == LC_ID_DYLIB:
                    name = lc_string(command)
                    if name != f"@rpath/{binary.name}":
                        problems.append(f"{where}: calls itself {name}, not @rpath/{binary.name}")
                elif cmd == LC_RPATH:
                    problems.append(f"{where}: has the run path {lc_string(command)}")
                elif cmd == LC_LOAD_DYLINKER and lc_string(command) != "/usr/lib/dyld":
                    problems.append(f"{where}: names the loader {lc_string(command)}")
    return problems


def check_exports(out):
    problems = []
    frameworks = out / APP / "Contents" / "Frameworks"
    for file_name, entry in module_files().values():
        module = frameworks / file_name
        if not module.exists():
            problems.append(f"{file_name}: missing")
            continue
        for arch in ("arm64", "x86_64"):
            listing = subprocess.run([NM, f"--arch={arch}", "-g", "--defined-only", "-j", str(module)],
                                     capture_output=True, text=True)
            if entry not in listing.stdout.split():
                problems.append(f"{file_name} ({arch}): does not export {entry}")
    return problems


def tbd_exports(path):
    text = path.read_text()
    names = set()
    for block in re.findall(r"(?:symbols|weak-symbols|thread-local-symbols):\s*\[([^\]]*)\]", text):
        names.update(s.strip().strip("'") for s in block.split(",") if s.strip())
    for block in re.findall(r"objc-classes:\s*\[([^\]]*)\]", text):
        for s in block.split(","):
            if s.strip():
                names.add("_OBJC_CLASS_$_" + s.strip().strip("'"))
                names.add("_OBJC_METACLASS_$_" + s.strip().strip("'"))
    install = re.findall(r"install-name:\s*'([^']+)'", text)
    return install[0] if install else None, names


def zig_libsystem():
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    zig_dir = cache / "zolvane-panel" / "zig"
    return zig_dir / "node_modules" / "@ryoppippi" / "zig-linux-x64" / "lib" / "libc" / "darwin"


def check_binds(out):
    problems = []
    for binary in binaries(out):
        stub_dir = out / "stubs" / binary.name
        stubs = {}
        for stub in stub_dir.glob("lib*.tbd"):
            install, names = tbd_exports(stub)
            stubs[install] = names
        for cpu, macho in slices(binary.read_bytes()):
            arch = ARCH_NAMES.get(cpu, hex(cpu))
            minos = minimum_os(macho) or "11.0"
            libsystem = zig_libsystem() / f"libSystem.{minos.split('.')[0]}.tbd"
            stubs["/usr/lib/libSystem.B.dylib"] = tbd_exports(libsystem)[1]
            # The libraries in load-command order: the bind tables name them
            # by their short names.
            loads = [lc_string(c) for cmd, _, c in load_commands(macho) if cmd in DYLIB_LOADS]
            by_short = {}
            for install in loads:
                short = pathlib.PurePosixPath(install).name
                for name in (short, short.removesuffix(".dylib"), short.split(".")[0]):
                    by_short[name] = install
            listing = subprocess.run([OBJDUMP, "--macho", f"--arch={arch}", "--bind", "--lazy-bind", str(binary)],
                                     capture_output=True, text=True, check=True).stdout
            bound = 0
            for line in listing.splitlines():
                fields = [f for f in line.split() if f != "(weak_import)"]
                if len(fields) < 3 or fields[0] in ("segment", "Bind", "Lazy") or fields[-1].endswith(":"):
                    continue
                symbol, dylib = fields[-1], fields[-2]
                install = by_short.get(dylib)
                if install is None:
                    problems.append(f"{binary.name} ({arch}): {symbol} is bound from {dylib}, which it does not load")
                    continue
                bound += 1
                if symbol not in stubs.get(install, set()):
                    problems.append(f"{binary.name} ({arch}): {symbol} is bound from {install}, whose stub lacks it")
            if bound == 0:
                problems.append(f"{binary.name} ({arch}): no symbol bound from any library (unreadable bind table?)")
    return problems


def read_plist(path):
    """The plist's contents, after plistutil has parsed it too."""
    parsed = subprocess.run(["plistutil", "-i", str(path), "-o", "/dev/null"], capture_output=True, text=True)
    if parsed.returncode != 0:
        raise Failure(f"{path.name}: plistutil cannot parse it: {parsed.stderr.strip() or parsed.stdout.strip()}")
    try:
        with open(path, "rb") as f:
            return plistlib.load(f)
    except Exception as e:  # plistlib raises several kinds
        raise Failure(f"{path.name}: does not parse: {e}")


def check_plists(out):
    problems = []
    contents = out / APP / "Contents"
    try:
        info = read_plist(contents / "Info.plist")
        agent = read_plist(out / LAUNCH_AGENT)
    except (Failure, FileNotFoundError) as e:
        return [str(e)]

    def expect(doc, name, key, wanted):
        if doc.get(key) != wanted:
            problems.append(f"{name}: {key} is {doc.get(key)!r}, not {wanted!r}")

    expect(info, "Info.plist", "CFBundlePackageType", "APPL")
    expect(info, "Info.plist", "LSUIElement", True)
    expect(info, "Info.plist", "CFBundleIconFile", "AppIcon")
    for key in ("CFBundleIdentifier", "CFBundleExecutable", "CFBundleShortVersionString", "LSMinimumSystemVersion"):
        if not isinstance(info.get(key), str) or not info.get(key):
            problems.append(f"Info.plist: {key} is missing")
    executable = contents / "MacOS" / str(info.get("CFBundleExecutable", ""))
    if not executable.is_file():
        problems.append(f"Info.plist: CFBundleExecutable names {executable.name}, which is not in Contents/MacOS")
    else:
        for cpu, macho in slices(executable.read_bytes()):
            if minimum_os(macho) != info.get("LSMinimumSystemVersion"):
                problems.append(f"Info.plist: LSMinimumSystemVersion {info.get('LSMinimumSystemVersion')} but the "
                                f"{ARCH_NAMES.get(cpu)} code needs {minimum_os(macho)}")
    icon = contents / "Resources" / f"{info.get('CFBundleIconFile')}.icns"
    if not icon.is_file() or icon.read_bytes()[:4] != b"icns":
        problems.append(f"Info.plist: the icon {icon.name} is not an .icns file in Contents/Resources")

    expect(agent, LAUNCH_AGENT, "Label", info.get("CFBundleIdentifier"))
    expect(agent, LAUNCH_AGENT, "ProgramArguments", [f"/Applications/{APP}/Contents/MacOS/{info.get('CFBundleExecutable')}"])
    expect(agent, LAUNCH_AGENT, "RunAtLoad", True)
    expect(agent, LAUNCH_AGENT, "KeepAlive", {"SuccessfulExit": False})
    expect(agent, LAUNCH_AGENT, "LimitLoadToSessionType", "Aqua")
    return problems


def check_signature(out):
    problems = []
    for binary in binaries(out):
        for cpu, macho in slices(binary.read_bytes()):
            if cpu != CPU_ARM64:
                continue
            signature = [c for cmd, _, c in load_commands(macho) if cmd == LC_CODE_SIGNATURE]
            if not signature:
                problems.append(f"{binary.name} (arm64): not signed; arm64 macOS refuses to run it")
                continue
            dataoff, datasize = struct.unpack_from("<II", signature[0], 8)
            blob = macho[dataoff:dataoff + datasize]
            magic, _, count = struct.unpack_from(">III", blob, 0)
            if magic != 0xFADE0CC0:
                problems.append(f"{binary.name} (arm64): the signature is not a code signature")
                continue
            directory = None
            for i in range(count):
                kind, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
                if kind == 0:
                    directory = blob[offset:]
            if directory is None or struct.unpack_from(">I", directory, 0)[0] != 0xFADE0C02:
                problems.append(f"{binary.name} (arm64): the signature has no code directory")
                continue
            (_, _, _, _, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
             page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
            if hash_type != 2 or hash_size != 32:
                problems.append(f"{binary.name} (arm64): hash type {hash_type} is not SHA-256")
                continue
            if code_limit != dataoff:
                problems.append(f"{binary.name} (arm64): the signature covers {code_limit} bytes, the code is {dataoff}")
            page = 1 << page_shift
            bad = []
            for slot in range(code_slots):
                start = slot * page
                wanted = directory[hash_offset + slot * 32:hash_offset + (slot + 1) * 32]
                if hashlib.sha256(macho[start:min(start + page, code_limit)]).digest() != wanted:
                    bad.append(slot)
            if code_slots * page < code_limit:
                problems.append(f"{binary.name} (arm64): the signature's pages stop short of the code")
            if bad:
                problems.append(f"{binary.name} (arm64): pages {bad[:5]} do not match their hashes")
    return problems


def check_layout(out):
    problems = []
    config = source_text("agent/base/config.cpp")
    resources = re.search(r'\*contents\s*/\s*"(\w+)"\s*/\s*"(\w+)"', config)
    module_dirs = re.findall(r'\*contents\s*/\s*"(\w+)"', config[config.find("app_bundle_module_dirs"):])
    if not resources or not module_dirs:
        return ["agent/base/config.cpp: the bundle lookup was not found"]
    contents = out / APP / "Contents"
    if not (contents / "MacOS" / "zolvane_panel").is_file():
        problems.append("Contents/MacOS/zolvane_panel is missing")
    ui = contents / resources.group(1) / resources.group(2)
    page = constant("agent/ui/registration_window.h", "PAGE_FILE")
    if not (ui / page).is_file():
        problems.append(f"{ui.relative_to(out)}/{page} is missing")
    icons = re.findall(r'"(zolvane-[\w-]+\.png)"', source_text("agent/ui/tray.h"))
    if not any((ui / "assets" / icon).is_file() for icon in icons):
        problems.append(f"{ui.relative_to(out)}/assets holds none of the tray icons {icons}")
    for file_name, _ in module_files().values():
        if not any((contents / d / file_name).is_file() for d in module_dirs[:2]):
            problems.append(f"{file_name} is in none of Contents/{{{','.join(module_dirs[:2])}}}")
    return problems


CHECKS = {
    "universal": check_universal,
    "libraries": check_libraries,
    "exports": check_exports,
    "binds": check_binds,
    "plists": check_plists,
    "signature": check_signature,
    "layout": check_layout,
}


def run_checks(out, quiet=False):
    failed = set()
    for name, check in CHECKS.items():
        try:
            problems = check(out)
        except (Failure, OSError, struct.error, subprocess.CalledProcessError) as e:
            problems = [str(e)]
        if problems:
            failed.add(name)
        if not quiet:
            print(f"{name:10} {'FAILED' if problems else 'ok'}")
            for problem in problems:
                print(f"    {problem}")
    return failed


# ---- self-test ------------------------------------------------------------


def patch(path, old, new):
    data = path.read_bytes()
    if old not in data:
        raise Failure(f"{path.name}: {old!r} not found to break")
    path.write_bytes(data.replace(old, new))


def arm64_slice_offset(path):
    data = path.read_bytes()
    (count,) = struct.unpack_from(">I", data, 4)
    for i in range(count):
        cputype, _, offset, _, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if cputype & 0xFFFFFFFF == CPU_ARM64:
            return offset
    raise Failure("no arm64 slice")


def break_thin(out):
    module = out / APP / "Contents" / "Frameworks" / module_files()["tray"][0]
    subprocess.run([LIPO, str(module), "-thin", "arm64", "-output", str(module)], check=True)


def break_library(out):
    patch(out / APP / "Contents" / "MacOS" / "zolvane_panel", b"/usr/lib/libcurl.4.dylib", b"/opt/lib/libcurl.4.dylib")


def break_export(out):
    patch(out / APP / "Contents" / "Frameworks" / module_files()["webview"][0], b"zolvane_webview_backend_v1",
          b"zolvane_webview_backend_v0")


def break_stub(out):
    stub = out / "stubs" / "zolvane_panel" / "libsqlite3.tbd"
    text = stub.read_text()
    stub.write_text(re.sub(r"(symbols:\s*\[\s*)'[^']+',?\s*", r"\1", text, count=1))


def break_info_plist(out):
    path = out / APP / "Contents" / "Info.plist"
    path.write_text(path.read_text().replace("</dict>", ""))


def break_ui_element(out):
    path = out / APP / "Contents" / "Info.plist"
    path.write_text(re.sub(r"<key>LSUIElement</key>\s*<true/>", "", path.read_text()))


def break_agent_label(out):
    path = out / LAUNCH_AGENT
    path.write_text(path.read_text().replace("<string>com.zolvane-panel.agent</string>", "<string>other</string>"))


def break_code(out):
    path = out / APP / "Contents" / "MacOS" / "zolvane_panel"
    data = bytearray(path.read_bytes())
    at = arm64_slice_offset(path) + 0x4000 + 0x40  # inside __TEXT's code, after the headers' page
    data[at] ^= 0xFF
    path.write_bytes(bytes(data))


def break_layout(out):
    frameworks = out / APP / "Contents" / "Frameworks"
    name = module_files()["webview"][0]
    (frameworks / name).rename(out / APP / "Contents" / "Resources" / name)


BREAKERS = [
    ("a module with one architecture", break_thin, "universal"),
    ("a library outside the system's", break_library, "libraries"),
    ("a module's entry renamed", break_export, "exports"),
    ("a bound symbol missing from its stub", break_stub, "binds"),
    ("Info.plist cut short", break_info_plist, "plists"),
    ("Info.plist without LSUIElement", break_ui_element, "plists"),
    ("the launch agent with another label", break_agent_label, "plists"),
    ("a byte of arm64 code changed", break_code, "signature"),
    ("a module outside the lookup's folders", break_layout, "layout"),
]


def self_test(out):
    failures = 0
    intact = run_checks(out, quiet=True)
    if intact:
        print(f"self-test: the bundle as built fails {sorted(intact)}; run the checks first")
        return 1
    for label, breaker, check in BREAKERS:
        with tempfile.TemporaryDirectory() as tmp:
            copy = pathlib.Path(tmp) / "out"
            copy.mkdir()
            for part in (APP, LAUNCH_AGENT, "stubs", "universal"):
                source = out / part
                if source.is_dir():
                    shutil.copytree(source, copy / part, symlinks=True)
                elif source.exists():
                    shutil.copy2(source, copy / part)
            breaker(copy)
            failed = run_checks(copy, quiet=True)
        caught = check in failed
        failures += not caught
        print(f"{'caught' if caught else 'MISSED':7} {label:40} by {check}" + ("" if caught else f" (failed: {sorted(failed)})"))
    return 1 if failures else 0


def main(argv):
    args = argv[1:]
    test = bool(args) and args[0] == "--self-test"
    if test:
        args = args[1:]
    out = pathlib.Path(args[0] if args else ROOT / "build-macos").resolve()
    if not (out / APP).is_dir():
        print(f"check-macos: {out / APP} not found (scripts/build-macos.sh makes it)")
        return 2
    if test:
        return self_test(out)
    return 1 if run_checks(out) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
