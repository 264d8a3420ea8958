#!/usr/bin/env bash
# The Windows station under Wine: dbloader-cli.exe station on three COM ports whose simulated
# devices (the Linux dbloader-sim) bring two units each, every unit written, verified and
# recorded; the report over its log, the same as on Linux; its records in an SQLite file and a
# PostgreSQL server of the test's own (TLS on 127.0.0.1), their reports the log's on Windows and on
# Linux, an import twice adding nothing; the line's page over both; the server stopped mid-run and started again, every unit
# still reaching it; then Ctrl-C during a download, which
# lets that download finish and be recorded; then the station's live page, asked for /status
# with curl.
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

echo "-- report over the Windows station's log, as on Linux"
linux_cli=$(realpath "$linux_build")/bin/dbloader-cli
# winreport NAME SOURCE ARGS...: dbloader-cli.exe report SOURCE ARGS into NAME.out (no CRs).
winreport() {
  local name=$1 source=$2
  shift 2
  "$WINE64" "$cli_exe" report "$source" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" ||
    fail "$name: $(cat "$work/$name.err")"
  sed -i 's/\r$//' "$work/$name.out"
}
for by in port day; do
  winreport "report-$by" "$(winpath "$work/lines.jsonl")" --by "$by"
  expect "report --by $by: as on Linux" "$("$linux_cli" report "$work/lines.jsonl" --by "$by")" \
    "$(cat "$work/report-$by.out")"
done
grep -q '^all  *6  *6 ' "$work/report-port.out" || fail "report: not 6 units written: $(cat "$work/report-port.out")"

echo "-- the Windows station's records in SQLite and PostgreSQL (TLS on 127.0.0.1)"
postgres_start tcp
trap 'postgres_stop; wine_session_end' EXIT
pg="$postgres_url?sslmode=require"
for port in COM5 COM6 COM7; do
  sim_on "$work" "$port" "$sim_exe" --units 1
done
station dbs "$(winpath "$work/small.bin")" --port COM5 --port COM6 --port COM7 --count 3 \
  --log "$(winpath "$work/dbs.jsonl")" --db "$(winpath "$work/units.db")" --db "$pg"
ended dbs
[ "$(cat "$work/dbs.rc")" = 0 ] || fail "databases: exit code $(cat "$work/dbs.rc"): $(cat "$work/dbs.err")"
grep -q "^station: 3 written, 0 failed, 0 stopped" "$work/dbs.out" ||
  fail "databases: $(tail -n 1 "$work/dbs.out")"
# The log's report, and the same from the SQLite file and the server, on Windows and on Linux (the
# same file read by both).
want=$("$linux_cli" report "$work/dbs.jsonl" --by station --csv)
winreport db-sqlite "$(winpath "$work/units.db")" --by station --csv
winreport db-postgres "$pg" --by station --csv
expect "report from SQLite on Windows: as the log's" "$want" "$(cat "$work/db-sqlite.out")"
expect "report from PostgreSQL on Windows: as the log's" "$want" "$(cat "$work/db-postgres.out")"
expect "report from the same SQLite file on Linux" "$want" \
  "$("$linux_cli" report "$work/units.db" --by station --csv)"
expect "report from the server on Linux" "$want" "$("$linux_cli" report "$pg" --by station --csv)"
grep -q '^all,1,3,3,' "$work/db-sqlite.out" || fail "databases: not 3 units written: $(cat "$work/db-sqlite.out")"
# Import into a new file twice: the second adds nothing.
for round in 1 2; do
  "$WINE64" "$cli_exe" import "$(winpath "$work/lines.jsonl")" --db "$(winpath "$work/imported.db")" \
    </dev/null >"$work/import$round.out" 2>"$work/import$round.err" ||
    fail "import $round: $(cat "$work/import$round.err")"
done
grep -q "6 units added" "$work/import1.out" || fail "import: $(cat "$work/import1.out")"
grep -q "0 units added, 0 completed, 6 there already" "$work/import2.out" ||
  fail "import again: $(cat "$work/import2.out")"
for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
sims=()

echo "-- the line's page over the SQLite file and over the server"
for source in "$(winpath "$work/units.db")" "$pg"; do
  # The first page's address must not be read for the second's: its output is made anew here,
  # as the background job's own redirection may come after the first look.
  rm -f "$work/line.out" "$work/line.err"
  "$WINE64" "$cli_exe" line "$source" --page 127.0.0.1:0 </dev/null >"$work/line.out" \
    2>"$work/line.err" &
  line_pid=$!
  url=""
  for _ in $(seq 300); do
    url=$(sed -n 's/^page: \(http:[^[:space:]]*\).*/\1/p' "$work/line.out" 2>/dev/null | head -n 1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  written=$(curl -s --max-time 20 "${url}status?span=today" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["total"]["written"])' 2>/dev/null || true)
  expect "the line's page over $source: the three units written today" 3 "$written"
  expect "the line's page over $source: GET / is the page" 200 \
    "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$url")"
  kill -INT "$line_pid" 2>/dev/null || true
  wait "$line_pid" 2>/dev/null || true
