#!/usr/bin/env bash
# Starts the built application, installed with a shipped server list, on a
# private Xvfb with settings of its own, saves the screen once the main window
# shows and checks what a person would see: one white window of at least 870x400
# on the black root, painted, with the shipped list's countries in its sidebar and
# the Netherlands' flag, from the system's flags package, on its row.
#   screenshot-main-window.sh PROGRAM OUTPUT.png WRITE-SERVER-LIST
set -euo pipefail
program=$1
output=$2
write_server_list=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private-home.sh"
first_run_done
installed_at "$program"
resources=$home/resources
cp -rs "$(realpath "$ZELK_RESOURCE_DIR")/." "$resources"
rm -f "$resources/com.zelkvpn.osx/preBundleServers.json"
"$write_server_list" 60 "$resources/com.zelkvpn.osx/preBundleServers.json"
export ZELK_RESOURCE_DIR=$resources
# The sidebar's rows wait for the stored list: screenshots, into the output, until
# it shows more than the presets' four lines of text (at most 20 s).
sidebar_lines() {
  local image=$1 x y h
  read -r _ h x y < <(convert "$image" -trim -format '%w %h %X %Y\n' info:)
  x=${x#+}; y=${y#+}
  # Rows of the sidebar's column below the search field holding dark text, as runs.
  convert "$image" -crop "180x$((h - 120))+$((x + 20))+$((y + 110))" +repage -colorspace gray \
    -threshold 60% -negate -scale "1x$((h - 120))!" -depth 8 txt:- |
    awk -F'[(,)]' 'NR > 1 { dark = ($3 + 0) > 0; if (dark && !was) runs++; was = dark } END { print runs + 0 }'
}
export -f sidebar_lines
export ZELK_BEFORE_SCREENSHOT='for _ in $(seq 40); do
    import -silent -window root "png:$SHOT"
    (( $(sidebar_lines "$SHOT") > 8 )) && break
    sleep 0.5
  done'
export SHOT=$output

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
# The sidebar lists the presets, then the shipped list's countries and categories,
# one line of text each; the main pane shows the map's ocean or land, neither
# white nor the black of a missing tile.
lines=$(sidebar_lines "$output")
echo "sidebar: $lines lines of text"
(( lines > 8 )) || { echo "the sidebar shows no country rows" >&2; exit 1; }
# The Netherlands' round flag on its row (the generated list offers Germany only in
# the specialty categories): columns of the sidebar that run red, white, then blue, as
# down the middle of the 16-point icon that the flags package's nl.svg makes.
dutch=$(convert "$output" -crop "220x$((h - 110))+$x+$((y + 110))" +repage -depth 8 txt:- |
  awk -F'[(,):]' 'NR > 1 {
      r = $4 + 0; g = $5 + 0; b = $6 + 0; c = "."
      if (r > 140 && g < 80 && b < 80) c = "r"
      else if (r > 225 && g > 225 && b > 225) c = "w"
      else if (r < 80 && g < 110 && b > 110) c = "b"
      column[$1] = column[$1] c
    }
    END { n = 0; for (i in column) if (column[i] ~ /rrr+.?www+.?bbb+/) n++; print n }')
echo "sidebar: $dutch columns of a Dutch flag"
(( dutch >= 3 )) || { echo "no Dutch flag on the sidebar's Netherlands row" >&2; exit 1; }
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
