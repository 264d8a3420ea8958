#!/usr/bin/env bash
# Takes docs/station-page.png: the station's live page in headless Chromium, for a station on
# three simulated units: one written, one that refuses block 3 (failed), one still writing at the
# pace of a real line.
# Needs a build in build/ (or BUILD=dir) with dbloader-cli and dbloader-sim (built when missing);
# installs Chromium and python3-websocket when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build=${BUILD:-build}
out=${1:-docs/station-page.png}

apt_install chromium python3 python3-websocket fonts-dejavu-core
linux_programs "$build" dbloader-cli dbloader-sim

work=$(mktemp -d /tmp/dbloader-station-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_sims
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/make-sample-image.sh "$work/product-db.bin" $((256 * 1024)) >/dev/null
ports=()
sim() {  # NAME ARGS...
  local name=$1
  shift
  local port
  start_sim port "$work/$name.out" "$build/bin/dbloader-sim" "$@"
  ports+=(--port "$port")
}
sim written
sim writing --line-rate 115200
sim failing --fault block-ack:reply=15x*@3

"$build/bin/dbloader-cli" station "$work/product-db.bin" "${ports[@]}" --page 127.0.0.1:0 \
  --log "$work/units.jsonl" >"$work/station.out" 2>"$work/station.err" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^page: \(http:.*\)$/\1/p' "$work/station.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the station did not serve its page" >&2; cat "$work/station.err" >&2; exit 1; }

/usr/bin/python3 - "$url" "$out" <<'PY'
import sys
sys.path.insert(0, "tests/page")
import browser

url, out = sys.argv[1:3]
with browser.Browser(url, 1280, 720) as b:
    # One written, one failed, and the paced one a good way into its download.
    b.wait_for("""(function () {
      const states = [...document.querySelectorAll('.tile')].map(t => t.dataset.state);
      const bar = document.querySelector('.tile[data-state="writing"] .fill');
      return states.includes('written') && states.includes('failed') && bar !== null &&
             parseFloat(bar.style.width) >= 35;
    })()""", 120, "a written, a failed and a writing tile")
    b.screenshot(out)
print(out)
PY
