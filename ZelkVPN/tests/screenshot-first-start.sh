#!/usr/bin/env bash
# A new user's first start under a window manager: the main window with the
# presets introduction over it, the map with its pins once that is closed, then,
# on the next start, the about panel opened from the application menu. Saves
# first-start.png, first-start-map.png, next-start.png and about.png in
# OUTPUT-DIRECTORY.
#   screenshot-first-start.sh PROGRAM OUTPUT-DIRECTORY WRITE-SERVER-LIST
set -euo pipefail
program=$1
output=$2
write_server_list=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$output"

. "$here/private-home.sh"
installed_at "$program"
# The resources as an installation with a shipped server list has them.
resources=$home/resources
cp -rs "$(realpath "$ZELK_RESOURCE_DIR")/." "$resources"
rm -f "$resources/com.zelkvpn.osx/preBundleServers.json"
"$write_server_list" 60 "$resources/com.zelkvpn.osx/preBundleServers.json"
export ZELK_RESOURCE_DIR=$resources
export ZELK_WINDOW_MANAGER=${ZELK_WINDOW_MANAGER:-openbox}
command -v "$ZELK_WINDOW_MANAGER" >/dev/null || { echo "no window manager $ZELK_WINDOW_MANAGER" >&2; exit 1; }

# Pixels in the pins' own colour (#4D9CF8) on a screenshot.
pin_pixels() {
  convert "$1" -fill black +opaque "rgb(77,156,248)" -fill white -opaque "rgb(77,156,248)" \
    -format '%[fx:int(mean*w*h)]' info:
}
export -f pin_pixels
# Run by run-on-display once the window is painted: screenshots into $1 until
# pins show (at most 60 s), as a user would wait for them.
export ZELK_WAIT_FOR_PINS='for _ in $(seq 120); do
    import -silent -window root "png:$SHOT"
    (( $(pin_pixels "$SHOT") > 150 )) && break
    sleep 0.5
  done'

# 1. The first start: only the presets introduction is new to this user. It opens
# over the main window; closed from its title bar, the map shows its pins.
mkdir -p "$XDG_CONFIG_HOME/com.zelkvpn.osx"
printf '{"didShowMFAOnboarding": true, "appDataCollectionAccepted": true}\n' \
  >"$XDG_CONFIG_HOME/com.zelkvpn.osx/defaults.json"
SHOT="$output/first-start-map.png" ZELK_BEFORE_SCREENSHOT="sleep 3
  import -silent -window root png:$output/first-start.png
  intro=\$(xdotool search --onlyvisible --name '^Meet presets\$' | head -n 1)
  xdotool windowactivate --sync \"\$intro\" sleep 0.3 key alt+F4
  $ZELK_WAIT_FOR_PINS" \
  "$here/../tools/run-on-display" --screenshot "$home/first-paint.png" "$program"
pins=$(pin_pixels "$output/first-start-map.png")
echo "first start: $pins pin pixels"
(( pins > 150 )) || { echo "no pins in view on the first start" >&2; exit 1; }

# 2. The next start, all first-run screens seen, no map position kept: the main
# window, then its application menu opened by a click on its title and the
# first item (the about panel) chosen by keys.
first_run_done
SHOT="$output/next-start.png" ZELK_BEFORE_SCREENSHOT="$ZELK_WAIT_FOR_PINS
  # Where the window really is inside the window manager's frame.
  main=\$(xdotool search --onlyvisible --name '^ZelkVPN\$' | head -n 1)
  left=\$(xwininfo -id \"\$main\" | sed -n 's/.*Absolute upper-left X: *//p')
  top=\$(xwininfo -id \"\$main\" | sed -n 's/.*Absolute upper-left Y: *//p')
  xdotool mousemove \$((left + 30)) \$((top + 9)) click 1 sleep 0.5 key Down Return sleep 1
  about=\$(xdotool search --onlyvisible --name '^About ZelkVPN\$' | head -n 1)
  if [[ -n \$about ]]; then xdotool getwindowgeometry --shell \"\$about\" > '$home/about-geometry'; fi" \
  "$here/../tools/run-on-display" --screenshot "$home/next-paint.png" --settle 1 "$program"
cp "$home/next-paint.png" "$output/about.png"
pins=$(pin_pixels "$output/next-start.png")
echo "next start: $pins pin pixels"
(( pins > 150 )) || { echo "no pins in view on the next start" >&2; exit 1; }
# The about panel: a window of its own titled in full, wide enough for that title.
[[ -s $home/about-geometry ]] || { echo "no window titled \"About ZelkVPN\" opened" >&2; exit 1; }
about_width=$(sed -n 's/^WIDTH=//p' "$home/about-geometry")
echo "about panel: $about_width wide"
(( about_width >= 300 )) || { echo "the about panel is too narrow for its title" >&2; exit 1; }
echo "ok: $output"
