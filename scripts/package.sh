#!/usr/bin/env bash
# Builds the agent for release and its Debian package:
#   scripts/package.sh [OUTPUT_DIR]      (default: build-release/packages)
# prints the path of the .deb on standard output; build output goes to
# standard error. Tests and benchmarks are not built. Needs the build
# packages of scripts/install-deps.sh and dpkg-shlibdeps (dpkg-dev), which
# computes the package's dependencies from the binaries.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZOLVANE_RELEASE_BUILD_DIR:-$root/build-release}"
out="${1:-$build/packages}"
"$root/scripts/install-deps.sh" >&2
command -v dpkg-shlibdeps >/dev/null || {
  echo "package.sh: dpkg-shlibdeps not found (apt-get install dpkg-dev)" >&2
  exit 1
}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# -O2 as Debian builds its own packages; GCC 12 at -O3 reports false
# positives (-Wrestrict inside std::string) that -Werror would turn fatal.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX=/usr -DZOLVANE_BUILD_TESTS=OFF -DZOLVANE_BUILD_BENCH=OFF -DZOLVANE_WERROR=ON \
  "${launcher[@]}" >&2
cmake --build "$build" >&2

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/zolvane-panel_*.deb
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/zolvane-panel_*.deb)
echo "$deb"
