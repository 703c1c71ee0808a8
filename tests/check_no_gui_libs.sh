#!/bin/sh
# Fails when the given binary needs a GUI library at load time.
set -eu
needed=$(readelf -d "$1" | grep NEEDED || true)
echo "$needed"
if echo "$needed" | grep -Eiq 'gtk|gdk|webkit|javascriptcore|appindicator|glib|gobject|gio'; then
  echo "FAIL: $1 links a GUI library" >&2
  exit 1
fi
echo "OK: no GUI library linked"
