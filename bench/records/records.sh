#!/usr/bin/env bash
# The records' benchmark (not a test): a generated log of 100,000 units as a line of stations
# writes it (started and final lines, ~200,000 lines):
#  1. import into SQLite and into PostgreSQL (a throwaway server of this script's own): time per
#     unit, in batched transactions;
#  2. report --by day and --by port over each database, and over the log itself;
#  3. the station's own cost: one unit's two writes (started, final) in each store, against the
#     unit's ~90 s download.
# usage: bench/records/records.sh [BUILD_DIR] [UNITS]     (default: build, 100000)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh

build=${1:-build}
units=${2:-100000}
cli=$build/bin/dbloader-cli
helper=$build/bin/bench_records
for program in "$cli" "$helper"; do
  [ -x "$program" ] || { echo "records.sh: $program not found (build with the benchmarks)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-records-XXXXXX)
cleanup() {
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT
postgres_start

now_ns() { date +%s%N; }
# timed LABEL COMMAND...: runs it with its output in $work/out; prints its wall time in seconds.
timed() {
  local label=$1 began ended
  shift
  began=$(now_ns)
  "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; echo "records.sh: $label failed" >&2; exit 1; }
  ended=$(now_ns)
  awk -v ns=$((ended - began)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

"$helper" log "$work/units.jsonl" "$units"
lines=$(wc -l <"$work/units.jsonl")
echo "log: $units units, $lines lines, $(du -h "$work/units.jsonl" | cut -f1)"

echo "1. import (batches of 1000 units, one transaction each)"
declare -A source=([sqlite]="$work/units.db" [postgresql]="$postgres_url")
for kind in sqlite postgresql; do
  s=$(timed "import into $kind" "$cli" import "$work/units.jsonl" --db "${source[$kind]}")
  printf '   %-10s %7.2f s, %.4f ms per unit, %.4f ms per line   (%s)\n' "$kind" "$s" \
    "$(awk -v s="$s" -v n="$units" 'BEGIN { print s * 1000 / n }')" \
    "$(awk -v s="$s" -v n="$lines" 'BEGIN { print s * 1000 / n }')" "$(tail -n 1 "$work/out")"
done
s=$(timed "import again" "$cli" import "$work/units.jsonl" --db "${source[sqlite]}")
printf '   %-10s %7.2f s the second time (%s)\n' sqlite "$s" "$(tail -n 1 "$work/out")"

echo "2. report"
source[log]="$work/units.jsonl"
for kind in sqlite postgresql log; do
  for by in day port; do
    s=$(timed "report $kind --by $by" "$cli" report "${source[$kind]}" --by "$by")
    printf '   %-10s --by %-5s %6.3f s\n' "$kind" "$by" "$s"
  done
done
"$cli" report "${source[sqlite]}" --by port | head -n 4

echo "3. a unit's two writes in each store (200 units each)"
"$helper" writes 200 "$work/station.jsonl" "$work/station.db" "$postgres_url" | sed 's/^/   /'
