#!/usr/bin/env bash
# The first launch of a new user: the main window, then the presets
# introduction and the data-collection consent over it.
#   screenshot-first-launch.sh PROGRAM OUTPUT.png
set -euo pipefail
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
installed_at "$program"

"$here/../tools/run-on-display" --screenshot "$output" --settle 2 "$program"

# Three windows: the main window's white, and two screens over it, each with the
# dark title text of the information screens.
read -r w h x y < <(convert "$output" -trim -format '%w %h %X %Y\n' info:)
echo "windows cover ${w}x${h} at ${x#+},${y#+}"
dark=$(convert "$output" -fill black +opaque "rgb(56,60,67)" -fill white -opaque "rgb(56,60,67)" \
  -format '%[fx:int(mean*w*h)]' info:)
(( dark > 500 )) || { echo "no screen text in the information colour ($dark pixels)" >&2; exit 1; }
echo "ok: $output"
