#!/usr/bin/env bash
# Runs the GUI tests of a build RUNS times in a row while another process
# keeps starting and stopping X servers of its own with `xvfb-run -a` (as a
# developer's desktop or a shared runner would), and prints the pass count.
# Load the machine as well (a parallel build, say) for the full picture.
# Usage: scripts/stress-gui-tests.sh [BUILD_DIR] [RUNS]   (defaults: build, 20)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${2:-20}
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/zolvane-gui-stress-XXXXXX")

churn() {
  while :; do
    xvfb-run -a -s "-nolisten tcp" sleep 0.3 >/dev/null 2>&1
  done
}
# The churner leads a process group of its own, so that its loop, xvfb-run
# and the X servers it started all get the signal at once: stopping the loop
# first would orphan the servers, its children first would start new ones.
setsid bash -c "$(declare -f churn); churn" &
churner=$!
trap 'kill -TERM -- "-$churner" 2>/dev/null; wait "$churner" 2>/dev/null' EXIT

passed=0
for ((i = 1; i <= runs; i++)); do
  started=$SECONDS
  # No GUI test at all, or one skipped for a missing prerequisite, is no pass.
  if ctest --test-dir "$build" -L gui --no-tests=error --output-on-failure >"$log_dir/run-$i.log" 2>&1 &&
    ! grep -q 'Skipped' "$log_dir/run-$i.log"; then
    passed=$((passed + 1))
    echo "run $i: passed ($((SECONDS - started)) s)"
  elif grep -q 'Skipped' "$log_dir/run-$i.log"; then
    echo "run $i: SKIPPED a test ($((SECONDS - started)) s), log in $log_dir/run-$i.log"
  else
    echo "run $i: FAILED ($((SECONDS - started)) s), log in $log_dir/run-$i.log"
  fi
done
echo "$passed of $runs runs passed (logs in $log_dir)"
[[ $passed -eq $runs ]]
