#!/usr/bin/env bash
# A database that goes away while the station writes units (a benchmark, not a test): a throwaway
# PostgreSQL cluster is stopped outright while `dbloader-cli station --log --db` writes units on 4
# unpaced simulators; once the log holds UNITS units that the database lacks, the simulators are
# held (no more units come) and the server is started again. Prints:
#  1. the units behind (the page's /status) and how long the server was away;
#  2. the time from the server's return (pg_ctl start -w has returned) to the station saying the
#     database is current again: the rest of the station's pause before its next try (the pause
#     doubles from 1 s up to 30 s while the server is away) and the catch-up from the log;
#  3. the catch-up alone: `dbloader-cli import` of the log's last UNITS units into an empty
#     database.
# usage: bench/station/outage.sh [BUILD_DIR] [UNITS]      (defaults: build, 100)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh

build=${1:-build}
units=${2:-100}
cli=$build/bin/dbloader-cli
simulator=$build/bin/dbloader-sim
for program in "$cli" "$simulator" python3; do
    command -v "$program" > /dev/null || { echo "outage.sh: $program not found" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-outage-XXXXXX)
station_pid=
cleanup() {
    for pid in "${sim_pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
    if [ -n "$station_pid" ]; then
        kill -INT "$station_pid" 2>/dev/null || true
        wait "$station_pid" 2>/dev/null || true
    fi
    stop_sims
    postgres_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
seconds() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
# The units whose final line is in the log.
finals() { grep -vc "\"outcome\":\"started\"" "$work/units.jsonl" || true; }
# wait_for WHAT COMMAND...: up to two minutes.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 1200); do
        "$@" && return 0
        sleep 0.1
    done
    echo "outage.sh: no $what" >&2
    cat "$work/station.err" >&2
    exit 1
}
server() {
    "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/data" "$@" > /dev/null
}

postgres_start
bash scripts/make-sample-image.sh "$work/image.bin" 1024 > /dev/null
ports=
for i in 1 2 3 4; do
    start_sim port "$work/sim$i.out" "$simulator" --units 100000 --unit-gap 100
    ports="$ports --port $port"
done
# shellcheck disable=SC2086
"$cli" station "$work/image.bin" $ports --log "$work/units.jsonl" --db "$postgres_url" \
    --page 127.0.0.1:0 > "$work/station.out" 2> "$work/station.err" &
station_pid=$!
wait_for "first unit" grep -q "unit 1: written" "$work/station.out"
page=$(sed -n '1s/^page: //p' "$work/station.out")

server -m immediate -w stop
away=$(now)
last=$(finals)
enough() { [ "$(finals)" -ge $((last + units)) ]; }
wait_for "$units units behind" enough
for pid in "${sim_pids[@]}"; do kill -STOP "$pid"; done
sleep 2 # the units in progress end
behind=$(python3 -c "import json, sys, urllib.request
print(json.load(urllib.request.urlopen(sys.argv[1] + 'status'))['databases'][0]['units'])" "$page")

server -l "$postgres_dir/server.log" -w -o \
    "-c listen_addresses='' -c unix_socket_directories='$postgres_dir/socket'" start
back=$(now)
wait_for "catch-up" grep -q "is current again" "$work/station.err"
current=$(now)

echo "1. $behind units behind; the server away for $(seconds "$away" "$back") s"
echo "2. from the server's return to the database current: $(seconds "$back" "$current") s"

tail -n $((2 * units)) "$work/units.jsonl" > "$work/tail.jsonl"
"${postgres_as[@]}" "$postgres_bin/createdb" -h "$postgres_dir/socket" -U postgres catchup
began=$(now)
"$cli" import "$work/tail.jsonl" --db "${postgres_url/\/postgres?//catchup?}" > "$work/import.out"
ended=$(now)
echo "3. the catch-up alone ($(cat "$work/import.out")): $(seconds "$began" "$ended") s"
