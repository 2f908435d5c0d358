#!/usr/bin/env bash
# A private, headless PulseAudio server for tests, CI and the demo.
#
#   eval "$(scripts/pulse-server.sh start DIR)"   start it, export its settings
#   scripts/pulse-server.sh env DIR                print the export lines again
#   scripts/pulse-server.sh stop DIR               stop it
#
# VRN_AUDIO_SERVER=pipewire starts PipeWire with its pulse server (and the
# private D-Bus session its session manager needs) instead of PulseAudio.
#
# Everything the server and its clients use lives under DIR (runtime folder,
# socket, state, cookie, client config, log), so a user's own audio server is
# never touched. Devices:
#   vrn_speakers  null sink, the default sink (what the computer "plays")
#   vrn_mic_feed  null sink; what is played into it is the microphone signal
#   vrn_mic       its monitor remapped as a source, the default source (on
#                 PipeWire a virtual source linked to that monitor)
# Both sinks use norewinds=1: with rewinds the monitor starts late and drops
# the start of new streams.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
command="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
runtime="$dir/runtime"
pulse_runtime="$runtime/pulse"
socket="$pulse_runtime/native"
pid_file="$pulse_runtime/pid"

print_env() {
  printf 'export XDG_RUNTIME_DIR=%q\n' "$runtime"
  printf 'export PULSE_RUNTIME_PATH=%q\n' "$pulse_runtime"
  printf 'export PULSE_STATE_PATH=%q\n' "$dir/state"
  printf 'export PULSE_SERVER=%q\n' "unix:$socket"
  printf 'export PULSE_CLIENTCONFIG=%q\n' "$dir/client.conf"
  printf 'export PULSE_COOKIE=%q\n' "$dir/cookie"
  if [ -f "$dir/pipewire.pids" ]; then
    printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "unix:path=$runtime/bus"
  fi
}

# The server's pid when the pid file names a live pulseaudio of this folder.
server_pid() {
  [ -f "$pid_file" ] || return 1
  local pid
  pid="$(tr -dc '0-9' <"$pid_file")"
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  grep -q pulseaudio "/proc/$pid/comm" 2>/dev/null || return 1
  echo "$pid"
}

