#!/usr/bin/env bash
# Runs a ui test program that needs the tray (the tray's, the quit question's) on
# a private Xvfb and a private session bus on which the fake StatusNotifierWatcher
# serves, in a home of its own, and leaves its screenshots in OUTPUT-DIRECTORY.
#   tray-ui.sh FAKES TESTS OUTPUT-DIRECTORY
set -euo pipefail
if [[ ${1:-} == --inside ]]; then
  fakes=$2 tests=$3 output=$4
  # The fakes put their system-bus stand-ins on the session bus as well: only
  # the watcher is used here, and no system bus is needed.
  DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen "$fakes" &
  fakesPid=$!
  trap 'kill "$fakesPid" 2>/dev/null || true' EXIT
  ZELK_SCREENSHOT_DIR=$output "$tests"
  exit 0
fi
fakes=$1
tests=$2
output=$3
mkdir -p "$output"
source "$(dirname "$0")/private-home.sh"
export QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1 QT_QPA_PLATFORMTHEME=
# libdbus keeps a buffer of its own for the process's life: not ours to free.
printf 'leak:libdbus-1.so\n' >"$home/lsan.supp"
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$home/lsan.supp
timeout 110 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
  dbus-run-session -- "$0" --inside "$fakes" "$tests" "$output"
