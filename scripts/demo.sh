#!/usr/bin/env bash
# The helper's main job, end to end on this machine, with real audio:
#   - builds the helper for a loopback service (ws://localhost:<port>),
#   - starts a private PulseAudio server (never the user's own), the
#     development receiver in place of the service, and the helper with a
#     pairing link,
#   - plays a meeting: far-end speech into the speakers, which the microphone
#     hears again through a 40 ms echo path about 10 dB down, and near-end
#     speech into the microphone, alone and once over the far end,
#   - quits the helper and reports what the service received: seconds per
#     channel against connected time, the echo reduction of `You` in the
#     echo-only stretches, how much near-end voice survived, the statistics
#     messages, gap fills and reconnects, and a plot (demo.png); the helper
#     runs in a private X server with a tray, and a screenshot of its open
#     tray menu while it streams is saved beside the plot (tray-menu.png).
#
# Settings (environment):
#   VRN_DEMO_SECONDS      length of the meeting, default 30
#   VRN_DEMO_PORT         loopback port of the receiver, default 8765
#   VRN_DEMO_OUT          folder for recordings, report and plot, default build/demo-run
#   VRN_DEMO_BUILD        build folder, default build/demo
#   VRN_DEMO_MIN_ERLE     when set: check the figures (both channels received,
#                         durations within 10 % of connected time, no gap fills,
#                         ERLE at least this many dB) and exit 1 when one is off
#   VRN_DEMO_CLOSE_AFTER  when set: the receiver ends the first connection after
#                         this many seconds (code 1000), to show a reconnect;
#                         the analysis then covers the audio as received
#   VRN_DEMO_ECHO_MS      delay of the echo path in ms, default 40 (a Bluetooth
#                         speaker adds 150 to 300)
#   VRN_DEMO_CAPTURE_ONLY when 1: no receiver and no helper; aec-timing captures
#                         through the helper's capture paths and canceller and
#                         also reports how the reference reached the canceller
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds="${VRN_DEMO_SECONDS:-30}"
port="${VRN_DEMO_PORT:-8765}"
out="${VRN_DEMO_OUT:-$here/build/demo-run}"
build="${VRN_DEMO_BUILD:-$here/build/demo}"
min_erle="${VRN_DEMO_MIN_ERLE:-}"
close_after="${VRN_DEMO_CLOSE_AFTER:-}"
capture_only="${VRN_DEMO_CAPTURE_ONLY:-}"
echo_ms="${VRN_DEMO_ECHO_MS:-40}"

bash scripts/setup.sh
. scripts/x-tray.sh
cmake --preset release -B "$build" -DVRN_SERVICE_DOMAIN="localhost:$port" \
  -DVRN_BUILD_TESTS=OFF -DVRN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target vrn-helper receiver demo-report aec-timing -j "${VRN_JOBS:-$(nproc)}"

