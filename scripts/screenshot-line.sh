#!/usr/bin/env bash
# Takes docs/line-page.png: the line's live page in headless Chromium, over an SQLite file that
# holds a made-up day of a line: four stations with eight ports each, one of them silent for the
# last forty minutes, a worn port failing more often than the others, and a station writing now.
# Needs a build in build/ (or BUILD=dir) with dbloader-cli (built when missing); installs Chromium
# and python3-websocket when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build=${BUILD:-build}
out=${1:-docs/line-page.png}

apt_install chromium python3 python3-websocket fonts-dejavu-core
linux_programs "$build" dbloader-cli

work=$(mktemp -d /tmp/dbloader-line-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The day so far, a unit every ~100 s on every port, as the stations' logs would have it.
/usr/bin/python3 - "$work/line.jsonl" <<'PY'
import json, random, sys
from datetime import datetime, timedelta, timezone

random.seed(7)
now = datetime.now(timezone.utc)
day = now.replace(hour=0, minute=0, second=0, microsecond=0)
start_of_work = max(day, now - timedelta(hours=9))
utc = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)
reasons = [("block", "retries used up at block %d"), ("SYN", "no answer to SYN"),
           ("verify", "the device reports 2024/01/02, not the image's 2026/12/01")]
with open(sys.argv[1], "w") as out:
    for s in range(1, 5):
        host = "line1-st%02d" % s
        run = "20261213T060000Z-%06x" % s
        end_of_work = now - timedelta(minutes=40) if s == 3 else now
        unit = 0
        for p in range(8):
            port = "ttyUSB%d" % p
            t = start_of_work + timedelta(seconds=random.uniform(0, 90))
            while t < end_of_work - timedelta(seconds=95):
                unit += 1
                failing = 0.12 if (s, p) == (2, 5) else 0.015
                r = random.random()
                outcome = ("failed" if r < failing else
                           "already current" if r < failing + 0.03 else "written")
                step, reason, block = None, None, None
                if outcome == "failed":
                    step, reason = random.choice(reasons)
                    if "%d" in reason:
                        block = random.randint(1, 700)
                        reason = reason % block
                seconds = 88 + random.uniform(0, 6) if outcome == "written" else 4.5
                base = {"run": run, "start": utc(t), "end": None, "host": host, "port": port,
                        "usb_serial": "FT%02d%02d" % (s, p), "usb_location": "1-1.%d" % p,
                        "unit": unit, "image": "/srv/images/product-db.bin",
                        "image_size": 262144, "image_stamp": "2026/12/01",
                        "image_sha256": "9f" * 32, "outcome": "started", "reason": None,
                        "step": None, "block": None, "duration_s": None, "device_stamp": None,
                        "ack_wait_ms": None}
                out.write(json.dumps(base) + "\n")
                done = t + timedelta(seconds=seconds)
                if done < now:
                    out.write(json.dumps(dict(
                        base, end=utc(done), outcome=outcome, reason=reason, step=step,
                        block=block, duration_s=round(seconds, 3),
                        device_stamp="2026/12/01" if outcome != "failed" else None,
                        ack_wait_ms=2.5)) + "\n")
                t = done + timedelta(seconds=random.uniform(4, 12))
PY
"$build/bin/dbloader-cli" import "$work/line.jsonl" --db "$work/line.db" >/dev/null

"$build/bin/dbloader-cli" line "$work/line.db" --page 127.0.0.1:0 \
  >"$work/line.out" 2>"$work/line.err" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^page: \(http:.*\)$/\1/p' "$work/line.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the line's page was not served" >&2; cat "$work/line.err" >&2; exit 1; }

/usr/bin/python3 - "$url" "$out" <<'PY'
import sys
sys.path.insert(0, "tests/page")
import browser

url, out = sys.argv[1:3]
with browser.Browser(url + "?span=today", 1400, 1330) as b:
    b.wait_for("document.querySelectorAll('.station').length === 4", 60, "four stations")
    b.screenshot(out)
print(out)
PY
