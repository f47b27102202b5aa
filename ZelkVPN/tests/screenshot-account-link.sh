#!/usr/bin/env bash
# The application with a signed-in user, as the desktop runs it: the link
# zelkvpn-sl://accountSettings (xdg-open) opens the preferences on the account tab,
# which shows the account name. Saves the screen once the window shows.
#   screenshot-account-link.sh PROGRAM SEEDER OUTPUT.png
set -euo pipefail
program=$(realpath "$1")
seeder=$(realpath "$2")
output=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${ZELK_IN_DBUS_SESSION:-} ]]; then
  . "$here/private-home.sh"
  first_run_done
  installed_at "$program"
  # The encrypted file keychain under the private home, for the seeder and the application alike.
  export ZELK_KEYCHAIN_BACKEND=file
  "$seeder" "ann.example" || { echo "could not seed the signed-in user" >&2; exit 1; }
  ZELK_IN_DBUS_SESSION=1 dbus-run-session -- "$0" "$@"
  exit
fi
. "$here/../tools/xvfb-session.sh"
mkdir -p "$(dirname "$output")"

applications=$XDG_DATA_HOME/applications
mkdir -p "$applications"
sed -e "s|^Exec=.*|Exec=$program %u|" -e '/^TryExec=/d' \
  "$here/../resources/desktop/com.zelkvpn.osx.desktop" > "$applications/com.zelkvpn.osx.desktop"
xdg-mime default com.zelkvpn.osx.desktop x-scheme-handler/zelkvpn-sl

pid=""
trap '[[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; stop_xvfb' EXIT
windows_of() { xdotool search --onlyvisible --pid "$1" '' 2>/dev/null || true; }
has_main_window() { [[ -n $(xdotool search --onlyvisible --name '^ZelkVPN$' 2>/dev/null | head -n 1) ]]; }
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
window_count_is() { [[ $(windows_of "$1" | wc -l) -eq $2 ]]; }

"$program" & pid=$!
wait_for 60 has_main_window || { echo "no main window" >&2; exit 1; }
sleep 1
before=$(windows_of "$pid" | wc -l)
xdg-open zelkvpn-sl://accountSettings || { echo "xdg-open failed: $?" >&2; exit 1; }
wait_for 30 window_count_is "$pid" $((before + 1)) || { echo "no preferences window after the link" >&2; exit 1; }
sleep 1
import -silent -window root "png:$output"
kill -0 "$pid" || { echo "the application ended" >&2; exit 1; }
echo "ok: $output"
