#!/usr/bin/env bash
# Runs the UI kit's gallery on a private Xvfb (scale 1, no theme) and leaves its
# screenshots and contact sheet in OUTPUT-DIRECTORY. With ZELK_WINDOW_MANAGER set (a
# program, such as openbox), that window manager decorates the gallery's windows.
#   screenshot-uikit-gallery.sh GALLERY OUTPUT-DIRECTORY
set -euo pipefail
gallery=$1
output=$2
home=$(mktemp -d "${TMPDIR:-/tmp}/zelkvpn-gallery.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1 QT_QPA_PLATFORMTHEME=
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
# Qt's platform plugin looks for a session bus through libdbus, which keeps a
# buffer of its own for the process's life: not ours to free.
printf 'leak:libdbus-1.so\n' >"$home/lsan.supp"
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$home/lsan.supp
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
# -a picks a free display; the gallery's own checks decide the status. Not exec'd:
# the home is removed on the way out.
status=0
if [[ -n ${ZELK_WINDOW_MANAGER:-} ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  (
    . "$here/../tools/xvfb-session.sh"
    trap stop_xvfb EXIT
    timeout 90 "$gallery" "$output"
  ) || status=$?
else
  timeout 90 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$gallery" "$output" || status=$?
fi
exit "$status"
