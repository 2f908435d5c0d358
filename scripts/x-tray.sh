# shellcheck shell=bash
# A private X server with a system tray, and the steps that drive the
# helper's tray icon in it as a user would. Sourced by the tray test and the
# demo (bash); needs Xvfb, trayer (an XEmbed tray host), xdotool, xwininfo,
# xprop and ImageMagick, and for the StatusNotifierItem screenshot
# dbus-daemon and lxqt-panel.
#
#   x_tray_start DIR          start Xvfb and trayer, export DISPLAY
#   x_tray_stop DIR           stop both
#   x_tray_stop_host DIR      stop trayer only (the X server stays)
#   x_tray_start_host DIR     start trayer (again) on the running X server
#   x_tray_icon PID           X_TRAY_ICON := the tray icon window of process PID
#   x_tray_open_menu ICON PID right-click the icon; X_TRAY_MENU := its menu
#   x_tray_wait_closed WINDOW wait until the window is no longer shown
#   x_tray_menu_shot PID PNG  open PID's tray menu, save a screenshot, close it
#   x_tray_sni_shot DIR HELPER PNG
#                             HELPER's icon in a StatusNotifierItem panel
#                             (lxqt-panel) on a private session bus: a
#                             screenshot of the panel's corner
#
# Every wait polls what the X server shows, with a generous deadline.

X_TRAY_DEADLINE_S="${X_TRAY_DEADLINE_S:-20}"

# x_tray_poll COMMAND...: runs COMMAND until it succeeds, or fails at the
# deadline, or at once when COMMAND returns 2 (it can no longer succeed).
x_tray_poll() {
  local until=$((SECONDS + X_TRAY_DEADLINE_S)) status
  while true; do
    status=0
    "$@" || status=$?
    [ "$status" = 1 ] && ((SECONDS < until)) || return "$status"
    sleep 0.05
  done
}

# The tray host has claimed the tray: its selection window carries the
# timestamp property GTK sets right before it takes the tray selection.
# Fails at once when the tray host has ended.
x_tray_host_ready() {
  local window
  kill -0 "$1" 2>/dev/null || return 2
  for window in $(xdotool search --pid "$1" 2>/dev/null); do
    xprop -id "$window" GDK_TIMESTAMP_PROP 2>/dev/null | grep -q '= ' && return 0
  done
  return 1
}

x_tray_start() {
  local dir="$1"
  mkdir -p "$dir"
  rm -f "$dir/display"
  # -displayfd picks a free display number and writes it once it accepts
  # clients. -noreset: by default the server resets whenever its last client
  # leaves, and a client that connects during the reset is refused (under
  # load trayer failed to open the display in 3 of 15 starts that way).
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  x_tray_poll test -s "$dir/display" || {
    echo "x-tray: Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
    return 1
  }
  DISPLAY=":$(head -n 1 "$dir/display")"
  export DISPLAY
  x_tray_poll xdpyinfo -queryExtensions >/dev/null 2>&1 || {
    echo "x-tray: Xvfb on $DISPLAY takes no clients: $(cat "$dir/xvfb.log")" >&2
    return 1
  }
  x_tray_start_host "$dir" || {
    echo "x-tray: Xvfb $(kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null && echo runs ||
      echo ended); its log: $(cat "$dir/xvfb.log")" >&2
    return 1
  }
}

x_tray_start_host() {
  local dir="$1"
  trayer --edge top --align left --widthtype request --height 32 >"$dir/trayer.log" 2>&1 &
  echo $! >"$dir/trayer.pid"
  x_tray_poll x_tray_host_ready "$(cat "$dir/trayer.pid")" || {
    echo "x-tray: the tray host did not start on $DISPLAY: $(cat "$dir/trayer.log")" >&2
    return 1
  }
}

# x_tray_stop_process DIR NAME: ends the process recorded in DIR/NAME.pid.
x_tray_stop_process() {
  local pid
  [ -f "$1/$2.pid" ] || return 0
  pid="$(cat "$1/$2.pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$1/$2.pid"
}

x_tray_stop_host() {
  x_tray_stop_process "$1" trayer
}

x_tray_stop() {
  x_tray_stop_process "$1" trayer
  x_tray_stop_process "$1" xvfb
}

# The window of PID that sits inside the tray host's panel.
x_tray_embedded_window() {
  local panel window
  kill -0 "$1" 2>/dev/null || return 2
  for panel in $(xdotool search --classname '^panel$' 2>/dev/null); do
    for window in $(xwininfo -tree -id "$panel" | awk '/^ +0x/ { print $1 }'); do
      if xprop -id "$window" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $1"; then
        echo "$window"
        return 0
      fi
    done
  done
  return 1
}

# Sets X_TRAY_ICON to the tray icon window of process PID once it is embedded.
x_tray_icon() {
  x_tray_poll x_tray_embedded_window "$1" >/dev/null && X_TRAY_ICON="$(x_tray_embedded_window "$1")"
}

