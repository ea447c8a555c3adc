#!/usr/bin/env bash
# Regenerates the images in resources/ from their SVG sources (icon.svg, splash.svg).
# The generated files are committed, so a build never needs this script; run it after
# editing a source. Needs librsvg2-bin (rsvg-convert) and icoutils (icotool).
set -euo pipefail
cd "$(dirname "$0")/../resources"

for tool in rsvg-convert icotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing: sudo apt-get install librsvg2-bin icoutils" >&2
        exit 1
    fi
done

sizes=(16 32 48 64 128 256)
for size in "${sizes[@]}"; do
    rsvg-convert -w "$size" -h "$size" icon.svg -o "icon-$size.png"
done
# Windows icon with every size; the 256 px image is stored as PNG, as Windows expects.
icotool -c -o icon.ico icon-16.png icon-32.png icon-48.png icon-64.png icon-128.png \
    -r icon-256.png
rsvg-convert -w 800 -h 600 splash.svg -o splash.png
echo "resources/: icon-{$(IFS=,; echo "${sizes[*]}")}.png icon.ico splash.png"