start() {
  if server_pid >/dev/null; then
    echo "pulse-server: already running in $dir" >&2
    print_env
    return 0
  fi
  if [ ${#socket} -gt 100 ]; then
    echo "pulse-server: $socket is too long for a unix socket path" >&2
    exit 1
  fi
  mkdir -p "$pulse_runtime" "$dir/state" "$dir/config"
  chmod 700 "$dir" "$runtime" "$pulse_runtime" "$dir/state" "$dir/config"
  rm -f "$socket" "$pid_file"
  printf 'autospawn = no\n' >"$dir/client.conf"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-cookie=$dir/cookie
load-module module-null-sink sink_name=vrn_speakers rate=48000 channels=2 norewinds=1
load-module module-null-sink sink_name=vrn_mic_feed rate=48000 channels=1 norewinds=1
load-module module-remap-source source_name=vrn_mic master=vrn_mic_feed.monitor channels=1 channel_map=mono
set-default-sink vrn_speakers
set-default-source vrn_mic
PA
  eval "$(print_env)"
  export XDG_CONFIG_HOME="$dir/config"
  pulseaudio -n -F "$dir/server.pa" --daemonize=yes --fail=yes --use-pid-file=yes \
    --exit-idle-time=-1 --realtime=no --high-priority=no \
    --log-target="newfile:$dir/server.log" 2>"$dir/server.stderr"
  for _ in $(seq 100); do
    if pactl info >/dev/null 2>&1; then
      print_env
      return 0
    fi
    sleep 0.1
  done
  echo "pulse-server: not ready after 10 s; see $dir/server.log and server.stderr" >&2
  exit 1
}

# PipeWire with its pulse server; the devices are made through the pulse
# protocol, as on PulseAudio.
start_pipewire() {
  if [ -f "$dir/pipewire.pids" ]; then
    echo "pulse-server: already running in $dir" >&2
    print_env
    return 0
  fi
  mkdir -p "$pulse_runtime" "$dir/state" "$dir/config"
  chmod 700 "$dir" "$runtime" "$pulse_runtime" "$dir/state" "$dir/config"
  rm -f "$socket"
  printf 'autospawn = no\n' >"$dir/client.conf"
  export XDG_RUNTIME_DIR="$runtime" XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config"
  export PULSE_RUNTIME_PATH="$pulse_runtime" PULSE_SERVER="unix:$socket"
  export PULSE_CLIENTCONFIG="$dir/client.conf" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid >"$dir/pipewire.pids"
  # Each process is started once the one it connects to answers: the session
  # manager quits at once when PipeWire is not up yet, and without it nothing
  # ever moves the default devices.
  run_server_process pipewire
  wait_until timeout 5 pw-cli info 0 || not_ready
  run_server_process wireplumber
  wait_until has_default_metadata || not_ready
  run_server_process pipewire-pulse
  wait_until timeout 5 pactl info || not_ready
  pactl load-module module-null-sink sink_name=vrn_speakers rate=48000 channels=2 norewinds=1 >/dev/null
  pactl load-module module-null-sink sink_name=vrn_mic_feed rate=48000 channels=1 norewinds=1 >/dev/null
  # The microphone: a virtual source whose input is linked to the feed's
  # monitor. PipeWire's remap source (a loopback inside its pulse server)
  # drops 1 to 3 quanta (5 to 16 ms) now and then on a loaded machine, for
  # every client of the source and without a word to any of them; no real
  # microphone does that, and the feed's monitor itself never did.
  pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=vrn_mic \
    rate=48000 channels=1 channel_map=mono >/dev/null
  for _ in $(seq 50); do
    pw-link vrn_mic_feed:monitor_MONO vrn_mic:input_MONO >/dev/null 2>&1 && break
    sleep 0.1
  done
  # The session manager's own choice is checked, not the pulse server's
  # answer, which falls back to some device when no manager runs.
  for _ in $(seq 50); do
    pactl set-default-sink vrn_speakers 2>/dev/null && pactl set-default-source vrn_mic 2>/dev/null &&
      chosen_default audio.sink vrn_speakers && chosen_default audio.source vrn_mic && break
    sleep 0.1
  done
  if ! chosen_default audio.sink vrn_speakers || ! chosen_default audio.source vrn_mic ||
    [[ "$(pw-link --links 2>/dev/null)" != *'|-> vrn_mic:input_MONO'* ]]; then
    not_ready
  fi
  print_env
}

# Starts one process of the server in the background, logging to <name>.log,
# and records its pid for the stop.
run_server_process() {
  "$1" >"$dir/$1.log" 2>&1 &
  echo "$!" >>"$dir/pipewire.pids"
}

# Runs a command until it succeeds, for up to 10 s.
wait_until() {
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

has_default_metadata() {
  timeout 5 pw-metadata -n default 0 2>/dev/null | grep -q 'Found "default" metadata'
}

# Whether the session manager's default for `kind` (audio.sink, audio.source)
# is the device `name`.
chosen_default() {
  timeout 5 pw-metadata -n default 0 "default.$1" 2>/dev/null | grep -q "\"name\":\"$2\""
}

not_ready() {
  echo "pulse-server: PipeWire not ready" >&2
  print_logs
  stop_pipewire || true
  exit 1
}

# The name of process `pid`, or nothing when it is gone or a zombie.
live_name() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  [ "${stat:0:1}" = Z ] || cat "/proc/$1/comm" 2>/dev/null
}

print_logs() {
  local log
  for log in "$dir"/pipewire.log "$dir"/wireplumber.log "$dir"/pipewire-pulse.log; do
    if [ -s "$log" ]; then
      tail -n 20 "$log" | sed "s|^|pulse-server: ${log##*/}: |" >&2
    fi
  done
}

# Stops the processes of the server; fails, with their logs, when one of them
# had already died (a session manager that dies takes the default-device
# changes with it, and the tests would only see events that never come).
stop_pipewire() {
  local pid died=0 stopping=()
  for pid in $(tac "$dir/pipewire.pids"); do
    case "$(live_name "$pid")" in
      pipewire* | wireplumber | dbus-daemon)
        kill -TERM "$pid" 2>/dev/null || true
        stopping+=("$pid")
        ;;
      *)
        echo "pulse-server: process $pid of the server had died before the stop" >&2
        died=1
        ;;
    esac
  done
  # Gone before returning, so that a start in the same folder finds its
  # sockets free.
  for pid in "${stopping[@]}"; do
    for _ in $(seq 50); do
      [ -n "$(live_name "$pid")" ] || break
      sleep 0.1
    done
    [ -z "$(live_name "$pid")" ] || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pipewire.pids"
  if ((died)); then
    print_logs
    return 1
  fi
}

stop() {
  if [ -f "$dir/pipewire.pids" ]; then
    stop_pipewire
    return
  fi
  local pid
  pid="$(server_pid)" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    [ -d "/proc/$pid" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "$command" in
  start)
    if [ "${VRN_AUDIO_SERVER:-pulseaudio}" = pipewire ]; then start_pipewire; else start; fi
    ;;
  stop) stop ;;
  env) print_env ;;
  *) usage ;;
esac
