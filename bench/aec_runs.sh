#!/usr/bin/env bash
# Echo cancellation through the real capture paths, run after run: plays the
# demo's meeting N times in capture-only mode (a private audio server, the
# helper's system-audio and microphone capture and its canceller, no socket)
# and prints, per run and over all runs:
#   - ERLE of the microphone channel in the echo-only stretches,
#   - the canceller's delay estimate against the rig's echo path (set to
#     40 ms, and as measured in the captured streams),
#   - how long the microphone waited for its reference (median, p99, max),
#     and how long its blocks took from their capture to the canceller,
#   - how often the canceller's pairing of reference and microphone blocks
#     changed after the first 2 s (a microphone block after none or several
#     reference blocks),
#   - how much near-end voice survived double talk.
# Runs whose echo path moved are marked: they measure the rig. So are runs in
# which the echo did not reach the canceller that long after its reference
# (give or take 5 ms) in every echo-only window: there the capture timestamps moved,
# not the canceller.
#
#   bench/aec_runs.sh [--runs N] [--seconds S] [--load] [--busy N]
#                     [--priority raised|normal|both] [--echo-ms MS] [--out DIR]
#
# --load starts two busy loops (one per core) for the whole batch, --busy N
# starts N (stress-ng --cpu N). --priority says whether the capture threads
# ask for elevated scheduling (raised, the helper's way), keep normal
# priority, or both: each run then captures twice, once each way, in turns
# that swap from run to run, so both see the same background load. Figures
# are given per way; the load average before each capture is kept beside its
# row. --echo-ms sets the rig's echo path (default 40 ms; a Bluetooth speaker
# adds 150 to 300). VRN_AUDIO_SERVER=pipewire measures on PipeWire.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

runs=10
seconds=20
busy_loops=0
priority=raised
echo_ms=40
out="$here/build/aec-runs"
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --load) busy_loops=2; shift ;;
    --busy) busy_loops="$2"; shift 2 ;;
    --priority) priority="$2"; shift 2 ;;
    --echo-ms) echo_ms="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *)
      echo "usage: $0 [--runs N] [--seconds S] [--load] [--busy N] [--priority raised|normal|both] [--echo-ms MS] [--out DIR]" >&2
      exit 2
      ;;
  esac
done
mkdir -p "$out"

case "$priority" in
  raised | normal) ways=("$priority") ;;
  both) ways=(raised normal) ;;
  *) echo "$0: --priority takes raised, normal or both" >&2; exit 2 ;;
esac

busy_pid=""
stop_busy() {
  if [ -n "$busy_pid" ]; then
    kill "$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
  fi
}
trap stop_busy EXIT
if ((busy_loops > 0)); then
  stress-ng --cpu "$busy_loops" --quiet &
  busy_pid=$!
fi

