#!/usr/bin/env bash
# Takes docs/dbloader.png: the dialog under a virtual display, on a simulated device, after a
# sample DB image has been chosen by typing its path (so both stamp fields show a date).
# Needs a build in build/ (or BUILD=dir) with dbloader and dbloader-sim; installs Xvfb, xdotool,
# ImageMagick and openbox (a window manager, so the caption shows) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build=${BUILD:-build}
display=${SCREENSHOT_DISPLAY:-:99}
out=${1:-docs/dbloader.png}

need=()
for p in xvfb xdotool imagemagick openbox x11-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d /tmp/dbloader-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 640x400x24 -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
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
"$build/bin/dbloader-sim" --stamp 20150914 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
port=$(sim_port "$work/sim.out") || { echo "the simulated device did not start" >&2; exit 1; }

DISPLAY=$display "$build/bin/dbloader" --port "$port" >"$work/dbloader.log" 2>&1 &
pids+=($!)
win=""
for _ in $(seq 200); do
  win=$(DISPLAY=$display xdotool search --name '^Orvel_BrindleV1.00$' 2>/dev/null | head -n 1 || true)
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

# The window with its frame: the frame window that the window manager put around it.
frame=$(DISPLAY=$display xwininfo -id "$win" -children | awk '/Parent window id/ {print $4}')
target=$win
if [ -n "$frame" ] && [ "$frame" != "$(DISPLAY=$display xwininfo -root | awk '/Window id/ {print $4}')" ]; then
  target=$frame
fi
mkdir -p "$(dirname "$out")"
DISPLAY=$display import -window "$target" "$out"
echo "$out: $(identify -format '%wx%h' "$out")"
