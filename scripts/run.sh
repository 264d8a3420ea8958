#!/usr/bin/env bash
# The main job: install what is missing, build, make a sample DB image, start a simulated
# device and write the image into it: in the dialog when a display is available, otherwise
# with dbloader-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/deps.sh main

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDBLOADER_TESTS=OFF -DDBLOADER_BENCH=OFF \
  -DDBLOADER_MANPAGES=OFF
cmake --build build

work=$(mktemp -d /tmp/dbloader-demo-XXXXXX)
bash scripts/make-sample-image.sh "$work/sample.bin"

trap stop_sims EXIT
start_sim port "$work/sim.out" build/bin/dbloader-sim --stamp 20150914 --save "$work/received.bin"
echo "simulated device on $port (stamp 2015/09/14)"

if [ -n "${DISPLAY:-}" ]; then
  echo "opening the dialog: press 'Bin File Load' and choose $work/sample.bin (or type its path"
  echo "into the path field), then press 'Start'."
  build/bin/dbloader --port "$port"
else
  echo "no display: the same download with dbloader-cli"
  build/bin/dbloader-cli --port "$port" version || true
  build/bin/dbloader-cli --port "$port" check "$work/sample.bin"
  build/bin/dbloader-cli --port "$port" download "$work/sample.bin"
  if same_payload "$work/sample.bin" "$work/received.bin"; then
    echo "the device holds exactly the payload of $work/sample.bin"
  else
    echo "the payload the device holds differs from the file"; exit 1
  fi
  build/bin/dbloader-cli --port "$port" version
  echo
  echo "To see the window, run this command on a desktop, or under a virtual display:"
  echo "  Xvfb :99 & DISPLAY=:99 bash scripts/run.sh     (a screenshot: docs/dbloader.png)"
fi
