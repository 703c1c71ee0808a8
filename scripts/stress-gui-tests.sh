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
churn &
churner=$!
trap 'kill "$churner" 2>/dev/null; pkill -P "$churner" 2>/dev/null' EXIT

passed=0
for ((i = 1; i <= runs; i++)); do
  started=$SECONDS
  if ctest --test-dir "$build" -L gui --output-on-failure >"$log_dir/run-$i.log" 2>&1; then
    passed=$((passed + 1))
    echo "run $i: passed ($((SECONDS - started)) s)"
  else
    echo "run $i: FAILED ($((SECONDS - started)) s), log in $log_dir/run-$i.log"
  fi
done
echo "$passed of $runs runs passed (logs in $log_dir)"
[[ $passed -eq $runs ]]
