#!/usr/bin/env bash
# A private, headless PulseAudio server for tests, CI and the demo.
#
#   eval "$(scripts/pulse-server.sh start DIR)"   start it, export its settings
#   scripts/pulse-server.sh env DIR                print the export lines again
#   scripts/pulse-server.sh stop DIR               stop it
#
# Everything the server and its clients use lives under DIR (runtime folder,
# socket, state, cookie, client config, log), so a user's own audio server is
# never touched. Devices:
#   vrn_speakers  null sink, the default sink (what the computer "plays")
#   vrn_mic_feed  null sink; what is played into it is the microphone signal
#   vrn_mic       its monitor remapped as a source, the default source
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
load-module module-remap-source source_name=vrn_mic master=vrn_mic_feed.monitor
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

stop() {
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
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *) usage ;;
esac
