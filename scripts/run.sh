#!/usr/bin/env bash
# Sets up what is missing, builds the agent and runs it with the options
# given, e.g. `scripts/run.sh --status`. Build output goes to standard error
# so that what the agent prints can be piped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja -DZOLVANE_BUILD_TESTS=OFF -DZOLVANE_BUILD_BENCH=OFF >&2
cmake --build "$root/build" --target zolvane_panel >&2
exec "$root/build/agent/zolvane_panel" "$@"