echo "batch: $runs run(s) of a ${seconds} s meeting on ${VRN_AUDIO_SERVER:-pulseaudio}, echo path ${echo_ms} ms, busy loops: $busy_loops, priority: ${ways[*]}; $(uptime)"
field() {  # PATTERN FILE: the first number after PATTERN on its line
  sed -n "s/.*$1 *\(-\{0,1\}[0-9][0-9.]*\).*/\1/p" "$2" | tail -n 1
}
rows="$out/rows.txt"
: >"$rows"
capture() {  # RUN WAY
  local run="$1" way="$2"
  local dir="$out/run-$run-$way" log="$out/run-$run-$way.log" status=0 normal=""
  [ "$way" = normal ] && normal=normal
  local load_before
  load_before="$(cut -d' ' -f1 /proc/loadavg)"
  VRN_AUDIO_THREAD_PRIORITY="$normal" VRN_DEMO_ECHO_MS="$echo_ms" VRN_DEMO_CAPTURE_ONLY=1 VRN_DEMO_SECONDS="$seconds" \
    VRN_DEMO_OUT="$dir" bash "$here/scripts/demo.sh" >"$log" 2>&1 || status=$?
  local report="$dir/report.txt" timing="$dir/aec-timing.out"
  if [ ! -f "$report" ] || [ ! -f "$timing" ]; then
    echo "run $run ($way): no report (exit $status); see $log"
    return
  fi
  local erle kept moved delay echo_lag hold since_capture pairing rig
  erle="$(field 'ERLE of You in echo-only stretches:' "$report")"
  kept="$(sed -n 's/.*alone, \(-\{0,1\}[0-9.]*\) dB in double talk.*/\1/p' "$report")"
  moved="$(field 'echo path delay moved by' "$report")"
  delay="$(sed -n 's/.*delay_ms=\([0-9]*\).*/\1/p' "$timing" | tail -n 1)"
  echo_lag="$(field 'echo in the microphone stream:' "$timing")"
  pairing="$(field 'pairing changes after 2 s:' "$timing")"
  hold="$(sed -n 's/.*hold-back for the reference: median \([0-9]*\) ms, p99 \([0-9]*\) ms, max \([0-9]*\) ms.*/\1 \2 \3/p' "$timing")"
  since_capture="$(field 'from its capture to the canceller: median' "$timing")"
  rig="steady"
  if [ -z "$moved" ] || awk -v m="$moved" 'BEGIN { exit !(m > 2.0) }'; then
    rig="rig-moved"
  elif ! sed -n 's/.*echo delay in the echo-only windows://p' "$timing" | tr ';' '\n' |
    awk -F': ' -v e="$echo_ms" 'NF == 2 { n++; v = $2 + 0; if (v < e - 5 || v > e + 5) bad = 1 }
      END { exit (n == 0 || bad) }'; then
    rig="timestamps-moved"
  fi
  echo "${erle:-nan} ${delay:-nan} ${echo_lag:-nan} ${hold:-nan nan nan} ${kept:-nan} ${moved:-nan} $load_before ${pairing:-nan} ${since_capture:-nan} $way $rig" >>"$rows"
  printf 'run %d (%s): ERLE %s dB, delay estimate %s ms (echo in the captured streams %s ms), mic hold median/p99/max %s ms, mic capture to canceller median %s ms, near voice in double talk %s dB, echo path moved %s ms (%s), load before %s, pairing changes %s\n' \
    "$run" "$way" "${erle:-n/a}" "${delay:-n/a}" "${echo_lag:-n/a}" "$(echo "${hold:-n/a}" | tr ' ' /)" \
    "${since_capture:-n/a}" "${kept:-n/a}" "${moved:-n/a}" "$rig" "$load_before" "${pairing:-n/a}"
}
for run in $(seq "$runs"); do
  if ((run % 2)); then
    order=("${ways[@]}")
  else
    order=()
    for ((i = ${#ways[@]} - 1; i >= 0; i--)); do order+=("${ways[i]}"); done
  fi
  for way in "${order[@]}"; do
    capture "$run" "$way"
  done
done
echo "after the batch: $(uptime)"

summary() {  # COLUMN NAME WAY [all]: min/median/max over that way's steady runs (or all)
  awk -v c="$1" -v way="$3" -v all="${4:-}" \
    '$(NF - 1) == way && (all || $NF == "steady") && $c != "nan" { print $c }' "$rows" |
    sort -g |
    awk -v name="$2" '{ v[NR] = $1 } END {
      if (NR == 0) { printf "%s: no runs\n", name; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s: min %s, median %s, max %s (%d runs)\n", name, v[1], m, v[NR], NR }'
}
for way in "${ways[@]}"; do
  echo "== priority $way: over the runs whose echo path and capture timestamps stayed put ($(awk -v w="$way" '$(NF - 1) == w && $NF == "steady"' "$rows" | wc -l) of $(awk -v w="$way" '$(NF - 1) == w' "$rows" | wc -l))"
  summary 1 "ERLE dB" "$way"
  summary 2 "canceller delay estimate ms (rig: ${echo_ms} ms echo path)" "$way"
  summary 3 "echo delay in the captured streams ms" "$way"
  summary 4 "mic hold-back median ms" "$way"
  summary 5 "mic hold-back p99 ms" "$way"
  summary 6 "mic hold-back max ms" "$way"
  summary 7 "near-end voice in double talk dB" "$way"
  echo "== priority $way: over all runs"
  summary 1 "ERLE dB" "$way" all
  summary 4 "mic hold-back median ms" "$way" all
  summary 11 "mic capture to canceller median ms" "$way" all
  summary 5 "mic hold-back p99 ms" "$way" all
  summary 9 "load average before the capture" "$way" all
  summary 10 "canceller pairing changes after 2 s" "$way" all
done
