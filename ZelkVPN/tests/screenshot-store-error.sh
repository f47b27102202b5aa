#!/usr/bin/env bash
# Starts the built application with a data folder where its store cannot be
# made, saves the screen and checks that the alert shows over the main window.
#   screenshot-store-error.sh PROGRAM OUTPUT.png
set -euo pipefail
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
first_run_done
installed_at "$program"
# A file where the store's folder belongs.
echo "not a folder" > "$XDG_DATA_HOME/com.zelkvpn.osx"

"$here/../tools/run-on-display" --screenshot "$output" "$program"

# The alert sits in the middle of the white main window, on its own grey.
centre=$(convert "$output" -format "%[pixel:p{640,360}]" info:)
[[ $centre != white && $centre != "srgb(255,255,255)" && $centre != black && $centre != "srgb(0,0,0)" && $centre != "gray(0)" ]] ||
  { echo "no alert in the middle of the screen (pixel $centre)" >&2; exit 1; }
echo "ok: $output"
