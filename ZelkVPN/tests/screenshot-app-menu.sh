#!/usr/bin/env bash
# Starts the built application on a private Xvfb, opens the application menu of
# the main window's menu bar with a click on its title and saves the screen:
# the menu must open under its title, listing at least its four entries.
#   screenshot-app-menu.sh PROGRAM OUTPUT.png
set -euo pipefail
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
first_run_done
installed_at "$program"

before="$home/before.png"
# The menu bar's first title sits at the window's top left.
export ZELK_BEFORE_SCREENSHOT="import -silent -window root png:$before && xdotool mousemove \$((X + 30)) \$((Y + 9)) click 1"
"$here/../tools/run-on-display" --screenshot "$output" --settle 1 "$program"

# What changed with the click: the open menu, below the title.
read -r w h x y < <(convert "$before" "$output" -compose difference -composite -threshold 5% -trim \
  -format '%w %h %X %Y\n' info:)
echo "opened: ${w}x${h} at ${x#+},${y#+}"
(( h >= 80 && w >= 100 )) || { echo "no menu opened under the title" >&2; exit 1; }
echo "ok: $output"
