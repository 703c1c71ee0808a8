#!/bin/sh
# Saves docs/registration-window.png: the built agent's registration window
# (820 x 900) with the join form partly filled, as the desktop test that
# joins through the form sees it. Run after a build; BUILD_DIR defaults to
# build/. Needs what that test needs (Xvfb, xauth, dbus-run-session, xdotool,
# ImageMagick, python3-gi, python3-xlib).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
exec "$root/tests/gui/run-gui-test.sh" /usr/bin/python3 "$root/tests/gui/registration_desktop_test.py" \
  "$build/agent/zolvane_panel" "$build/endpoint/zolvane_local_endpoint" \
  --screenshot "$root/docs/registration-window.png" \
  RegistrationOnTheDesktop.test_joining_through_the_form_registers_uploads_and_closes_with_status_0
