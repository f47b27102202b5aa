#!/usr/bin/env bash
# Starts the built application with a local database it cannot use, saves the
# screen and checks that one alert shows over the main window and that the
# error is logged.
#   screenshot-store-error.sh PROGRAM OUTPUT.png [unavailable | damaged]
# unavailable (default): the store's folder cannot be made; damaged: the store
# file is not a store, so start-up deletes it and makes an empty one.
set -euo pipefail
program=$1
output=$2
case=${3:-unavailable}
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
first_run_done
installed_at "$program"
store_folder=$XDG_DATA_HOME/com.zelkvpn.osx
case $case in
  unavailable)
    # A file where the store's folder belongs.
    echo "not a folder" > "$store_folder"
    logged="The local database could not be opened: running signed out"
    # The store's own line, written by the core's default logger.
    core_logged="Can't create home path "
    ;;
  damaged)
    # A keychain that works: without one, start-up keeps a store it cannot open.
    export ZELK_KEYCHAIN_BACKEND=file
    mkdir -m 0700 "$store_folder"
    head -c 8192 /dev/zero | tr '\0' x > "$store_folder/default.encrypted_v2.realm"
    chmod 0600 "$store_folder/default.encrypted_v2.realm"
    logged="The local database could not be opened and was deleted: the user's data and sign-in are gone"
    core_logged=
    ;;
  *) echo "unknown case: $case" >&2; exit 2 ;;
esac

# The alert follows the main window's first paint: wait (at most 30 s) until both
# windows of the application show, and check that the alert is the only other one.
export ZELK_BEFORE_SCREENSHOT='
  for _ in $(seq 300); do
    count=$(xdotool search --onlyvisible --name "^ZelkVPN$" 2>/dev/null | wc -l || true)
    (( count >= 2 )) && break
    sleep 0.1
  done
  (( count == 2 )) || { echo "$count windows of the application show, not the main window and one alert" >&2; exit 1; }'
"$here/../tools/run-on-display" --screenshot "$output" --settle 1 "$program"

# The alert sits in the middle of the white main window, on its own grey.
centre=$(convert "$output" -format "%[pixel:p{640,360}]" info:)
[[ $centre != white && $centre != "srgb(255,255,255)" && $centre != black && $centre != "srgb(0,0,0)" && $centre != "gray(0)" ]] ||
  { echo "no alert in the middle of the screen (pixel $centre)" >&2; exit 1; }
grep -rqF "$logged" "$XDG_CACHE_HOME" || { echo "not logged: $logged" >&2; exit 1; }
# The core's messages go to the application's log files too.
app_logs=$XDG_CACHE_HOME/com.zelkvpn.osx/Logs
[[ -z $core_logged ]] || grep -rqF "$core_logged" "$app_logs" ||
  { echo "the core's line is not in the application's log ($app_logs): $core_logged" >&2; exit 1; }
[[ $case != damaged ]] || [[ -s $store_folder/default.encrypted_v2.realm ]] ||
  { echo "no new store was made" >&2; exit 1; }
echo "ok: $output"
