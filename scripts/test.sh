#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite on the
# release build (the end-to-end demo included), the capture tests a second
# time on PipeWire's pulse server (the default audio server of most current
# desktops; without the two-minute health run, which bench_capture_gaps covers
# at length, and without the stopped-process cases, see below) and a bounded
# fuzz run, then the sanitizer builds named in
# VRN_SANITIZERS (default: none; "asan tsan" runs both, without the end-to-end
# demo, which always uses a release build). Exits non-zero when any test fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
jobs="${VRN_JOBS:-$(nproc)}"

run_preset() {
  local preset="$1"
  shift
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset release
echo "== capture tests on PipeWire"
# The stopped-process cases are left out here: on a loaded machine the graph
# of PipeWire's null sinks now and then stalls for tens of ms to over a
# second, with or without a stopped client; the server's own capture then
# falls behind the clock, the helper counts the shortfall as lost audio and
# fills it (it cannot tell a paused null sink from a sound card that
# overran), and the cases, which need a server that keeps every sample, fail.
VRN_AUDIO_SERVER=pipewire ctest --preset release -L capture \
  -E "TwoMinutesOnAHealthyServer|StoppedProcess"
echo "== fuzz: pairing-link parser, bounded run"
bash scripts/fuzz.sh "${VRN_FUZZ_SECONDS:-60}" 2>&1 | tail -n 4
for sanitizer in ${VRN_SANITIZERS-}; do
  run_preset "$sanitizer" -LE e2e
done
echo "== all stages passed in $SECONDS s"
