#!/usr/bin/env bash
# Builds icons/icon.icns for the app bundle from the 512 x 512 artwork.
# Usage: make-icns.sh <output icon.icns>   (macOS: needs sips and iconutil)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <output icon.icns>" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_png="$here/../icons/icon-512.png"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
iconset="$work/icon.iconset"
mkdir "$iconset"
for size in 16 32 128 256; do
  sips -z "$size" "$size" "$source_png" --out "$iconset/icon_${size}x${size}.png" >/dev/null
  double=$((size * 2))
  sips -z "$double" "$double" "$source_png" --out "$iconset/icon_${size}x${size}@2x.png" >/dev/null
done
cp "$source_png" "$iconset/icon_512x512.png"
iconutil --convert icns --output "$1" "$iconset"
