#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   - the release build with every test (the end-to-end demo and the Debian
#     package included);
#   - the capture tests and the short demo a second time on PipeWire's pulse
#     server (the default audio server of most current desktops);
#   - a bounded fuzz run of the pairing-link parser;
#   - an AddressSanitizer + UndefinedBehaviorSanitizer build with every test
#     module but the end-to-end one (the demo always uses a release build);
#   - a ThreadSanitizer build with the tests of the modules that share data
#     between threads (VRN_TSAN_LABELS).
# Each sanitizer build compiles only the test programs of its labels (and
# what they run). A sanitizer report, also one from a child process a test
# starts, fails the run. A failing stage does not stop the stages of the other
# builds; the script prints each stage's wall time and result at the end and
# exits non-zero when any stage failed.
#
#   VRN_SANITIZERS   the sanitizer builds to run (default "asan tsan"; empty
#                    skips them for a quick local run)
#   VRN_TSAN_LABELS  the test labels run under ThreadSanitizer
#   VRN_JOBS         build and test parallelism (default: the core count)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

jobs="${VRN_JOBS:-$(nproc)}"
sanitizers="${VRN_SANITIZERS-asan tsan}"
tsan_labels="${VRN_TSAN_LABELS:-runtime queue pipeline aec platform capture ws conductor shell}"
# Test modules left out of the AddressSanitizer build: the end-to-end demo
# builds and runs its own release helper.
asan_skipped_labels="e2e"

for sanitizer in $sanitizers; do
  case "$sanitizer" in
    asan | tsan) ;;
    *)
      echo "unknown sanitizer '$sanitizer' in VRN_SANITIZERS (asan, tsan)" >&2
      exit 2
      ;;
  esac
done

stage_names=()
stage_seconds=()
stage_results=()
failed=0

# Runs one stage (a command, in a subshell that stops at its first error)
# and records its wall time and result; returns the command's status.
stage() {
  local name="$1"
  shift
  echo "== $name"
  local start=$SECONDS status=0
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
  if ((status == 0)); then
    stage_results+=("passed")
  else
    stage_results+=("FAILED")
    failed=1
  fi
  return "$status"
}

print_times() {
  echo
  printf '%-30s %9s  %s\n' "stage" "wall time" "result"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%-30s %7d s  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
  done
  printf '%-30s %7d s\n' "total" "$SECONDS"
}

release_build() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
}

pipewire_tests() {
  VRN_AUDIO_SERVER=pipewire ctest --preset release -j "$jobs" -L '^(platform|capture)$' &&
    VRN_AUDIO_SERVER=pipewire ctest --preset release -R '^e2e\.demo_short$'
}

fuzz_run() {
  bash scripts/fuzz.sh "${VRN_FUZZ_SECONDS:-60}" 2>&1 | tail -n 4
}

# "label target" lines of a configured build, written by the test CMake.
module_targets() {
  cat "build/$1/tests/test_targets.txt"
}

# The labels a sanitizer build runs: VRN_TSAN_LABELS for tsan, every test
# module but the skipped ones for asan.
sanitizer_labels() {
  case "$1" in
    tsan) echo "$tsan_labels" ;;
    asan)
      module_targets asan | awk -v skip=" $asan_skipped_labels " \
        'index(skip, " " $1 " ") == 0 { printf "%s ", $1 }'
      ;;
  esac
}

# Configures a sanitizer build and builds the test programs of its labels.
# A label the build does not have is an error, so that a renamed module is
# not silently left out.
sanitizer_build() {
  local preset="$1" targets=() label target
  cmake --preset "$preset" >/dev/null
  for label in $(sanitizer_labels "$preset"); do
    target="$(module_targets "$preset" | awk -v l="$label" '$1 == l { print $2 }')"
    if [ -z "$target" ]; then
      echo "$preset: no test module labelled '$label'" >&2
      return 1
    fi
    targets+=("$target")
  done
  cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
}

# Runs the tests of a sanitizer build's labels. Every sanitizer report goes
# to a file under the build (children the tests start included, whose stderr
# a test may not show); any file there fails the stage.
sanitizer_tests() {
  local preset="$1" labels
  labels="$(sanitizer_labels "$preset" | xargs | tr ' ' '|')"
  local reports="$here/build/$preset/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local log="log_path=$reports/report" status=0
  ASAN_OPTIONS="$log" UBSAN_OPTIONS="$log" TSAN_OPTIONS="$log" \
    ctest --preset "$preset" -j "$jobs" -L "^($labels)\$" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    local report
    for report in "$reports"/*; do
      echo "--- sanitizer report $report"
      cat "$report"
    done
    return 1
  fi
  return "$status"
}

trap print_times EXIT

stage "setup" bash scripts/setup.sh
if stage "release: configure and build" release_build; then
  stage "release: tests" ctest --preset release -j "$jobs" || true
  stage "PipeWire: capture, demo" pipewire_tests || true
fi
stage "fuzz: pairing-link parser" fuzz_run || true
for sanitizer in $sanitizers; do
  if stage "$sanitizer: configure and build" sanitizer_build "$sanitizer"; then
    stage "$sanitizer: tests" sanitizer_tests "$sanitizer" || true
  fi
done
exit "$failed"
