#!/usr/bin/env bash
# Sets up what is missing, builds the agent and runs it with the options
# given, e.g. `scripts/run.sh --once`. Build output goes to standard error
# so that what the agent prints can be piped.
#
# Without ZOLVANE_LAMBDA_URL in the environment the agent does not talk to
# the deployment's endpoint: the project's local collection endpoint is
# started on a free loopback port, keeps what arrives in
# build/local-endpoint.sqlite (ZOLVANE_LOCAL_DB overrides the file), and is
# stopped when the agent ends; the token its control routes require is
# repeated on standard error. With ZOLVANE_LAMBDA_URL set, the agent uses
# that address and nothing else is started.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DZOLVANE_BUILD_TESTS=OFF -DZOLVANE_BUILD_BENCH=OFF >&2
# Everything the build makes by default: the agent, its user-interface
# modules (tray, registration window) and the local endpoint.
cmake --build "$build" >&2

if [[ -n "${ZOLVANE_LAMBDA_URL:-}" ]]; then
  exec "$build/agent/zolvane_panel" "$@"
fi

db="${ZOLVANE_LOCAL_DB:-$build/local-endpoint.sqlite}"
announce=$(mktemp)
"$build/endpoint/zolvane_local_endpoint" --port 0 --db "$db" >"$announce" &
endpoint_pid=$!
stop_endpoint() {
  kill -TERM "$endpoint_pid" 2>/dev/null || true
  wait "$endpoint_pid" 2>/dev/null || true
  rm -f "$announce"
}
trap stop_endpoint EXIT

url=
token=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$announce")
  token=$(sed -n 's/^control token: //p' "$announce")
  [[ -n "$url" && -n "$token" ]] && break
  if ! kill -0 "$endpoint_pid" 2>/dev/null; then
    echo "run.sh: the local endpoint did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$url" || -z "$token" ]]; then
  echo "run.sh: the local endpoint did not announce its address" >&2
  exit 1
fi
echo "run.sh: local endpoint at $url, storing into $db" >&2
# Its control routes (endpoint/README.md) want this token in a header.
echo "run.sh: control routes need the header 'X-Control-Token: $token'" >&2

set +e
ZOLVANE_LAMBDA_URL="$url" "$build/agent/zolvane_panel" "$@"
status=$?
set -e
exit "$status"
