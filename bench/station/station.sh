#!/usr/bin/env bash
# The production station against simulated units (a benchmark, not a test):
#  1. wall time of `dbloader-cli station` for 4 units at once (4 simulators paced at 115200 baud)
#     against 1 unit alone, a 256 KiB image, in the same run; the work is line-bound, so 4 should
#     take little longer than 1;
#  2. units per hour and host CPU time per unit for a 1 MiB image on 4 paced ports;
#  3. peak resident size of the station with 1 and with 8 ports (unpaced, 1 MiB image);
#  4. how soon the station starts writing a unit swapped in after only 0.3 s of silence;
#  5. section 1's 4 units again with the live page (--page) and a client that asks for its event
#     stream and never reads, against the same without the page.
# usage: bench/station/station.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh

build=${1:-build}
cli=$build/bin/dbloader-cli
simulator=$build/bin/dbloader-sim
here=bench/station
for program in "$cli" "$simulator" /usr/bin/time; do
    [ -x "$program" ] || { echo "station.sh: $program not found" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-station-XXXXXX)
cleanup() {
    stop_sims
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts $1 simulators with the options that follow; their ports go into $ports.
start_sims() {
    local n=$1 i port out
    shift
    ports=
    for ((i = 1; i <= n; i++)); do
        out=$work/sim$i.$(date +%s%N).out
        start_sim port "$out" "$simulator" "$@"
        ports="$ports --port $port"
        last_err=$out.err
    done
}

# Runs the station for $1 units over $ports with the image $2;
# /usr/bin/time's report in $work/time.txt. Prints the wall time in seconds. With a third argument
# "stalled" the station serves its page, and a client asks for the event stream as soon as it is
# served and then never reads.
run_station() {
    page=
    [ "${3:-}" = stalled ] && page="--page 127.0.0.1:0"
    # shellcheck disable=SC2086
    /usr/bin/time -v -o "$work/time.txt" "$cli" station "$2" $ports --count "$1" \
        --log "$work/units.jsonl" $page > "$work/station.out" 2>&1 &
    station=$!
    stalled=
    if [ -n "$page" ]; then
        tries=0
        until grep -q '^page: ' "$work/station.out"; do
            tries=$((tries + 1))
            [ "$tries" -lt 500 ] || { echo "station.sh: the page was not served" >&2; exit 1; }
            sleep 0.01
        done
        port=$(sed -n 's|^page: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/station.out")
        /usr/bin/python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")
time.sleep(3600)' "$port" &
        stalled=$!
    fi
    wait "$station" ||
        { cat "$work/station.out" >&2; echo "station.sh: the station failed" >&2; exit 1; }
    [ -z "$stalled" ] || { kill "$stalled" 2>/dev/null; wait "$stalled" 2>/dev/null || true; }
    grep -q "station: $1 written, 0 failed" "$work/station.out" ||
        { cat "$work/station.out" >&2; exit 1; }
    wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
    echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'
}

field() {
    sed -n "s/^[[:space:]]*$1: //p" "$work/time.txt"
}

bash "$here/../../scripts/make-sample-image.sh" "$work/256k.bin" $((256 * 1024)) > /dev/null
bash "$here/../../scripts/make-sample-image.sh" "$work/1m.bin" $((1024 * 1024)) > /dev/null

echo "1. 256 KiB image, simulators paced at 115200 baud (the line alone: $(awk \
    'BEGIN { printf "%.1f", 256 * 1024 * 129 / 128 * 10 / 115200 }') s)"
start_sims 1 --line-rate 115200
one=$(run_station 1 "$work/256k.bin")
stop_sims
start_sims 4 --line-rate 115200
four=$(run_station 4 "$work/256k.bin")
stop_sims
echo "   1 unit alone: ${one} s; 4 units at once: ${four} s; ratio $(awk \
    "BEGIN { printf \"%.3f\", $four / $one }") (target <= 1.1)"

echo "2. 1 MiB image on 4 ports paced at 115200 baud, one unit each"
start_sims 4 --line-rate 115200
wall=$(run_station 4 "$work/1m.bin")
stop_sims
user=$(field "User time (seconds)")
system=$(field "System time (seconds)")
echo "   wall ${wall} s: $(awk "BEGIN { printf \"%.1f\", 4 * 3600 / $wall }") units per hour" \
     "on 4 ports ($(awk "BEGIN { printf \"%.1f\", 3600 / $wall }") per port, unit changes not" \
     "counted); host CPU $(awk "BEGIN { printf \"%.3f\", ($user + $system) / 4 }") s per unit" \
     "(user ${user} s + system ${system} s for 4)"

echo "3. peak resident size, 1 MiB image, unpaced"
for n in 1 8; do
    start_sims "$n"
    run_station "$n" "$work/1m.bin" > /dev/null
    stop_sims
    echo "   $n port(s): $(field "Maximum resident set size (kbytes)") KiB"
done

echo "4. a unit swapped for the next after 0.3 s of silence: the time to the download's WDB from the"
echo "   old unit falling silent, and from the new one's coming (target: under 3 s)"
start_sims 1 --units 2 --swap-gap 300 --unit-stay 3000 --verbose
run_station 2 "$work/256k.bin" > /dev/null
sleep 0.5
stop_sims
# The simulator's verbose log: "[   1234.567 ms] -- the unit leaves (1 of 2)", "... -- a fresh unit
# comes", then the host's bytes at 115200 ("[ ... ms] host > 57 44 42"): the first WDB after it.
awk '
    function ms(line) { sub(/^\[ */, "", line); sub(/ ms\].*/, "", line); return line + 0 }
    /-- the unit leaves/ { left = ms($0); next }
    /-- a fresh unit comes/ { came = ms($0); next }
    came != "" && /host >/ {
        t = ms($0); line = $0; sub(/.*host > /, "", line); seen = seen " " line
        if (seen ~ / 57 44 42/) {
            printf "   %.0f ms from the old unit falling silent, %.0f ms from the new one coming\n",
                t - left, t - came
            found = 1; exit
        }
    }
    END { if (!found) print "   (no WDB after the swap: see the station)" }
' "$last_err"

echo "5. 4 units as in 1, with the live page and a client of its event stream that never reads"
start_sims 4 --line-rate 115200
plain=$(run_station 4 "$work/256k.bin")
stop_sims
start_sims 4 --line-rate 115200
watched=$(run_station 4 "$work/256k.bin" stalled)
stop_sims
echo "   without the page: ${plain} s; with the page and a stalled client: ${watched} s; ratio" \
     "$(awk "BEGIN { printf \"%.3f\", $watched / $plain }") (target: 1, within the noise)"
