# Sourced: starts a private Xvfb unless a usable X display is set, and exports
# DISPLAY with a plain look (no desktop theme, scale 1). `stop_xvfb` ends it.
xvfb_pid=""
stop_xvfb() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
if [[ -z ${DISPLAY:-} ]] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  # Xvfb picks a free display number itself and writes it to the pipe.
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/zelk-xvfb.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 20 number <"$fifo" || { rm -f "$fifo"; echo "Xvfb did not start" >&2; exit 1; }
  rm -f "$fifo"
  export DISPLAY=":$number"
  export QT_QPA_PLATFORMTHEME="" QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0
fi
export QT_QPA_PLATFORM=xcb
