#!/bin/sh
# Runs a GUI test program under a private X server and a private session bus,
# so that nothing of the test reaches the user's desktop and no bus or
# accessibility daemon outlives it. Usage: run-gui-test.sh PROGRAM [ARGS...]
set -eu
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
