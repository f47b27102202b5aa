#!/usr/bin/env bash
# A test program that drives the running application end to end: a private home, session
# bus with the keyring that scripts/run-app's session has, and Xvfb, the application's desktop entry handling the scheme's links; the test
# program starts the fake service and whatever else it needs and drives the rest. The
# user has been through the first-run screens; with --new-user the application starts
# for the first time, only the screens that would cover its window answered.
#   app-end-to-end.sh [--new-user] PROGRAM TEST-PROGRAM SCREENSHOT-FOLDER
set -euo pipefail
new_user=""
if [[ ${1:-} == --new-user ]]; then
  new_user=--new-user
  shift
fi
program=$(realpath "$1")
tests=$(realpath "$2")
shots=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${ZELK_IN_DBUS_SESSION:-} ]]; then
  . "$here/private-home.sh"
  if [[ -n $new_user ]]; then
    mkdir -p "$XDG_CONFIG_HOME/com.zelkvpn.osx"
    printf '{"didShowMFAOnboarding": true, "appDataCollectionAccepted": true}\n' \
      >"$XDG_CONFIG_HOME/com.zelkvpn.osx/defaults.json"
  else
    first_run_done
  fi
  installed_at "$program"
  ZELK_IN_DBUS_SESSION=1 dbus-run-session -- "$0" $new_user "$@"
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
