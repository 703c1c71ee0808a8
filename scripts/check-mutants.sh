#!/usr/bin/env bash
# Plants known faults (mutants) one at a time in a scratch copy of the tree,
# rebuilds that copy incrementally and runs the test named to catch each.
# Fails when a mutant survives (its test passes), when the text a mutant
# replaces is not found exactly once, or when a test fails already on the
# unchanged copy (it would then "catch" anything).
#
# The copy and its build stay in ZOLVANE_MUTANT_DIR (default
# build-mutants/ in the tree), so that a run after the first rebuilds only
# what changed and what the mutants touch. The first builds the test
# programs in full.
#
# Usage: scripts/check-mutants.sh [--texts-only] [NAME...]   (default: every
# mutant). --texts-only checks only that each mutant's text is in the tree
# exactly once, without building anything.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZOLVANE_MUTANT_DIR=${ZOLVANE_MUTANT_DIR:-$root/build-mutants}
exec python3 - "$root" "$@" <<'PYTHON'
import os, shutil, subprocess, sys, time

root, wanted = sys.argv[1], sys.argv[2:]
texts_only = "--texts-only" in wanted
wanted = [w for w in wanted if w != "--texts-only"]
work = os.environ["ZOLVANE_MUTANT_DIR"]
# The build inside the copy as build/ is inside the tree, so that ccache
# (with CCACHE_BASEDIR) sees the same relative paths as in a normal build.
src = os.path.join(work, "src")
build = os.path.join(src, "build")
os.environ.setdefault("CCACHE_BASEDIR", root)
os.environ.setdefault("CCACHE_NOHASHDIR", "1")
UNIT = ["{build}/tests/unit_tests"]
E2E = ["{build}/tests/e2e_tests"]

# name, file, [(text, replacement), ...], targets to build, test command
MUTANTS = [
    ("promised-words-dropped", "agent/history/pii.cpp",
     [(f'"{w}",', f'"{w}-x",') for w in ("ssn", "cvv", "dob", "password", "passwd", "postal", "address",
                                          "userid", "user_id", "birthdate", "birth_date", "card_number", "apikey")],
     ["unit_tests"], UNIT + ["--gtest_filter=RedactionPromise.*"]),
    ("request-bound-5-mib", "agent/upload/uploader.h",
     [("MAX_REQUEST_BYTES = std::size_t{4} << 20;", "MAX_REQUEST_BYTES = std::size_t{5} << 20;")],
     ["unit_tests"], UNIT + ["--gtest_filter=UploadVisits.RequestOfFourMebibytesGoesOutAndOneByteMoreDoesNot"]),
    ("refused-visit-threshold-1-kib", "agent/upload/uploader.h",
     [("MIN_REFUSED_VISIT_BYTES = std::size_t{64} << 10;", "MIN_REFUSED_VISIT_BYTES = std::size_t{1} << 10;")],
     ["unit_tests"], UNIT + ["--gtest_filter=UploadVisits.VisitRefusedAsTooLargeIsSkippedFromSixtyFourKibibytesOn"]),
    ("portion-sent-in-line", "agent/app/agent.cpp",
     [("thread_ = std::thread([this] { run(); });", "run();")],
     ["e2e_tests", "upload_pass", "zolvane_local_endpoint"],
     E2E + ["--gtest_filter=BoundedPass.ReadsTheNextPortionWhileTheFirstIsHeldByTheEndpoint"]),
    ("portion-read-meanwhile-sent-after-a-refusal", "agent/app/agent.cpp",
     [("if (!settle()) return false;", "settle();")],
     ["e2e_tests", "upload_pass", "zolvane_local_endpoint"],
     E2E + ["--gtest_filter=BoundedPass.RefusalInThePortionBeingSentDropsThePortionReadMeanwhile"]),
    ("main-rethrows", "agent/app/main.cpp",
     [('type_name(typeid(e)).c_str(), e.what());\n    return 1;\n  } catch (...) {',
       'type_name(typeid(e)).c_str(), e.what());\n    throw;\n  } catch (...) {')],
     ["e2e_tests", "zolvane_panel"], E2E + ["--gtest_filter=AgentProcess.*Fail*:AgentProcess.*Stops*"]),
    ("device-class-is-the-os", "agent/history/history_readers.cpp",
     [('Visit::Source{std::move(browser), "desktop", std::move(profile)}',
       'Visit::Source{std::move(browser), "linux", std::move(profile)}')],
     ["e2e_tests", "zolvane_panel", "zolvane_local_endpoint"],
     E2E + ["--gtest_filter=Once.SendsTheDeviceClassThePageAndTheReadmeName"]),
    # The tray's second "Update my profile…" leaves the open window where it
    # is instead of bringing it to the front.
    ("open-window-not-raised", "agent/ui/registration_window.cpp",
     [("      open_windows.back().backend->window_present(open_windows.back().window);\n", "")],
     ["zolvane_panel", "zolvane_ui_tray_gtk", "zolvane_ui_webview_gtk", "zolvane_local_endpoint"],
     ["ctest", "--test-dir", "{build}", "--no-tests=error", "-R", "^registration_on_the_desktop$"]),
    # An indicator the library keeps is replaced by one at the same path,
    # which can never export its item: the member has no icon.
    ("kept-indicator-replaced-at-its-path", "agent/ui/gtk/tray_gtk.cpp",
     [("    ++icon->held_paths;\n", "")],
     ["zolvane_ui_tray_gtk", "tray_show", "lose_first_watcher_proxy"],
     ["ctest", "--test-dir", "{build}", "--no-tests=error", "-R", "^tray_over_dbus$"]),
    ("gui-check-accepts-readelf-failure", "tests/check_no_gui_libs.sh",
     # Both guards go: either alone already fails a binary readelf cannot read.
     [('if ! dynamic=$(readelf -d -- "$1"); then', 'if ! dynamic=$(readelf -d -- "$1" || true); then'),
      ('if [ -z "$needed" ]; then', 'if false; then')],
     ["zolvane_panel", "zolvane_ui_tray_gtk"],
     ["ctest", "--test-dir", "{build}", "--no-tests=error", "-R", "^gui_library_check_catches_each_fault$"]),
    # A test whose prerequisite is missing vanishes from ctest, or is counted
    # as passed. Nothing to compile: the test reads both files from the copy.
    ("missing-prerequisite-test-vanishes", "cmake/zolvane_add_test.cmake",
     [('    add_test(NAME ${name} COMMAND ${_ZOLVANE_SKIP_TEST} ${name} "${missing_text}")', "    return()")],
     ["build.ninja"], ["ctest", "--test-dir", "{build}", "--no-tests=error", "-R", "^skipped_tests_are_reported$"]),
    ("skip-reported-as-pass", "tests/skip-test.sh", [("\nexit 77\n", "\nexit 0\n")],
     ["build.ninja"], ["ctest", "--test-dir", "{build}", "--no-tests=error", "-R", "^skipped_tests_are_reported$"]),
]

