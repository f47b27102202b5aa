# Sourced: starts a private Xvfb unless a usable X display is set, and exports
# DISPLAY with a plain look (no desktop theme, scale 1). With ZELK_WINDOW_MANAGER
# set (a program, such as openbox), that window manager runs on it, decorating
# windows as a desktop does. `stop_xvfb` ends both.
xvfb_pid=""
wm_pid=""
stop_xvfb() {
  if [[ -n $wm_pid ]]; then
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
    wm_pid=""
  fi
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
if [[ -z ${DISPLAY:-} ]] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  # Xvfb picks a free display number itself and writes it to the pipe. A number
  # whose previous server is still going away (its lock file gone, its sockets
  # not yet) is taken but cannot be reached: then another server is started.
  for attempt in 1 2 3; do
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/zelk-xvfb.XXXXXX")
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb_pid=$!
    read -r -t 20 number <"$fifo" || { rm -f "$fifo"; echo "Xvfb did not start" >&2; exit 1; }
    rm -f "$fifo"
    export DISPLAY=":$number"
    for _ in $(seq 50); do
      xdotool getdisplaygeometry >/dev/null 2>&1 && break 2
      sleep 0.1
    done
    echo "xvfb-session: display :$number cannot be reached (attempt $attempt)" >&2
    stop_xvfb
    ((attempt < 3)) || exit 1
  done
  export QT_QPA_PLATFORMTHEME="" QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0
  if [[ -n ${ZELK_WINDOW_MANAGER:-} ]]; then
    "$ZELK_WINDOW_MANAGER" >/dev/null 2>&1 &
    wm_pid=$!
    # Managing once it holds the screen's selection of its own.
    for _ in $(seq 50); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.1
    done
  fi
fi
export QT_QPA_PLATFORM=xcb
