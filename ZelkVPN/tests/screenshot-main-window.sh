#!/usr/bin/env bash
# Starts the built application on a private Xvfb with settings of its own,
# saves the screen once the main window shows and checks what a person would
# see: one white window of at least 870x400 on the black root, painted.
#   screenshot-main-window.sh PROGRAM OUTPUT.png
set -euo pipefail
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
first_run_done
installed_at "$program"

"$here/../tools/run-on-display" --screenshot "$output" "$program"

read -r width height < <(convert "$output" -format '%w %h\n' info:)
[[ $width == 1280 && $height == 800 ]] || { echo "screen is ${width}x${height}" >&2; exit 1; }
# The bounding box of everything that is not the black root window: the main window.
read -r w h x y < <(convert "$output" -trim -format '%w %h %X %Y\n' info:)
x=${x#+}; y=${y#+}
echo "main window: ${w}x${h} at $x,$y"
(( w >= 870 && h >= 400 )) || { echo "the window is smaller than 870x400" >&2; exit 1; }
# Centred on the screen (within a pixel or two).
(( ${x} * 2 + w - 1280 <= 2 && ${x} * 2 + w - 1280 >= -2 )) || { echo "the window is not centred" >&2; exit 1; }
# The sidebar (empty yet) is white; the main pane shows the map's ocean or land,
# neither white nor the black of a missing tile.
sidebar=$(convert "$output" -format "%[pixel:p{$((x + 100)),$((y + h / 2))}]" info:)
[[ $sidebar == white || $sidebar == "srgb(255,255,255)" ]] || { echo "sidebar is $sidebar" >&2; exit 1; }
map=$(convert "$output" -format "%[pixel:p{$((x + w * 3 / 4)),$((y + h / 2))}]" info:)
case $map in
  white | black | "srgb(255,255,255)" | "srgb(0,0,0)" | "gray(255)" | "gray(0)") echo "map pane is $map" >&2; exit 1 ;;
esac
echo "map pane: $map"
# The toolbar's separator line under the toolbar.
separator=0
for row in $(seq "$((y + 20))" "$((y + 80))"); do
  pixel=$(convert "$output" -format "%[pixel:p{$((x + 100)),$row}]" info:)
  if [[ $pixel != white && $pixel != "srgb(255,255,255)" ]]; then separator=1; break; fi
done
(( separator )) || { echo "no separator line under the toolbar" >&2; exit 1; }
echo "ok: $output"
