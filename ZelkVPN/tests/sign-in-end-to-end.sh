#!/usr/bin/env bash
# The browser sign-in of the running application, end to end: a private home, session
# bus with the keyring that scripts/run-app's session has, and Xvfb, the application's
# desktop entry handling the scheme's links; the test program starts the fake service,
# the broker and the test browser and drives the rest.
#   sign-in-end-to-end.sh PROGRAM TEST-PROGRAM SCREENSHOT-FOLDER
set -euo pipefail
program=$(realpath "$1")
tests=$(realpath "$2")
shots=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${ZELK_IN_DBUS_SESSION:-} ]]; then
  . "$here/private-home.sh"
  first_run_done
  installed_at "$program"
  ZELK_IN_DBUS_SESSION=1 dbus-run-session -- "$0" "$@"
  exit
fi
. "$here/../tools/xvfb-session.sh"
. "$here/../tools/session-keyring.sh"
trap 'stop_session_keyring; stop_xvfb' EXIT
start_session_keyring
mkdir -p "$shots"

. "$here/app-on-display.sh"
register_desktop_entry

ZELK_E2E_PROGRAM=$program ZELK_E2E_SHOTS=$shots "$tests"
