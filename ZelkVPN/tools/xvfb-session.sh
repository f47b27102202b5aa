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
  [[ -z $xvfb_log ]] || rm -f "$xvfb_log"
  xvfb_log=""
}
# The server's own messages, kept for `xvfb_report`.
xvfb_log=""
start_xvfb() {
  xvfb_log=$(mktemp "${TMPDIR:-/tmp}/zelk-xvfb-log.XXXXXX")
  # Xvfb picks a free display number itself and writes it to the pipe. It never
  # resets: a server that resets when its last client leaves drops or stalls the
  # connections made meanwhile, such as the program's own while the window
  # polls come and go.
  local fifo_dir fifo number
  fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-xvfb.XXXXXX")
  fifo=$fifo_dir/display
  mkfifo "$fifo"
  Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >>"$xvfb_log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 number <"$fifo" || { rm -rf "$fifo_dir"; echo "Xvfb did not start" >&2; xvfb_report; exit 1; }
  rm -rf "$fifo_dir"
  export DISPLAY=":$number"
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
}
# Whether the private server still runs and answers, and what it printed.
xvfb_report() {
  [[ -n $xvfb_log ]] || return 0
  local state="not running"
  [[ -n $xvfb_pid ]] && kill -0 "$xvfb_pid" 2>/dev/null && state="running"
  xdotool getdisplaygeometry >/dev/null 2>&1 && state+=", answering" || state+=", not answering"
  echo "xvfb-session: the server of ${DISPLAY:-no display} is $state; its messages:" >&2
  tail -n 20 "$xvfb_log" >&2
}
if [[ -z ${DISPLAY:-} ]] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  start_xvfb
fi
export QT_QPA_PLATFORM=xcb