rm -rf "$out"
mkdir -p "$out"
work="$(mktemp -d /tmp/vrn-demo.XXXXXX)"  # short path: it holds the audio server's socket
pids=()  # processes started here and not yet stopped
stop_process() {  # PID SIGNAL: signal it, wait for it, forget it
  local pid="$1" kept=() p
  kill "-$2" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  pids=("${kept[@]}")
}
cleanup() {
  while ((${#pids[@]})); do
    stop_process "${pids[0]}" TERM
  done
  bash "$here/scripts/pulse-server.sh" stop "$work/pulse" || true
  x_tray_stop "$work/x"
  rm -rf "$work"
}
trap cleanup EXIT

# --- The meeting's two tracks, 16 kHz mono. Segment times are for a 30 s
# meeting and scale with VRN_DEMO_SECONDS; both tracks start with a silent
# lead-in in which the echo path is set up.
lead_in=2
far_text="Good morning everyone, thanks for joining the weekly planning call. \
Let us start with the release schedule. The build for the new version is ready \
for testing, and the team has fixed most of the open issues from last week. \
We still need to review the installer, the documentation and the translations. \
Marketing would like a short summary of the changes by Thursday. \
Next, the budget for the second quarter. We expect the hosting costs to grow \
slightly because of the new customers in Europe. Please send me your estimates \
before the end of the month so that I can prepare the report for the board."
near_text="Sorry, can I add something here? The translations are already done, \
we only need to check the German version. Also, I can write the summary for \
marketing if that helps. I think the estimates will be ready on Monday, and \
I will share the spreadsheet with everyone after the call. One more question \
about the installer: do we still support the older systems?"
espeak-ng -v en-us -s 165 -w "$work/far_speech.wav" "$far_text"
espeak-ng -v en-gb -p 70 -s 155 -w "$work/near_speech.wav" "$near_text"

scale() { awk -v t="$1" -v s="$seconds" 'BEGIN { printf "%.3f", t * s / 30 }'; }

# build_track NAME SPEECH "start end" ...: the speech cut into consecutive
# pieces placed at the given times, silence elsewhere, VRN_DEMO_SECONDS long.
build_track() {
  local name="$1" speech="$2"
  shift 2
  local parts=() cursor=0 taken=0 n=0 segment start end gap length
  for segment in "$@"; do
    read -r start end <<<"$segment"
    start="$(scale "$start")"
    end="$(scale "$end")"
    gap="$(awk -v a="$cursor" -v b="$start" 'BEGIN { printf "%.3f", b - a }')"
    length="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
    n=$((n + 1))
    sox -n -r 16000 -c 1 -b 16 "$work/$name-gap$n.wav" trim 0 "$gap"
    sox "$speech" -r 16000 -c 1 -b 16 "$work/$name-part$n.wav" \
      trim "$taken" "$length" gain -n -6 fade 0.02 -0 0.02
    parts+=("$work/$name-gap$n.wav" "$work/$name-part$n.wav")
    cursor="$end"
    taken="$(awk -v a="$taken" -v b="$length" 'BEGIN { printf "%.3f", a + b }')"
  done
  sox "${parts[@]}" "$work/$name-joined.wav"
  sox -V1 "$work/$name-joined.wav" "$out/$name.wav" pad 0 "$seconds" trim 0 "$seconds" \
    pad "$lead_in" 0
}
build_track far "$work/far_speech.wav" "1 8" "12 19" "23 29"
build_track near "$work/near_speech.wav" "8.8 11.4" "15 18" "19.6 22.4"
# What the microphone hears: the near end, and the speakers' sound again 40 ms
# (VRN_DEMO_ECHO_MS) later and 10 dB down, as in a room. Mixed here rather than by a loopback in
# the audio server: a loopback's delay moves whenever the server falls behind
# (PipeWire's by whole 5.3 ms quanta, even on an idle machine), and a moving
# echo path measures the rig, not the canceller. Both tracks play at the
# server's one pace, so the echo keeps its place for the whole meeting.
sox -V1 "$out/far.wav" "$work/far_echo.wav" delay "$(awk -v ms="$echo_ms" 'BEGIN { printf "%.3f", ms / 1000 }')" \
  trim 0 "$((seconds + lead_in))"
sox -V1 -m -v 1 "$out/near.wav" -v 0.3162 "$work/far_echo.wav" "$work/mic_feed.wav"

# --- Private audio server, then what listens to it: the receiver in place
# of the service and the helper paired with it, or aec-timing alone.
eval "$(bash scripts/pulse-server.sh start "$work/pulse")"
# Both tracks must keep their pace: the audio server at real-time priority
# does not fall behind under CPU load. The report checks that the echo path
# stayed put and fails the run when it moved.
# PipeWire's processes follow its bus daemon in its pid list.
if [ -f "$work/pulse/pipewire.pids" ]; then
  server_pids="$(tail -n +2 "$work/pulse/pipewire.pids")"
else
  server_pids="$(tr -dc '0-9' <"$PULSE_RUNTIME_PATH/pid" 2>/dev/null || true)"
fi
for server_pid in ${server_pids:-none}; do
  if ! chrt --fifo --all-tasks --pid 20 "$server_pid" 2>/dev/null; then
    echo "demo: could not give the audio server real-time priority; the echo path may move" >&2
  fi
done

start_receiver_and_helper() {
  local token
  token="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  local receiver_args=(--session demo --token "$token" --out "$out" --port "$port")
  if [ -n "$close_after" ]; then
    receiver_args+=(--close-after "$close_after" --close-code 1000 --close-times 1)
  fi
  "$build/tools/receiver" "${receiver_args[@]}" >"$out/receiver.out" 2>"$out/receiver.log" &
  receiver_pid=$!
  pids+=("$receiver_pid")
  wait_for_line '^listening' "$out/receiver.out" || {
    echo "demo: the receiver did not start: $(cat "$out/receiver.log")" >&2
    exit 1
  }
  x_tray_start "$work/x"  # the helper's tray, for the menu screenshot
  env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb "$build/vrn-helper" \
    "vrn://pair?session=demo&token=$token&host=localhost:$port" 2>"$out/helper.log" &
  capturer_pid=$!
  pids+=("$capturer_pid")
  wait_for_line 'connection 1 opened' "$out/receiver.log" || {
    echo "demo: the helper did not connect; its log:" >&2
    cat "$out/helper.log" >&2
    exit 1
  }
}

start_aec_timing() {
  "$build/tools/aec-timing" --seconds "$((seconds + lead_in + 3))" --out "$out" \
    >"$out/aec-timing.out" 2>"$out/aec-timing.log" &
  capturer_pid=$!
  pids+=("$capturer_pid")
  wait_for_line '^capturing' "$out/aec-timing.out" || {
    echo "demo: aec-timing did not start: $(cat "$out/aec-timing.log")" >&2
    exit 1
  }
}

wait_for_line() {  # PATTERN FILE: up to 10 s
  for _ in $(seq 100); do
    grep -q "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

receiver_pid=""
if [ "$capture_only" = 1 ]; then
  start_aec_timing
else
  start_receiver_and_helper
fi

# --- The meeting. The raw microphone is recorded too: it is the echo that
# would have reached the service without cancellation; and the speakers, to
# check that the echo path kept its delay.
parecord --device=vrn_mic --rate=16000 --channels=1 --format=s16le --file-format=wav \
  "$out/raw_mic.wav" &
recorder_pid=$!
parecord --device=vrn_speakers.monitor --rate=16000 --channels=1 --format=s16le \
  --file-format=wav "$out/raw_speakers.wav" &
speakers_recorder_pid=$!
pids+=("$recorder_pid" "$speakers_recorder_pid")
sleep 0.5
echo "demo: playing a ${seconds} s meeting"
paplay --device=vrn_speakers "$out/far.wav" &
far_pid=$!
paplay --device=vrn_mic_feed "$work/mic_feed.wav" &
near_pid=$!
pids+=("$far_pid" "$near_pid")
wait "$far_pid" "$near_pid"
pids=("$capturer_pid" "$recorder_pid" "$speakers_recorder_pid" $receiver_pid)
sleep 1

if [ "$capture_only" = 1 ]; then
  wait "$capturer_pid"  # stops by itself after the meeting
  pids=("$recorder_pid" "$speakers_recorder_pid")
else
  if x_tray_menu_shot "$capturer_pid" "$out/tray-menu.png"; then
    echo "tray menu: $out/tray-menu.png"
  else
    echo "demo: could not capture the tray menu" >&2
  fi
  stop_process "$capturer_pid" TERM
fi
stop_process "$recorder_pid" INT  # parecord finishes its file on SIGINT
stop_process "$speakers_recorder_pid" INT
if [ -n "$receiver_pid" ]; then
  stop_process "$receiver_pid" TERM
fi

# --- Report and plot.
report_args=(--dir "$out")
if [ -n "$min_erle" ]; then
  report_args+=(--check --min-erle "$min_erle" --tolerance 0.1)
fi
status=0
"$build/tools/demo-report" "${report_args[@]}" | tee "$out/report.txt" ||
  status=$?
if [ -f "$out/plot.gp" ]; then
  (cd "$out" && gnuplot plot.gp) && echo "plot: $out/demo.png"
fi
if [ "$capture_only" = 1 ]; then
  cat "$out/aec-timing.out"
else
  echo "helper diagnostics: $(grep -c . "$out/helper.log" || true) line(s) in $out/helper.log"
fi
exit "$status"
