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

# The Windows program's icon (packaging/windows/zolvane-panel.ico): the
# application icon at the sizes Explorer, the Start menu and the installed-
# apps list ask for, each stored as PNG, which Windows reads in .ico files
# since Vista.
ico=$(cd "$assets/../../packaging/windows" && pwd)/zolvane-panel.ico
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 256; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$work/$size.png" "$assets/zolvane-icon.svg"
done
python3 - "$ico" "$work"/{16,24,32,48,64,256}.png <<'PY'
import struct, sys
out, pngs = sys.argv[1], sys.argv[2:]
images = [open(p, "rb").read() for p in pngs]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries, data = b"", b""
for blob in images:
    width, height = struct.unpack(">II", blob[16:24])
    # A size of 256 is written as 0.
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(blob), offset + len(data))
    data += blob
open(out, "wb").write(header + entries + data)
PY
echo "packaging/windows/zolvane-panel.ico"
