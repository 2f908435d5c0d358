#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, tools, demo).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev libssl-dev ca-certificates
  libsoxr-dev libtgowt-dev libpulse-dev libdbus-1-dev
  pulseaudio pulseaudio-utils
  pipewire pipewire-bin pipewire-pulse wireplumber dbus dbus-daemon stress-ng
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  espeak-ng sox gnuplot-nox
  xvfb trayer xdotool x11-utils imagemagick fonts-dejavu-core
  dpkg-dev lintian desktop-file-utils xdg-utils appstream
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# Node.js with npm: this machine's image may carry its own build (which
# conflicts with Debian's npm package); install Debian's only when none exists.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages used by tests, pinned by the committed lockfile.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/node/package-lock.json" ] && [ ! -d "$here/tests/node/node_modules" ]; then
  (cd "$here/tests/node" && npm ci --silent --no-audit --no-fund)
fi
echo "setup: all packages present"