def run(cmd, **kw):
    return subprocess.run([c.replace("{build}", build) for c in cmd], **kw).returncode

def sync_tree():
    """Copies the tree's files into src, only those that changed, keeping
    their times, so that the scratch build stays incremental."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, listed):
        a, b = os.path.join(root, rel), os.path.join(src, rel)
        if not os.path.isfile(a) or os.path.islink(a):
            continue
        if os.path.exists(b) and os.path.getsize(a) == os.path.getsize(b):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() == fb.read():
                    continue
        os.makedirs(os.path.dirname(b), exist_ok=True)
        shutil.copy2(a, b)

def build_targets(targets, log=os.devnull):
    with open(log, "w") as out:
        return run(["nice", "-n", "5", "ninja", "-C", "{build}", *targets], stdout=out, stderr=subprocess.STDOUT) == 0

def test_passes(cmd, log):
    with open(log, "w") as out:
        return run(cmd, stdout=out, stderr=subprocess.STDOUT) == 0

mutants = [m for m in MUTANTS if not wanted or m[0] in wanted]
unknown = set(wanted) - {m[0] for m in MUTANTS}
if unknown:
    sys.exit(f"check-mutants: no mutant named {', '.join(sorted(unknown))}")
if texts_only:
    missing = []
    for name, rel, replacements, _, _ in mutants:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        missing += [f"{name}: not found exactly once in {rel}: {old!r}" for old, _ in replacements if text.count(old) != 1]
    for m in missing:
        print("FAIL:", m, file=sys.stderr)
    print(f"{len(mutants)} mutants, {'every' if not missing else 'not every'} text found exactly once")
    sys.exit(1 if missing else 0)
started = time.monotonic()
os.makedirs(src, exist_ok=True)
sync_tree()
if not os.path.exists(os.path.join(build, "build.ninja")):
    launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DZOLVANE_WERROR=ON", "-DZOLVANE_BUILD_TESTS=ON",
                    "-DZOLVANE_BUILD_BENCH=OFF", *launcher], check=True, stdout=subprocess.DEVNULL)
failures = []
for name, rel, replacements, targets, test in mutants:
    path = os.path.join(src, rel)
    log = os.path.join(work, name + ".log")
    t0 = time.monotonic()
    with open(path, encoding="utf-8") as f:
        original = f.read()
    # The test must pass on the unchanged copy first.
    if not build_targets(targets, log) or not test_passes(test, log):
        failures.append(f"{name}: the test fails without the mutant (log {log})")
        print(f"{name}: BROKEN, its test fails on the unchanged tree")
        continue
    mutated = original
    missing = [old for old, new in replacements if mutated.count(old) != 1]
    if missing:
        failures.append(f"{name}: not found exactly once in {rel}: {missing[0]!r}")
        print(f"{name}: NOT APPLIED, text not found exactly once in {rel}")
        continue
    for old, new in replacements:
        mutated = mutated.replace(old, new)
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(mutated)
        if not build_targets(targets, log):
            failures.append(f"{name}: the mutant does not build (log {log})")
            verdict = "DOES NOT BUILD"
        elif test_passes(test, log):
            failures.append(f"{name}: survived {' '.join(test)} (log {log})")
            verdict = "SURVIVED"
        else:
            verdict = "caught"
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
    print(f"{name}: {verdict} ({time.monotonic() - t0:.0f} s)")
build_targets([t for m in mutants for t in m[3]])  # leave the copy's build unmutated
print(f"{len(mutants) - len(failures)} of {len(mutants)} mutants caught in {time.monotonic() - started:.0f} s")
for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
PYTHON
