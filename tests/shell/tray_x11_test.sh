#!/usr/bin/env bash
# The helper's tray in a real X server, driven with the mouse as a user
# would: Xvfb with an XEmbed tray host (trayer), the real helper binary on
# Qt's xcb platform, the private PulseAudio server of the shell tests.
#
# Usage: tray_x11_test.sh HELPER MENU_REFERENCE SERVICE_DOMAIN OUT_DIR
#   MENU_REFERENCE draws the menu the helper should show (same toolkit, same
#   display) and says where its items lie; each open menu is captured from
#   the screen and must match it pixel for pixel, so every text and every
#   enabled (black) or disabled (grey) item is checked. The captures stay in
#   OUT_DIR.
set -euo pipefail
[ $# -eq 4 ] || {
  echo "usage: $0 HELPER MENU_REFERENCE SERVICE_DOMAIN OUT_DIR" >&2
  exit 2
}
helper="$1" reference="$2" domain="$3" out="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=scripts/x-tray.sh
. "$here/scripts/x-tray.sh"

[ -n "${VRN_PULSE_DIR:-}" ] || {
  echo "needs the test PulseAudio server (VRN_PULSE_DIR)" >&2
  exit 1
}
eval "$(bash "$here/scripts/pulse-server.sh" env "$VRN_PULSE_DIR")"

rm -rf "$out"
mkdir -p "$out"
work="$(mktemp -d /tmp/vrn-tray.XXXXXX)"  # short path: it holds the instance socket
helper_pid=""
cleanup() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  x_tray_stop_sni "$work/sni"
  x_tray_stop "$work/x"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP PIPE

fail() {
  echo "FAIL: $*" >&2
  echo "--- helper diagnostics:" >&2
  cat "$out/helper.log" >&2 || true
  exit 1
}

# The helper's own runtime folder (its single-instance socket) and no D-Bus
# session (but in the last step), so the icon is an XEmbed one.
mkdir -m 700 "$work/runtime"
run_helper=(env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
  "$helper")

x_tray_start "$work/x"
echo "display $DISPLAY with trayer"

# --- The menus the helper should show, drawn by the reference.
draw_reference() {  # NAME STATUS PAUSE_TEXT
  QT_QPA_PLATFORM=xcb "$reference" "$out/expected-$1.png" "off:$2" - "on:$3" \
    "on:Open dashboard" "on:Open System Settings" - "on:Quit" >"$out/expected-$1.items"
}
draw_reference idle "Idle" "Pause"
draw_reference connecting "Connecting…" "Pause"
draw_reference paused "Connecting…" "Resume"
# The texts are really drawn: two menus that differ in one word differ.
if compare -metric AE "$out/expected-connecting.png" "$out/expected-paused.png" null: 2>/dev/null; then
  fail "the reference draws no text (fonts missing?)"
fi

# --- Steps on the helper's tray.
same_as() {  # CAPTURE EXPECTED
  [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]
}
capture_matches() {  # NAME STEP
  import -window "$X_TRAY_MENU" "$out/shown-$2.png" 2>/dev/null &&
    same_as "$out/shown-$2.png" "$out/expected-$1.png"
}

# expect_menu NAME STEP: right-click the icon; the menu that opens matches
# the reference NAME (a status text the helper is still applying may take a
# moment: the capture is repeated until the deadline). The menu stays open.
expect_menu() {
  x_tray_open_menu "$X_TRAY_ICON" "$helper_pid" || fail "$2: no menu opened on a right click"
  if ! x_tray_poll capture_matches "$1" "$2"; then
    compare "$out/shown-$2.png" "$out/expected-$1.png" "$out/diff-$2.png" 2>/dev/null || true
    fail "$2: the menu differs from expected-$1.png: see $out/shown-$2.png, $out/diff-$2.png"
  fi
  echo "ok  $2: menu as expected-$1.png (${SECONDS} s)"
}

# choose TEXT NAME: click the item with that text in the open menu, which
# matches the reference NAME; the menu closes.
choose() {
  local origin geometry x y
  origin="$(x_tray_origin "$X_TRAY_MENU")"
  geometry="$(awk -v t="$1" '{ text = $5; for (i = 6; i <= NF; ++i) text = text " " $i }
    text == t { print int($1 + $3 / 2), int($2 + $4 / 2) }' "$out/expected-$2.items")"
  [ -n "$geometry" ] || fail "no item $1 in expected-$2.items"
  read -r x y <<<"$geometry"
  xdotool mousemove "$((${origin% *} + x))" "$((${origin#* } + y))" click 1
  x_tray_wait_closed "$X_TRAY_MENU" || fail "the menu stayed open after choosing $1"
}

