#!/usr/bin/env bash
# The helper's main job, end to end on this machine. Until the whole helper
# exists this builds everything and runs what exists, saying what it did.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "demo: built everything in build/release"
