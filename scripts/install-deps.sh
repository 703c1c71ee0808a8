#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# is not on this machine yet. Safe to run again: it does nothing when all is
# present. Needs root (or sudo) only when something is missing.
set -euo pipefail

# What compiling the agent and its tests needs.
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  clang libclang-rt-14-dev
  xvfb xauth x11-utils dbus dbus-x11 python3-gi python3-dbus gir1.2-glib-2.0 xdotool python3-xlib imagemagick
  orca speech-dispatcher
  chromium nodejs npm
  debootstrap dpkg-dev desktop-file-utils lintian
  # The macOS bundle (scripts/build-macos.sh, scripts/check-macos.py):
  # llvm-lipo, llvm-nm and llvm-objdump; the icon; the plist parser; the zip.
  llvm-14 librsvg2-bin icnsutils libplist-utils zip
)

# Packages that stand for a command and count as present when the command is,
# whoever installed it: a Node.js from elsewhere (NodeSource's nodejs carries
# npm and conflicts with Debian's npm package) must not be replaced.
declare -A COMMAND_OF=([nodejs]=node [npm]=npm [chromium]=chromium)

want=("${BUILD_PACKAGES[@]}")
if [[ "${1:-}" == "--with-tests" ]]; then
  want+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if [[ -n "${COMMAND_OF[$p]:-}" ]] && command -v "${COMMAND_OF[$p]}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=()
[[ $(id -u) -ne 0 ]] && SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