# 1. Started without a link: the icon is embedded in the tray and drawn.
"${run_helper[@]}" 2>"$out/helper.log" &
helper_pid=$!
x_tray_icon "$helper_pid" || fail "the tray icon was not embedded in the tray host"
echo "ok  icon window $X_TRAY_ICON is embedded in trayer's panel"
import -window "$X_TRAY_ICON" "$out/icon.png"
# The template icon is black on the tray's light background.
darkest="$(convert "$out/icon.png" -colorspace Gray -format '%[fx:minima]' info:)"
awk -v d="$darkest" 'BEGIN { exit !(d < 0.2) }' || fail "the tray icon is not drawn (darkest $darkest)"
echo "ok  icon drawn (darkest pixel $darkest)"

# 2. The idle menu; Pause without a session changes nothing.
expect_menu idle idle
choose Pause idle
expect_menu idle idle-after-pause
xdotool key Escape
x_tray_wait_closed "$X_TRAY_MENU" || fail "Escape did not close the menu"

# 3. A pairing link from a second start, as the desktop hands it over. The
# checks from here on must end before the session gives up on the
# unreachable service (about 20 s).
link="vrn://pair?session=tray-test&token=tray-token&host=$domain"
"${run_helper[@]}" "$link" 2>>"$out/helper.log" || fail "the second start did not hand over its link"
expect_menu connecting connecting

# 4. Pause and Resume switch the item's text.
choose Pause connecting
expect_menu paused paused
choose Resume paused
expect_menu connecting resumed

# 5. Quit ends the helper with status 0.
choose Quit connecting
status=0
wait "$helper_pid" || status=$?
helper_pid=""
[ "$status" = 0 ] || fail "Quit ended the helper with status $status"
grep -qx "session tray-test stopped" "$out/helper.log" || fail "the session was not stopped"
if grep -q "gave up" "$out/helper.log"; then
  fail "the session gave up before the checks ended (they took over 20 s)"
fi
if grep -q "no system tray" "$out/helper.log"; then
  fail "the helper found no tray"
fi
echo "ok  Quit: status 0 after 'session tray-test stopped'"

# 6. A tray that comes after the helper (a panel that starts late or
# restarts): the helper, started while there is none, says so after its
# grace period, then moves into the tray once it appears.
x_tray_stop_host "$work/x"
: >"$out/helper-late.log"  # before the helper: the check below reads it at once
"${run_helper[@]}" 2>>"$out/helper-late.log" &
helper_pid=$!
no_tray_said() {
  kill -0 "$helper_pid" 2>/dev/null || return 2
  grep -qx "no system tray available: running without a tray icon" "$out/helper-late.log"
}
x_tray_poll no_tray_said || fail "the helper did not say it found no tray"
x_tray_start_host "$work/x" || fail "trayer did not start again"
x_tray_icon "$helper_pid" || fail "the icon was not embedded in the tray that came later"
echo "ok  a tray that came later holds the icon (${SECONDS} s)"
kill "$helper_pid" 2>/dev/null || true
wait "$helper_pid" 2>/dev/null || true
helper_pid=""

# 7. On X11 with a session bus but no status notifier host, the icon is an
# XEmbed one; when a panel with a host starts (lxqt-panel, its own watcher
# included), the icon moves there and leaves the XEmbed tray: never two.
x_tray_start_bus "$work/sni" || fail "no private session bus"
DBUS_SESSION_BUS_ADDRESS="$X_TRAY_BUS_ADDRESS" XDG_RUNTIME_DIR="$work/runtime" \
  QT_QPA_PLATFORM=xcb "$helper" 2>"$out/helper-sni.log" &
helper_pid=$!
x_tray_icon "$helper_pid" || fail "no XEmbed icon while the bus has no status notifier host"
x_tray_start_sni_panel "$work/sni"
moved_to_panel() {
  x_tray_sni_listed && ! x_tray_embedded_window "$helper_pid" >/dev/null
}
x_tray_poll moved_to_panel || fail "the icon did not move from the XEmbed tray to the panel"
echo "ok  a status notifier panel that came later holds the icon, the XEmbed tray none (${SECONDS} s)"
echo "menu captures: $out"