# A shown window of PID other than its tray icon.
x_tray_popup_of() {
  local icon="$1" pid="$2" window
  for window in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    if [ "$((window))" -ne "$((icon))" ]; then
      printf '0x%x\n' "$window"
      return 0
    fi
  done
  return 1
}

# Right-clicks the icon and sets X_TRAY_MENU to the menu that opens. Two
# clicks in a row land on different spots of the icon: at the same spot
# within the double-click time the toolkit takes the second one as a double
# click, which opens no menu.
X_TRAY_CLICK_SPOT=0
x_tray_open_menu() {
  local icon="$1" pid="$2"
  local spots=("4 4" "16 22")
  X_TRAY_CLICK_SPOT=$((1 - X_TRAY_CLICK_SPOT))
  # shellcheck disable=SC2086  # the spot is two words
  xdotool mousemove --window "$icon" ${spots[$X_TRAY_CLICK_SPOT]} click 3
  x_tray_poll x_tray_popup_of "$icon" "$pid" >/dev/null &&
    X_TRAY_MENU="$(x_tray_popup_of "$icon" "$pid")"
}

x_tray_is_hidden() {
  [ -n "$1" ] || return 0  # with no id xwininfo would wait for a window to be picked
  ! xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

x_tray_wait_closed() {
  x_tray_poll x_tray_is_hidden "$1"
}

# x_tray_origin WINDOW: "X Y", its top-left corner on the screen.
x_tray_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    END { print x, y }'
}

# The screenshot shows the screen's corner from the tray to the menu's far
# corner: the icon with its open menu.
x_tray_menu_shot() {
  local pid="$1" png="$2" x y width height
  x_tray_icon "$pid" && x_tray_open_menu "$X_TRAY_ICON" "$pid" || return 1
  read -r x y <<<"$(x_tray_origin "$X_TRAY_MENU")"
  read -r width height <<<"$(xwininfo -id "$X_TRAY_MENU" |
    awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"
  import -window root -crop "$((x + width + 8))x$((y + height + 8))+0+0" +repage "$png"
  xdotool key Escape
  x_tray_wait_closed "$X_TRAY_MENU"
}

# Light pixels in the panel's corner: the icon (black with a light rim) is
# drawn on lxqt-panel's dark bar.
x_tray_corner_drawn() {
  import -window root -crop 160x32+0+0 +repage "$1" 2>/dev/null &&
    awk -v v="$(convert "$1" -colorspace Gray -format '%[fx:maxima]' info:)" 'BEGIN { exit !(v > 0.5) }'
}

# A private session bus for the StatusNotifierItem steps:
# X_TRAY_BUS_ADDRESS := its address.
x_tray_start_bus() {
  local dir="$1"
  mkdir -p "$dir"
  rm -f "$dir/bus-address"
  dbus-daemon --session --nofork --print-address=3 3>"$dir/bus-address" >/dev/null 2>&1 &
  echo $! >"$dir/bus.pid"
  x_tray_poll test -s "$dir/bus-address" || return 1
  X_TRAY_BUS_ADDRESS="$(head -n 1 "$dir/bus-address")"
}

# lxqt-panel with only its status notifier area (it runs its own watcher),
# at the top of the screen, on the bus of x_tray_start_bus.
x_tray_start_sni_panel() {
  local dir="$1"
  mkdir -p "$dir/config/lxqt"
  printf '%s\n' '[General]' '__userfile__=true' 'panels=panel1' '[panel1]' 'position=Top' \
    'plugins=statusnotifier' 'panelSize=32' 'iconSize=22' '[statusnotifier]' \
    'type=statusnotifier' >"$dir/config/lxqt/panel.conf"
  DBUS_SESSION_BUS_ADDRESS="$X_TRAY_BUS_ADDRESS" XDG_CONFIG_HOME="$dir/config" \
    lxqt-panel >"$dir/panel.log" 2>&1 &
  echo $! >"$dir/panel.pid"
}

x_tray_stop_sni() {
  x_tray_stop_process "$1" panel
  x_tray_stop_process "$1" bus
}

# The panel's watcher lists an item.
x_tray_sni_listed() {
  DBUS_SESSION_BUS_ADDRESS="$X_TRAY_BUS_ADDRESS" gdbus call --session \
    -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null | grep -q StatusNotifierItem
}

x_tray_sni_shot() {
  local dir="$1" helper="$2" png="$3" helper_pid status=0
  mkdir -p "$dir/runtime"
  chmod 700 "$dir/runtime"
  x_tray_start_bus "$dir" || return 1
  x_tray_start_sni_panel "$dir"
  DBUS_SESSION_BUS_ADDRESS="$X_TRAY_BUS_ADDRESS" QT_QPA_PLATFORM=xcb \
    XDG_RUNTIME_DIR="$dir/runtime" "$helper" 2>"$dir/helper.log" &
  helper_pid=$!
  x_tray_poll x_tray_corner_drawn "$png" || status=1
  kill "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  x_tray_stop_sni "$dir"
  return "$status"
}
