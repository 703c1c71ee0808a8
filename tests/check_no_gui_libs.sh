#!/bin/sh
# Fails when the given binary needs a GUI library at load time. A binary that
# cannot be looked at (missing, not ELF, readelf failing) or that names no
# library at all fails too: this check passes only on what it has read.
# Usage: check_no_gui_libs.sh BINARY
set -eu
if [ $# -ne 1 ]; then
  echo "usage: check_no_gui_libs.sh BINARY" >&2
  exit 2
fi
if ! dynamic=$(readelf -d -- "$1"); then
  echo "FAIL: readelf cannot read $1" >&2
  exit 1
fi
needed=$(printf '%s\n' "$dynamic" | grep '(NEEDED)' || true)
if [ -z "$needed" ]; then
  echo "FAIL: $1 names no library it needs; nothing was checked" >&2
  exit 1
fi
echo "$needed"
if echo "$needed" | grep -Eiq 'gtk|gdk|webkit|javascriptcore|appindicator|glib|gobject|gio'; then
  echo "FAIL: $1 links a GUI library" >&2
  exit 1
fi
echo "OK: no GUI library linked"
