#!/usr/bin/env bash
# Signs an assembled Corvane.app with the hardened runtime and the one
# audio-input entitlement, then verifies the signature.
# Usage: sign.sh <Corvane.app> <Developer ID Application identity> <team id>
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <app bundle> <signing identity> <team id>" >&2
  exit 2
fi
app="$1"
identity="$2"
team="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

bundle_id="$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' "$app/Contents/Info.plist")"

# The designated requirement names the bundle identifier, an Apple-anchored
# Developer ID chain and our team, so only our own builds satisfy it.
requirement="designated => identifier \"$bundle_id\" and anchor apple generic"
requirement+=" and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
requirement+=" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
requirement+=" and certificate leaf[subject.OU] = \"$team\""

codesign --force --timestamp \
  --options runtime \
  --identifier "$bundle_id" \
  --entitlements "$here/entitlements.plist" \
  --requirements "=$requirement" \
  --sign "$identity" \
  "$app"

codesign --verify --strict --verbose=2 "$app"
codesign --display --entitlements - "$app"
