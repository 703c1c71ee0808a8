#!/usr/bin/env bash
# Renders the PNG icons in ui/assets from their SVG sources. The PNGs are
# committed, so the build never needs this; run it after changing an SVG.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
assets=$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui/assets" && pwd)
command -v rsvg-convert >/dev/null || { echo "render-icons: rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }

render() {  # source size output
  rsvg-convert --width "$2" --height "$2" --format png --output "$assets/$3" "$assets/$1"
  echo "$3"
}

for size in 44 32 22; do
  render zolvane-tray.svg "$size" "zolvane-tray-$size.png"
done
render zolvane-icon.svg 32 zolvane-icon-32.png