done

echo "-- the server goes away mid-run and comes back: the units go on, none is lost"
"$postgres_bin/psql" -q "$postgres_url" -c "CREATE DATABASE away" >/dev/null ||
  fail "the server: no database made for the outage"
pg_away="${postgres_url%/postgres}/away?sslmode=require"
for port in COM5 COM6 COM7; do
  sim_on "$work" "$port" "$sim_exe" --units 3 --unit-gap 1200
done
station away "$(winpath "$work/small.bin")" --port COM5 --port COM6 --port COM7 \
  --log "$(winpath "$work/away.jsonl")" --db "$pg_away"
# finals N: waits until the log holds N units that have ended (written, or failed where the
# machine is too loaded for a device's answer to come in time).
finals() {
  local n
  for _ in $(seq 600); do
    n=$(grep -c '"outcome":"\(written\|failed\|already current\)"' "$work/away.jsonl" 2>/dev/null)
    [ "${n:-0}" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
finals 1 || fail "the outage: no unit ended before it"
before=$(grep -c '"outcome":"\(written\|failed\|already current\)"' "$work/away.jsonl")
postgres_away
finals $((before + 2)) || fail "the outage: the units did not go on while the server was away"
postgres_back
# The station is stopped once it has said that the database is current again (a retry waits up
# to 30 s).
for _ in $(seq 900); do
  grep -q "is current again" "$work/away.err" 2>/dev/null && break
  sleep 0.1
done
kill -INT "$station_pid"
ended away
written=$(count '"outcome":"written"' "$work/away.jsonl")
failed=$(count '"outcome":"failed"' "$work/away.jsonl")
[ "$(cat "$work/away.rc")" = "$([ "$failed" = 0 ] && echo 0 || echo 1)" ] ||
  fail "the outage: exit code $(cat "$work/away.rc") with $failed failed: $(cat "$work/away.err")"
grep -q "^station: $written written, $failed failed" "$work/away.out" ||
  fail "the outage: $(tail -n 1 "$work/away.out")"
grep -q "behind" "$work/away.err" || fail "the outage was not said: $(cat "$work/away.err")"
winreport away-postgres "$pg_away" --by station --csv
expect "the outage: the server's report is the log's, every unit in it once" \
  "$("$linux_cli" report "$work/away.jsonl" --by station --csv)" "$(cat "$work/away-postgres.out")"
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

echo "-- the live page and /status"
for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
sims=()
for port in COM5 COM6; do
  sim_on "$work" "$port" "$sim_exe"
done
station page "$(winpath "$work/small.bin")" --port COM5 --port COM6 --page 127.0.0.1:0
url=""
for _ in $(seq 300); do
  url=$(sed -n 's/^page: \(http:[^[:space:]]*\).*/\1/p' "$work/page.out" 2>/dev/null | head -n 1)
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  fail "the page: no address said: $(cat "$work/page.out" "$work/page.err")"
else
  status=""
  for _ in $(seq 300); do
    status=$(curl -s --max-time 10 "${url}status" || true)
    grep -q '"written":2' <<<"$status" && break
    sleep 0.1
  done
  grep -q '"written":2' <<<"$status" || fail "the page: /status does not show two units written: $status"
  grep -q '"ports":\[{"port":"COM5"' <<<"$status" || fail "the page: /status lacks COM5: $status"
  expect "the page: GET / is the page" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$url")"
  expect "the page: POST is refused" 405 \
    "$(curl -s -o /dev/null -w '%{http_code}' -X POST "${url}status")"
  grep -q "^data: {" <(curl -s -N --max-time 3 "${url}events" || true) ||
    fail "the page: no event from /events"
fi
kill -INT "$station_pid"
ended page
[ "$(cat "$work/page.rc")" = 0 ] || fail "the page: exit code $(cat "$work/page.rc"): $(cat "$work/page.err")"
grep -q "^station: 2 written, 0 failed" "$work/page.out" || fail "the page: $(tail -n 1 "$work/page.out")"

if [ "$failures" -ne 0 ]; then
  echo "the Windows station: $failures failed"
  exit 1
fi
echo "the Windows station: all passed"
