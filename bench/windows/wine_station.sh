#!/usr/bin/env bash
# The Windows station (dbloader-cli.exe station under Wine) against paced simulated units (a
# benchmark, never run as a test): wall time for 4 units at once, one on each of 4 COM ports,
# against 1 unit alone, a 256 KiB image at 115200 baud, in the same run. The work is line-bound,
# so 4 should take little longer than 1 (target: at most 1.15 times).
# Usage: bench/windows/wine_station.sh [LINUX_BUILD_DIR]   (default: build, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh
source scripts/wine.sh

wine_bench_programs "${1:-build}"

wine_session winstation-bench COM5 COM6 COM7 COM8
bash scripts/make-sample-image.sh "$work/256k.bin" $((256 * 1024)) >/dev/null

# run UNITS PORT...: the station for UNITS units on these ports, each with a paced simulator;
# its wall time in seconds in $wall.
run() {
  local units=$1 start end port args=()
  shift
  for port in "$@"; do
    sim_on "$work" "$port" "$sim_exe" --line-rate 115200
    args+=(--port "$port")
  done
  start=$(date +%s.%N)
  "$WINE64" "$win_cli" station "$(winpath "$work/256k.bin")" "${args[@]}" --count "$units" \
    </dev/null >"$work/station.out" 2>&1 ||
    { tr -d '\r' <"$work/station.out" >&2; echo "the station failed" >&2; exit 1; }
  end=$(date +%s.%N)
  grep -q "station: $units written, 0 failed" "$work/station.out" ||
    { tr -d '\r' <"$work/station.out" >&2; exit 1; }
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  sims=()
  wall=$(awk "BEGIN { printf \"%.2f\", $end - $start }")
}

echo "256 KiB image, simulators paced at 115200 baud, under Wine"
run 1 COM5
one=$wall
run 4 COM5 COM6 COM7 COM8
four=$wall
echo "   1 unit alone: ${one} s; 4 units at once: ${four} s; ratio $(awk \
  "BEGIN { printf \"%.3f\", $four / $one }") (target <= 1.15)"
