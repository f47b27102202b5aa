#!/usr/bin/env bash
# The installed application's one preferences window, reached through every
# preferences link of the scheme: the first link opens it, each later one
# switches it to its tab. A screenshot per link and a contact sheet of them go
# to SCREENSHOT-FOLDER, to be looked at: each tab its own pane, its row
# highlighted.
#   whole-preferences.sh PROGRAM SCREENSHOT-FOLDER [SEED-COMMAND]
# SEED-COMMAND, when given, runs in the private home before the application
# starts (to store a signed-in user, for instance); the environment of the
# caller (a fake service's CA and address) reaches the application unchanged.
set -euo pipefail
program=$(realpath "$1")
shots=$2
seed=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${ZELK_IN_DBUS_SESSION:-} ]]; then
  . "$here/private-home.sh"
  first_run_done
  installed_at "$program"
  ZELK_IN_DBUS_SESSION=1 dbus-run-session -- "$0" "$@"
  exit
fi
. "$here/../tools/xvfb-session.sh"
mkdir -p "$shots"
# The private bus can start a Secret Service but nothing unlocks it: the file keychain.
export ZELK_KEYCHAIN_BACKEND=${ZELK_KEYCHAIN_BACKEND:-file}
if [[ -n $seed ]]; then "$seed" ann || { echo "could not seed the signed-in user" >&2; exit 1; }; fi

. "$here/app-on-display.sh"
register_desktop_entry

pid=""
stop_all() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop_all; stop_xvfb' EXIT

# The visible windows of the application that are not its main window.
other_windows() { windows_of "$pid" | grep -vx "$(main_window)" || true; }

"$program" & pid=$!
wait_for 60 has_main_window || { echo "no main window" >&2; exit 1; }
sleep 1
# Qt keeps a screen-sized helper window of its own: count from what shows now.
before=$(windows_of "$pid" | wc -l)
helpers=$(other_windows)

hosts=(generalSettings autoConnectSettings presetsSettings killSwitchSettings dnsSettings
       openDetectedLeaks appearanceSettings referralsSettings otherAppsSettings accountSettings)
previous=""
failed=0
for host in "${hosts[@]}"; do
  xdg-open "zelkvpn-sl://$host" || { echo "xdg-open failed for $host" >&2; exit 1; }
  wait_for 30 window_count_is "$pid" $((before + 1)) || { echo "not one preferences window after $host" >&2; exit 1; }
  sleep 0.7
  window=$(other_windows | grep -vxF "$helpers" | head -n 1)
  [[ -n $window ]] || { echo "no preferences window to photograph after $host" >&2; exit 1; }
  import -silent -window "$window" "png:$shots/preferences-$host.png"
  sum=$(md5sum <"$shots/preferences-$host.png" | cut -d' ' -f1)
  if [[ $sum == "$previous" ]]; then
    echo "FAILED $host: the window did not change" >&2
    failed=1
  else
    echo "ok: $host"
  fi
  previous=$sum
done
window_count_is "$pid" $((before + 1)) || { echo "more than one preferences window" >&2; exit 1; }
montage "$shots"/preferences-*.png -tile 4x -geometry +6+6 -background '#dddddd' "$shots/contact-sheet.png"
echo "contact sheet: $shots/contact-sheet.png"
exit $failed
