#!/usr/bin/env bash
# Takes docs/dbloader.png: the dialog under a virtual display, on a simulated device, after a
# sample DB image has been chosen by typing its path (so both stamp fields show a date).
# Needs a build in build/ (or BUILD=dir) with dbloader and dbloader-sim; installs Xvfb, xdotool,
# ImageMagick and openbox (a window manager, so the caption shows) when they are missing.
# With a Windows build in build-win/ (or WIN_BUILD=dir), also docs/dbloader-windows.png: the
# same under Wine, with dbloader.exe on the simulated device as COM5.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/wine.sh
build=${BUILD:-build}
display=${SCREENSHOT_DISPLAY:-}  # empty: the first free one
out=${1:-docs/dbloader.png}
win_build=${WIN_BUILD:-build-win}
win_out=${2:-docs/dbloader-windows.png}

apt_install xvfb xdotool imagemagick openbox x11-utils

work=$(mktemp -d /tmp/dbloader-shot-XXXXXX)
export WINEPREFIX=$work/prefix
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -d "$WINEPREFIX" ] && wine_stop
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_sims
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$display" ]; then
  Xvfb "$display" -screen 0 640x400x24 -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
else
  start_xvfb "$work" 640x400x24 || { echo "Xvfb did not start" >&2; exit 1; }
  pids+=("$xvfb_pid")
  display=$xvfb_display
fi
for _ in $(seq 100); do
  xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.05
done
# openbox draws every button of its title layout whatever a window asks for; the dialog asks for
# a close box only (its Motif hints), so the layout here is the icon, the caption and close.
cat >"$work/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML
DISPLAY=$display openbox --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 0.5

bash scripts/make-sample-image.sh "$work/sample.bin" 65536 >/dev/null
start_sim port "$work/sim.out" "$build/bin/dbloader-sim" --stamp 20150914

DISPLAY=$display "$build/bin/dbloader" --port "$port" >"$work/dbloader.log" 2>&1 &
pids+=($!)
win=""
for _ in $(seq 200); do
  win=$(DISPLAY=$display xdotool search --name "^$(dialog_caption)\$" 2>/dev/null | head -n 1 || true)
  [ -n "$win" ] && break
  sleep 0.05
done
[ -n "$win" ] || { echo "the dialog did not appear" >&2; cat "$work/dbloader.log" >&2; exit 1; }
sleep 1  # the start-up version query

# Click into the path field and type the image's path, as a user would.
DISPLAY=$display xdotool mousemove --window "$win" 300 130 click 1
sleep 0.2
DISPLAY=$display xdotool type --delay 5 "$work/sample.bin"
DISPLAY=$display xdotool mousemove --window "$win" 430 5
sleep 0.5

# shoot WINDOW FILE: the window with its frame, the one that the window manager put around it.
shoot() {
  local frame target=$1
  frame=$(DISPLAY=$display xwininfo -id "$1" -children | awk '/Parent window id/ {print $4}')
  if [ -n "$frame" ] && [ "$frame" != "$(DISPLAY=$display xwininfo -root | awk '/Window id/ {print $4}')" ]; then
    target=$frame
  fi
  mkdir -p "$(dirname "$2")"
  DISPLAY=$display import -window "$target" "$2"
  echo "$2: $(identify -format '%wx%h' "$2")"
}
shoot "$win" "$out"

[ -x "$win_build/bin/dbloader.exe" ] && [ -x "$win_build/bin/dialog_probe.exe" ] || exit 0
kill "${pids[-1]}"  # the Qt dialog: one window with the caption at a time
DISPLAY=$display wine_prefix "$work" COM5
ln -sfn "$port" "$work/links/com5"
DISPLAY=$display "$WINE64" "$win_build/bin/dbloader.exe" --port COM5 >"$work/dbloader-win.log" 2>&1 &
pids+=($!)
probe() { DISPLAY=$display "$WINE64" "$win_build/bin/dialog_probe.exe" "$@" | tr -d '\r'; }
probe wait text.1008=2015/09/14 enabled.1000=1 >/dev/null ||
  { echo "dbloader.exe did not come up" >&2; exit 1; }
# shellcheck disable=SC2046
DISPLAY=$display xdotool mousemove $(probe state | sed -n 's/^center.1001=//p') click 1
DISPLAY=$display xdotool type --delay 5 "$(winpath "$work/sample.bin")"
probe wait text.1007=2016/03/21 >/dev/null || { echo "the path was not taken" >&2; exit 1; }
DISPLAY=$display xdotool mousemove 1 1
sleep 0.5
win=$(DISPLAY=$display xdotool search --name "^$(dialog_caption)\$" | head -n 1)
shoot "$win" "$win_out"
