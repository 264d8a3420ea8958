#!/bin/sh
# Paced downloads as two processes: RUNS times (default 5) a 1 MiB image (8192 blocks) written
# by `dbloader-cli download` into its own `dbloader-sim --line-rate 115200`. Prints each run's
# wall time, its share of the line's own time, and the spread of the runs (slowest against
# quickest). The load average is printed before and after, and each run's steal time (what
# the hypervisor of a virtual machine gave to others while this one wanted its processors):
# the machine may be shared. Run as root, it holds the kernel's workers that carry the ptys' bytes
# at nice -10 for its runs, as the test command does (scripts/kernel-workers.sh): at nice 0
# their wake-ups alone make the runs differ by several percent.
# usage: bench/download/processes.sh [BUILD_DIR [RUNS]]      (default: build 5)
set -eu

build=${1:-build}
runs=${2:-5}
cli=$build/bin/dbloader-cli
simulator=$build/bin/dbloader-sim
for program in "$cli" "$simulator"; do
    [ -x "$program" ] || { echo "processes.sh: $program not found" >&2; exit 2; }
done

rate=115200
blocks=8192
work=$(mktemp -d /tmp/bench-processes-XXXXXX)
sim_pid=
workers_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$workers_pid" ] && kill "$workers_pid" 2>/dev/null && wait "$workers_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
sh "$(dirname "$0")/../../scripts/kernel-workers.sh" raise $$ &
workers_pid=$!

# A DB image: size word 0, "ZOLT", stamp 20150914, then the payload from offset 65536.
image=$work/image.bin
{
    printf '\000\000ZOLT\202\172\063\001'
    head -c $((65536 - 10)) /dev/zero
    head -c $((blocks * 128)) /dev/urandom
} > "$image"

# The line's own time: every byte each way at 10 bits, and the beacon's answer at 4800 baud.
line=$(awk -v b="$blocks" -v r="$rate" 'BEGIN {
    host = 3 + 3 + 3 + 5 + 3 + 3 + 3 + 129 * b + 3
    device = 3 + 3 + 2 + 4 + 2 + 1 + 3 + b + 1
    printf "%.3f", (host + device) * 10 / r + 4 * 10 / 4800 }')

now_ns() { date +%s%N; }
# The processors' time stolen by the hypervisor so far, in ms (/proc/stat counts in 1/100 s).
steal_ms() { awk '$1 == "cpu" { print ($9 + 0) * 10; exit }' /proc/stat; }

echo "paced at $rate baud, $blocks blocks (1 MiB of payload), line time $line s, $runs runs"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
times=
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    # A file of its own for each run, made before the simulator starts: the background job
    # makes it only once it runs, and the wait below reads it at once.
    out=$work/sim$i.out
    : > "$out"
    "$simulator" --line-rate "$rate" > "$out" 2> "$out.err" &
    sim_pid=$!
    tries=0
    # The device's path is its first line: wait for the whole line.
    until [ "$(wc -l < "$out")" -ge 1 ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "processes.sh: the simulator did not start" >&2; exit 1; }
        sleep 0.05
    done
    device=$(head -n 1 "$out")
    stolen=$(steal_ms)
    start=$(now_ns)
    "$cli" --port "$device" download "$image" > "$work/cli.out" 2>&1 ||
        { echo "processes.sh: download failed:" >&2; tail -n 5 "$work/cli.out" >&2; exit 1; }
    end=$(now_ns)
    stolen=$(($(steal_ms) - stolen))
    tail -n 1 "$work/cli.out" | grep -qx 'Success Download!' ||
        { echo "processes.sh: no success reported" >&2; exit 1; }
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    awk -v i="$i" -v s="$seconds" -v l="$line" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
        -v st="$stolen" 'BEGIN {
        printf "  run %d: %.3f s, %.1f%% of the line, load %s, steal %d ms\n", i, s, 100 * l / s, load, st }'
    times="$times $seconds"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$times" | awk -v l="$line" '{
    min = max = $1; sum = 0
    for (k = 1; k <= NF; ++k) { sum += $k; if ($k < min) min = $k; if ($k > max) max = $k }
    mean = sum / NF
    printf "quickest %.3f s, slowest %.3f s, mean %.3f s (%.1f%% of the line); spread %.2f%%\n",
        min, max, mean, 100 * l / mean, 100 * (max - min) / min }'
