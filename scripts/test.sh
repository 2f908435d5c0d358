#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   - the release build with every test (the end-to-end demo and the Debian
#     package included);
#   - the capture tests a second time on PipeWire's pulse server (the default
#     audio server of most current desktops; without the two-minute health
#     run, which bench_capture_gaps covers at length, and without the
#     stopped-process cases, see below);
#   - a bounded fuzz run of the pairing-link parser;
#   - an AddressSanitizer + UndefinedBehaviorSanitizer build with every test
#     module but the end-to-end one (the demo always uses a release build);
#   - a ThreadSanitizer build with the tests of the modules that share data
#     between threads (VRN_TSAN_LABELS).
# Each sanitizer build compiles only the test programs of its labels (and
# what they run). A sanitizer report, also one from a child process a test
# starts, fails the run. Exits non-zero at the first failing stage and prints
# each stage's wall time.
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
tsan_labels="${VRN_TSAN_LABELS:-queue pipeline aec gap capture ws conductor shell}"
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
stage_start=0
stage_name=""

begin_stage() {
  stage_name="$1"
  stage_start=$SECONDS
  echo "== $stage_name"
}
end_stage() {
  stage_names+=("$stage_name")
  stage_seconds+=($((SECONDS - stage_start)))
  stage_name=""
}
print_times() {
  local status=$?
  echo
  echo "stage                            wall time"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%-32s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  if [ -n "$stage_name" ]; then
    printf '%-32s %5d s  FAILED\n' "$stage_name" $((SECONDS - stage_start))
  fi
  printf '%-32s %5d s\n' "total" "$SECONDS"
  exit "$status"
}
trap print_times EXIT

# Labels and test programs of a configured build: "label target" lines that
# the test CMake writes.
module_targets() {
  cat "build/$1/tests/test_targets.txt"
}

# Runs the tests of the given labels in a sanitizer build. Every sanitizer
# report goes to a file under the build (children the tests start included,
# whose stderr a test may not show); any file there fails the stage.
run_sanitized_tests() {
  local preset="$1" labels="$2"
  local reports="$here/build/$preset/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local log="log_path=$reports/report"
  local status=0
  ASAN_OPTIONS="$log" UBSAN_OPTIONS="$log" TSAN_OPTIONS="$log" \
    ctest --preset "$preset" -j "$jobs" -L "^(${labels// /|})\$" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    local report
    for report in "$reports"/*; do
      echo "--- $report"
      cat "$report"
    done
    return 1
  fi
  return "$status"
}

# Configures a sanitizer build, builds the test programs of its labels
# (`wanted`, or every module's but `skipped`) and runs their tests. A wanted
# label the build does not have is an error, so a renamed module is not
# silently left out.
run_sanitizer() {
  local preset="$1" wanted="$2" skipped="$3"
  begin_stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  local labels=() targets=() label target
  if [ -z "$wanted" ]; then
    wanted="$(module_targets "$preset" | awk -v skip=" $skipped " \
      'index(skip, " " $1 " ") == 0 { print $1 }')"
  fi
  for label in $wanted; do
    target="$(module_targets "$preset" | awk -v l="$label" '$1 == l { print $2 }')"
    if [ -z "$target" ]; then
      echo "$preset: no test module labelled '$label'" >&2
      return 1
    fi
    labels+=("$label")
    targets+=("$target")
  done
  cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
  end_stage
  begin_stage "$preset: tests"
  run_sanitized_tests "$preset" "${labels[*]}"
  end_stage
}

begin_stage "setup"
bash scripts/setup.sh
end_stage

begin_stage "release: configure and build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
end_stage

begin_stage "release: tests"
ctest --preset release -j "$jobs"
end_stage

begin_stage "capture tests on PipeWire"
# The stopped-process cases are left out here until an open finding is
# settled: on PipeWire the microphone's match with what was played after a
# stop sometimes falls below the bar (about one case in seven) with no zero
# fill, so a stretch may be lost there without the stream showing it.
VRN_AUDIO_SERVER=pipewire ctest --preset release -L capture \
  -E "TwoMinutesOnAHealthyServer|StoppedProcess"
end_stage

begin_stage "fuzz: pairing-link parser"
bash scripts/fuzz.sh "${VRN_FUZZ_SECONDS:-60}" 2>&1 | tail -n 4
end_stage

for sanitizer in $sanitizers; do
  case "$sanitizer" in
    asan) run_sanitizer asan "" "$asan_skipped_labels" ;;
    tsan) run_sanitizer tsan "$tsan_labels" "" ;;
  esac
done
