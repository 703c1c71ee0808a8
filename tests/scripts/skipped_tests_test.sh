#!/bin/sh
# A test whose prerequisite is missing is still registered, and ctest reports
# it as skipped, with what is missing, not as passed; under CI=true the same
# run fails. A small project registers, through zolvane_add_test, one test
# that has what it needs and one that lacks python3-xlib.
# Usage: skipped_tests_test.sh SOURCE_DIR CMAKE CTEST
set -u
source_dir=$1 cmake=$2 ctest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  sed 's/^/    /' "$work/out" >&2
  failures=$((failures + 1))
}

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
include($source_dir/cmake/zolvane_add_test.cmake)
set(HAVE_XVFB ON)
set(HAVE_XLIB OFF)
zolvane_add_test(has_what_it_needs NEEDS Xvfb:HAVE_XVFB COMMAND true)
zolvane_add_test(lacks_xlib NEEDS Xvfb:HAVE_XVFB python3-xlib:HAVE_XLIB COMMAND true)
CMAKE
"$cmake" -S "$work/project" -B "$work/build" >"$work/out" 2>&1 || { fail "the project does not configure"; exit 1; }

"$ctest" --test-dir "$work/build" -N >"$work/out" 2>&1
grep -q 'lacks_xlib' "$work/out" || fail "the test that lacks python3-xlib is not registered"

env -u CI "$ctest" --test-dir "$work/build" -V >"$work/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "ctest ended with $status where one test passed and one was skipped"
grep -Eq 'has_what_it_needs \.+ +Passed' "$work/out" || fail "the test with what it needs did not pass"
grep -Eq 'lacks_xlib \.+\*+Skipped' "$work/out" || fail "the test that lacks python3-xlib is not reported as skipped"
grep -q 'lacks_xlib skipped: python3-xlib missing' "$work/out" || fail "the skip does not name what is missing"

CI=true "$ctest" --test-dir "$work/build" -V >"$work/out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "under CI=true, a run with a skipped test succeeded"
grep -Eq 'lacks_xlib \.+\*+Failed' "$work/out" || fail "under CI=true, the skipped test is not reported as failed"

[ "$failures" -eq 0 ] && echo "ok: skipped, not passed; failed under CI=true"
exit "$([ "$failures" -eq 0 ] && echo 0 || echo 1)"
