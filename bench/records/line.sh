#!/usr/bin/env bash
# The line page's benchmark (not a test): 1,000,000 units in PostgreSQL (a throwaway server of
# this script's own), 30 days of a line of 12 stations with 8 ports each, made by the server
# itself (generate_series, one INSERT ... SELECT). Then the page's update, as it is done every few
# seconds (every span's queries and JSON), UPDATES times at the end of the last day (the fullest
# "today"): its time, the memory over the updates (1200: an hour of them), and which of the
# table's indexes the queries used (none of them may read the whole table).
# usage: bench/records/line.sh [BUILD_DIR] [UPDATES]     (default: build, 1200)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh

build=${1:-build}
updates=${2:-1200}
units=1000000
cli=$build/bin/dbloader-cli
helper=$build/bin/bench_records
bench=$build/bin/bench_line
for program in "$cli" "$helper" "$bench"; do
  [ -x "$program" ] || { echo "line.sh: $program not found (build with the benchmarks)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-line-XXXXXX)
cleanup() {
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT
postgres_start
sql() { psql "$postgres_url" -qAtX -v ON_ERROR_STOP=1 "$@"; }

# The schema as the program makes it: a log of one unit imported, then taken out again.
"$helper" log "$work/one.jsonl" 1 >/dev/null
"$cli" import "$work/one.jsonl" --db "$postgres_url" >/dev/null
sql -c "TRUNCATE units"

now=$(date -u +%Y-%m-%dT23:59:59.000Z)
began=$(date +%s%N)
sql <<SQL
INSERT INTO units (run, unit, host, start_time, end_time, port, usb_serial, usb_location, image,
                   image_size, image_stamp, image_sha256, outcome, reason, step, block,
                   duration_s, ack_wait_ms)
SELECT 'run-' || st || '-' || (i / 20000), i, 'line1-st' || lpad(st::text, 2, '0'), t,
       CASE WHEN o = 'started' THEN NULL ELSE t + interval '90 seconds' END,
       'ttyUSB' || slot, 'FT' || st || '-' || slot, '1-1.' || slot, '/srv/images/line.bin',
       65664, '2026/12/01', repeat('e', 64), o,
       CASE WHEN o = 'failed' THEN (ARRAY['retries used up at block ' || (i % 512),
                                          'no answer to SYN', 'the stamp read back differs'])[i % 3 + 1] END,
       CASE WHEN o = 'failed' THEN (ARRAY['block', 'SYN', 'verify'])[i % 3 + 1] END,
       CASE WHEN o = 'failed' AND i % 3 = 0 THEN i % 512 END,
       CASE WHEN o = 'started' THEN NULL ELSE 90 END, 12.5
FROM (SELECT i, i % 12 AS st, (i / 12) % 8 AS slot,
             timestamptz '$now' - ($units - i) * (interval '30 days' / $units) AS t,
             CASE WHEN i > $units - 96 THEN 'started'
                  WHEN i % 20 = 0 THEN 'failed'
                  WHEN i % 25 = 1 THEN 'already current'
                  WHEN i % 97 = 2 THEN 'stopped'
                  ELSE 'written' END AS o
      FROM generate_series(1, $units) AS i) AS g;
VACUUM ANALYZE units;
SQL
ended=$(date +%s%N)
echo "generated: $(sql -c "SELECT count(*) FROM units") units, 12 stations x 8 ports, 30 days up to $now," \
  "in $(awk -v ns=$((ended - began)) 'BEGIN { printf "%.1f", ns / 1e9 }') s"

stats="SELECT coalesce(sum(seq_scan), 0) FROM pg_stat_user_tables WHERE relname = 'units'"
indexes="SELECT string_agg(indexrelname || ' ' || idx_scan, ', ' ORDER BY indexrelname)
         FROM pg_stat_user_indexes WHERE relname = 'units'"
sleep 1
seq_before=$(sql -c "$stats")
index_before=$(sql -c "$indexes")
"$bench" "$postgres_url" "$now" "$updates"
sleep 2  # the server's statistics of the ended connection
echo "whole-table reads of units during the updates: $(( $(sql -c "$stats") - seq_before ))"
echo "index scans before: $index_before"
echo "index scans after:  $(sql -c "$indexes")"
