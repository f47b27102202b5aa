#!/usr/bin/env bash
# The application as the desktop runs it: its desktop entry handles the
# scheme's links (xdg-open), one instance per user whatever the session bus,
# links of a second process reach the first one.
#   instance-and-links.sh PROGRAM SCREENSHOT-FOLDER
set -euo pipefail
program=$(realpath "$1")
shots=$2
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

. "$here/app-on-display.sh"
register_desktop_entry

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; stop_xvfb' EXIT


# 1. A link while the application runs: a second process hands it over and
#    exits 0; the preferences window appears beside the main window.
"$program" & pids+=($!)
primary=${pids[0]}
wait_for 60 has_main_window || { echo "no main window" >&2; exit 1; }
sleep 1
# Qt keeps a screen-sized helper window of its own: count from what shows now.
before=$(windows_of "$primary" | wc -l)
# xdg-open returns once the second process has ended, with its status.
xdg-open zelkvpn-sl://generalSettings || { echo "xdg-open (the second process) failed: $?" >&2; exit 1; }
wait_for 30 window_count_is "$primary" $((before + 1)) || { echo "no preferences window after the link" >&2; exit 1; }
sleep 0.5
import -silent -window root "png:$shots/link-general-settings.png"
echo "ok: a link to a running instance opens the preferences"
stop_all

# 2. A link given at start is handled once the main window is up: the
#    preferences window comes last and has the focus.
"$program" zelkvpn-sl://accountSettings & pids+=($!)
primary=${pids[0]}
wait_for 60 window_count_is "$primary" $((before + 1)) || { echo "no main and preferences windows at start" >&2; exit 1; }
# The focus follows the last window shown, a moment after it shows.
focus_beside_main() {
  local focused
  focused=$(xdotool getwindowfocus 2>/dev/null || true)
  [[ -n $focused && $focused != "$(main_window)" ]]
}
wait_for 10 focus_beside_main || { echo "the main window came after the link's window" >&2; exit 1; }
sleep 0.5
import -silent -window root "png:$shots/link-at-start.png"
echo "ok: a link given at start opens after the main window"
stop_all

# 3. Six launches at once leave one instance; the others exit 0.
for _ in $(seq 6); do "$program" & pids+=($!); done
ended() { local n=0; for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || n=$((n + 1)); done; [[ $n -ge 5 ]]; }
wait_for 90 ended || { echo "five of six launches did not end" >&2; exit 1; }
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null && continue
  wait "$pid" || { echo "a second process exited with $?" >&2; exit 1; }
done
alive=0
for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
[[ $alive -eq 1 ]] || { echo "$alive instances run" >&2; exit 1; }
wait_for 60 has_main_window || { echo "no main window" >&2; exit 1; }
echo "ok: six launches leave one instance"

# 4. A start in another session, on a session bus of its own (as a second run of
#    scripts/run-app is), hands its link to the running instance and exits 0.
stop_all
"$program" & pids+=($!)
primary=${pids[0]}
wait_for 60 has_main_window || { echo "no main window" >&2; exit 1; }
sleep 1
dbus-run-session -- "$program" zelkvpn-sl://generalSettings ||
  { echo "the start on another session bus failed: $?" >&2; exit 1; }
wait_for 30 window_count_is "$primary" $((before + 1)) ||
  { echo "no preferences window after the link from another session bus" >&2; exit 1; }
kill -0 "$primary" || { echo "the first instance ended" >&2; exit 1; }
sleep 0.5
import -silent -window root "png:$shots/link-from-another-session-bus.png"
echo "ok: a start on another session bus hands its link to the running instance"
