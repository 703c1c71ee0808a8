#!/usr/bin/env bash
# Makes the Windows installer from a Windows build (cmake/mingw-w64-x86_64.cmake):
#   scripts/package-windows.sh [BUILD_DIR] [OUTPUT_DIR]
# BUILD_DIR defaults to build-windows/, OUTPUT_DIR to BUILD_DIR/installer/.
# Stages the files as they are installed (the program, the user-interface
# modules beside it, ui/ with the page) and runs Debian's NSIS
# (packaging/windows/installer.nsi). Prints the installer's path.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-windows}" && pwd)
out=${2:-$build/installer}

if ! command -v makensis >/dev/null; then
  echo "package-windows: installing nsis" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 install -y -qq \
    --no-install-recommends nsis >/dev/null
fi

exe=$build/agent/zolvane_panel.exe
[ -f "$exe" ] || { echo "package-windows: $exe not built" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/"
modules=("$build"/lib/zolvane-panel/zolvane_ui_*.dll)
[ -e "${modules[0]}" ] || { echo "package-windows: no user-interface module in $build/lib/zolvane-panel" >&2; exit 1; }
cp "${modules[@]}" "$stage/"
for extra in "$build"/lib/zolvane-panel/WebView2Loader.dll; do
  [ -e "$extra" ] && cp "$extra" "$stage/"
done
cp -r "$root/ui" "$stage/ui"
find "$stage/ui" -name .gitkeep -delete

mkdir -p "$out"
installer=$out/zolvane-panel-$version-setup.exe
# makensis reads the script's own files (the icon) from the script's folder.
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$installer" "$root/packaging/windows/installer.nsi" >&2
echo "$installer"
