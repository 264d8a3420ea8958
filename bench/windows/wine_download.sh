#!/usr/bin/env bash
# dbloader-cli.exe under Wine against dbloader-sim (never run as a test):
#  - paced: a 1 MiB image into `dbloader-sim --line-rate 115200`, against the line's own time
#    (target: at least 97% efficiency);
#  - unpaced: an 8 MiB image (65535 blocks), time per block under Wine beside the Linux
#    dbloader-cli's in the same run: the ratio is the cost of Wine's serial emulation;
#  - timer:16: a 64 KiB image through a simulated adapter that holds each reply for its 16 ms
#    latency timer (`dbloader-sim --adapter timer:16`): the line after the result, which names
#    the command that lowers the timer, `dbloader-cli adapter COM7 --latency 1`.
# Times are whole program runs (Wine's start of the process included), discovery on one port.
# Usage: bench/windows/wine_download.sh [LINUX_BUILD_DIR]   (default: build, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh
source scripts/wine.sh

wine_bench_programs "${1:-build}"

wine_session winbench COM7

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# timed_download NAME PROGRAM... : runs a download, prints its wall time in seconds.
timed_download() {
  local name=$1 start end
  shift
  start=$(now)
  "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" ||
    { echo "$name failed: $(tr -d '\r' <"$work/$name.err" | tail -n 1)" >&2; exit 1; }
  end=$(now)
  calc "$end - $start"
}
# The line's own time for a download of BLOCKS blocks at RATE baud, 10 bits a byte: every byte
# each way, and the beacon's answer at 4800 baud.
line_seconds() {
  calc "((3+3+3+5+3+3+3+129*$1+3) + (3+3+2+4+2+1+3+$1+1)) * 10 / $2 + 4 * 10 / 4800"
}

paced_blocks=8192
unpaced_blocks=65535
bash scripts/make-sample-image.sh "$work/paced.bin" $((paced_blocks * 128)) >/dev/null
bash scripts/make-sample-image.sh "$work/unpaced.bin" $((unpaced_blocks * 128)) >/dev/null

echo "paced: 1 MiB ($paced_blocks blocks) at 115200 baud under Wine (about 95 s)"
sim_on "$work" COM7 "$sim_exe" --line-rate 115200
wall=$(timed_download paced "$WINE64" "$win_cli" --port COM7 download "$(winpath "$work/paced.bin")")
kill "$sim_pid"
line=$(line_seconds $paced_blocks 115200)
printf '  wall %.3f s, line time %.3f s, efficiency %.1f%% (target >= 97%%)\n' \
  "$wall" "$line" "$(calc "100 * $line / $wall")"

echo "unpaced: 8 MiB ($unpaced_blocks blocks), Wine beside Linux"
sim_on "$work" COM7 "$sim_exe"
wine_wall=$(timed_download wine "$WINE64" "$win_cli" --port COM7 download \
  "$(winpath "$work/unpaced.bin")")
linux_wall=$(timed_download linux "$linux_cli" --port "$work/links/com7" download \
  "$work/unpaced.bin")
kill "$sim_pid"
sim_pid=""
wine_us=$(calc "1000000 * $wine_wall / $unpaced_blocks")
linux_us=$(calc "1000000 * $linux_wall / $unpaced_blocks")
printf '  Wine  %.3f s, %.1f us per block\n' "$wine_wall" "$wine_us"
printf '  Linux %.3f s, %.1f us per block\n' "$linux_wall" "$linux_us"
printf '  ratio Wine / Linux: %.2f\n' "$(calc "$wine_us / $linux_us")"

echo "timer:16: 64 KiB through an adapter with a 16 ms latency timer (about 12 s)"
bash scripts/make-sample-image.sh "$work/timer.bin" 65536 >/dev/null
sim_on "$work" COM7 "$sim_exe" --line-rate 115200 --adapter timer:16
timer_wall=$(timed_download timer "$WINE64" "$win_cli" --port COM7 download \
  "$(winpath "$work/timer.bin")")
kill "$sim_pid"
hint=$(tr -d '\r' <"$work/timer.err" | grep -F 'latency' || true)
printf '  wall %.3f s; the line after the result:\n  %s\n' "$timer_wall" "${hint:-(none)}"
[[ $hint == *"dbloader-cli adapter COM7 --latency 1"* ]] ||
  { echo "  the line does not name dbloader-cli adapter COM7 --latency 1" >&2; exit 1; }
