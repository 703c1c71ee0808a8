#!/bin/sh
# Runs a GUI test program under a private X server and a private session bus,
# so that nothing of the test reaches the user's desktop and no bus or
# accessibility daemon outlives it. Usage: run-gui-test.sh PROGRAM [ARGS...]
#
# Built to hold on a busy machine where other X servers come and go:
# - Xvfb chooses its own free display and reports it through -displayfd, and
#   that report is also its signal that it accepts connections; choosing a
#   number by looking for lock files (xvfb-run -a) races with any other
#   server starting at the same moment.
# - -noreset: by default the server resets whenever its last client leaves
#   (a screenshot, an xdotool call, the previous agent), and a client that
#   connects during the reset is refused ("cannot open display").
# - Only clients holding this run's cookie may connect.
# - The program starts only once the display has answered a client.
# - No key auto-repeat (-r): a test's simulated key press whose release is
#   delayed past the repeat delay (660 ms) by a busy machine would otherwise
#   type its key again, an extra Tab or an extra letter of a password.
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/zolvane-gui-XXXXXX")
xvfb_pid=
program_pid=
finish() {
  status=$?
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cookie=$(mcookie)
# The server loads every cookie of its file whatever display the entry
# names; the number is not known before the server has chosen it.
: >"$work/server.auth"
xauth -q -f "$work/server.auth" add :0 . "$cookie"
# Made here, not only by the redirection below: that one runs in the
# background job, which a loaded machine may not have started by the first
# look at the file.
: >"$work/display"
Xvfb -displayfd 3 -noreset -r -nolisten tcp -screen 0 1280x1024x24 -auth "$work/server.auth" \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!

number=
waited=0
while [ -z "$number" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run-gui-test.sh: Xvfb ended before it chose a display:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  if [ "$waited" -ge 600 ]; then
    echo "run-gui-test.sh: Xvfb chose no display within 60 s" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
  number=$(sed -n '1{/^[0-9][0-9]*$/p}' "$work/display")
done

DISPLAY=":$number"
XAUTHORITY="$work/client.auth"
export DISPLAY XAUTHORITY
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

tries=0
until xdpyinfo >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 300 ]; then
    echo "run-gui-test.sh: display $DISPLAY does not answer" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.2
done

# In the background, so that a signal to this script (a test time-out)
# is acted on at once instead of after the program has ended by itself.
dbus-run-session -- "$@" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
program_pid=
exit "$status"
