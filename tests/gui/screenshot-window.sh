#!/bin/sh
# Saves a PNG of the visible X window titled exactly TITLE, waiting for it to
# appear (at most TIMEOUT seconds, default 60). Run inside the X session of
# the window (run-gui-test.sh). Needs xdotool and ImageMagick. Under Xvfb a
# web view drawn through GL compositing comes out blank: start the program
# that shows the window with WEBKIT_DISABLE_COMPOSITING_MODE=1.
# Usage: screenshot-window.sh TITLE OUT.png [TIMEOUT]
set -eu
title=$1
out=$2
window=$(timeout "${3:-60}" xdotool search --sync --onlyvisible --name "^${title}\$" | head -n 1)
[ -n "$window" ] || { echo "no window titled $title" >&2; exit 1; }
import -window "$window" "png:$out"
