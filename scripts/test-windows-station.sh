#!/usr/bin/env bash
# The Windows station under Wine: dbloader-cli.exe station on three COM ports whose simulated
# devices (the Linux dbloader-sim) bring two units each, every unit written, verified and
# recorded; then Ctrl-C during a download, which lets that download finish and be recorded.
# Usage: test-windows-station.sh [LINUX_BUILD_DIR]   (where bin/dbloader-sim is; default build-asan)
# The Windows build is build-win (scripts/test-windows.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/wine.sh

linux_build=${1:-build-asan}
sim_exe=$(realpath "$linux_build")/bin/dbloader-sim
cli_exe=$PWD/build-win/bin/dbloader-cli.exe
[ -x "$sim_exe" ] && [ -f "$cli_exe" ] ||
  { echo "test-windows-station: needs $sim_exe and $cli_exe" >&2; exit 1; }

echo "== the Windows station under Wine"
wine_session winstation COM5 COM6 COM7
count() { grep -c "$1" "$2" || true; }
bash scripts/make-sample-image.sh "$work/small.bin" 16384 >/dev/null
bash scripts/make-sample-image.sh "$work/paced.bin" 65536 >/dev/null

# station NAME ARGS...: dbloader-cli.exe station in the background; its pid in station_pid.
station() {
  local name=$1
  shift
  "$WINE64" "$cli_exe" station "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  station_pid=$!
}
ended() {  # NAME: waits for the station and keeps its exit code in NAME.rc
  local rc=0
  wait "$station_pid" || rc=$?
  echo "$rc" >"$work/$1.rc"
  sed -i 's/\r$//' "$work/$1.out" "$work/$1.err"
}

echo "-- three ports, two units each"
for port in COM5 COM6 COM7; do
  sim_on "$work" "$port" "$sim_exe" --units 2 --unit-gap 1200
done
station lines "$(winpath "$work/small.bin")" --port COM5 --port COM6 --port COM7 --count 6 \
  --log "$(winpath "$work/lines.jsonl")"
ended lines
[ "$(cat "$work/lines.rc")" = 0 ] || fail "three ports: exit code $(cat "$work/lines.rc"): $(cat "$work/lines.err")"
grep -q "^station: 6 written, 0 failed, 0 stopped" "$work/lines.out" ||
  fail "three ports: $(tail -n 1 "$work/lines.out")"
[ "$(count '"outcome":"started"' "$work/lines.jsonl")" = 6 ] || fail "three ports: not 6 started lines"
[ "$(count '"outcome":"written"' "$work/lines.jsonl")" = 6 ] || fail "three ports: not 6 written lines"
for port in COM5 COM6 COM7; do
  [ "$(grep '"outcome":"written"' "$work/lines.jsonl" | count "\"port\":\"$port\"" -)" = 2 ] ||
    fail "three ports: $port has not two written units"
done
for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
sims=()

echo "-- Ctrl-C during a download"
sim_on "$work" COM5 "$sim_exe" --line-rate 115200
station ctrlc "$(winpath "$work/paced.bin")" --port COM5 --log "$(winpath "$work/ctrlc.jsonl")"
for _ in $(seq 300); do
  grep -q 'unit 1: writing' "$work/ctrlc.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
kill -INT "$station_pid"  # Wine hands it to the console control handler as Ctrl-C
ended ctrlc
[ "$(cat "$work/ctrlc.rc")" = 0 ] || fail "Ctrl-C: exit code $(cat "$work/ctrlc.rc"): $(cat "$work/ctrlc.err")"
grep -q "units in progress finish first" "$work/ctrlc.out" || fail "Ctrl-C was not taken"
grep -q '"outcome":"written"' "$work/ctrlc.jsonl" ||
  fail "Ctrl-C: the download in progress was not finished and recorded: $(cat "$work/ctrlc.jsonl")"

if [ "$failures" -ne 0 ]; then
  echo "the Windows station: $failures failed"
  exit 1
fi
echo "the Windows station: all passed"
