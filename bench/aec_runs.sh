#!/usr/bin/env bash
# Echo cancellation through the real capture paths, run after run: plays the
# demo's meeting N times in capture-only mode (a private audio server, the
# helper's system-audio and microphone capture and its canceller, no socket)
# and prints, per run and over all runs:
#   - ERLE of the microphone channel in the echo-only stretches,
#   - the canceller's delay estimate against the rig's echo path (set to
#     40 ms, and as measured in the captured streams),
#   - how long the microphone waited for its reference (median, p99, max),
#   - how much near-end voice survived double talk.
# Runs whose echo path moved are marked: they measure the rig. So are runs in
# which the echo did not reach the canceller 40 ms after its reference (give
# or take 5 ms) in every echo-only window: there the capture timestamps moved,
# not the canceller.
#
#   bench/aec_runs.sh [--runs N] [--seconds S] [--load] [--out DIR]
#
# --load starts two busy loops (one per core) for the whole batch.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

runs=10
seconds=20
load=0
out="$here/build/aec-runs"
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --load) load=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--load] [--out DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
if ((load)); then
  for _ in 1 2; do
    bash -c 'while :; do :; done' &
    busy+=("$!")
  done
fi

echo "batch: $runs run(s) of a ${seconds} s meeting, busy loops: $((load ? 2 : 0)); $(uptime)"
field() {  # PATTERN FILE: the first number after PATTERN on its line
  sed -n "s/.*$1 *\(-\{0,1\}[0-9][0-9.]*\).*/\1/p" "$2" | tail -n 1
}
rows="$out/rows.txt"
: >"$rows"
for run in $(seq "$runs"); do
  dir="$out/run-$run"
  status=0
  VRN_DEMO_CAPTURE_ONLY=1 VRN_DEMO_SECONDS="$seconds" VRN_DEMO_OUT="$dir" \
    bash "$here/scripts/demo.sh" >"$out/run-$run.log" 2>&1 || status=$?
  report="$dir/report.txt"
  timing="$dir/aec-timing.out"
  if [ ! -f "$report" ] || [ ! -f "$timing" ]; then
    echo "run $run: no report (exit $status); see $out/run-$run.log"
    continue
  fi
  erle="$(field 'ERLE of You in echo-only stretches:' "$report")"
  kept="$(sed -n 's/.*alone, \(-\{0,1\}[0-9.]*\) dB in double talk.*/\1/p' "$report")"
  moved="$(field 'echo path delay moved by' "$report")"
  delay="$(sed -n 's/.*delay_ms=\([0-9]*\).*/\1/p' "$timing" | tail -n 1)"
  echo_lag="$(field 'echo in the microphone stream:' "$timing")"
  hold="$(sed -n 's/.*hold-back for the reference: median \([0-9]*\) ms, p99 \([0-9]*\) ms, max \([0-9]*\) ms.*/\1 \2 \3/p' "$timing")"
  rig="steady"
  if [ -z "$moved" ] || awk -v m="$moved" 'BEGIN { exit !(m > 2.0) }'; then
    rig="rig-moved"
  elif ! sed -n 's/.*echo delay in the echo-only windows://p' "$timing" | tr ';' '\n' |
    awk -F': ' 'NF == 2 { n++; v = $2 + 0; if (v < 35 || v > 45) bad = 1 }
      END { exit (n == 0 || bad) }'; then
    rig="timestamps-moved"
  fi
  echo "${erle:-nan} ${delay:-nan} ${echo_lag:-nan} ${hold:-nan nan nan} ${kept:-nan} ${moved:-nan} $rig" >>"$rows"
  printf 'run %d: ERLE %s dB, delay estimate %s ms (echo in the captured streams %s ms), mic hold median/p99/max %s ms, near voice in double talk %s dB, echo path moved %s ms (%s)\n' \
    "$run" "${erle:-n/a}" "${delay:-n/a}" "${echo_lag:-n/a}" "$(echo "${hold:-n/a}" | tr ' ' /)" \
    "${kept:-n/a}" "${moved:-n/a}" "$rig"
done
echo "after the batch: $(uptime)"

summary() {  # COLUMN NAME [all]: min/median/max over the steady runs (or all)
  awk -v c="$1" -v all="${3:-}" '(all || $NF == "steady") && $c != "nan" { print $c }' "$rows" |
    sort -g |
    awk -v name="$2" '{ v[NR] = $1 } END {
      if (NR == 0) { printf "%s: no runs\n", name; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s: min %s, median %s, max %s (%d runs)\n", name, v[1], m, v[NR], NR }'
}
echo "== over the runs whose echo path and capture timestamps stayed put ($(awk '$NF == "steady"' "$rows" | wc -l) of $(wc -l <"$rows"))"
summary 1 "ERLE dB"
summary 2 "canceller delay estimate ms (rig: 40 ms loopback)"
summary 3 "echo delay in the captured streams ms"
summary 4 "mic hold-back median ms"
summary 5 "mic hold-back p99 ms"
summary 6 "mic hold-back max ms"
summary 7 "near-end voice in double talk dB"
echo "== over all runs"
summary 1 "ERLE dB" all
summary 5 "mic hold-back p99 ms" all
