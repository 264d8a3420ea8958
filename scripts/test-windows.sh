#!/usr/bin/env bash
# The Windows build, tested under Wine: cross-builds the programs and the Windows unit tests with
# mingw-w64 (and, the first time, the libraries they link: scripts/windows-libs.sh), runs the
# unit tests (with a PostgreSQL server of their own on 127.0.0.1), then runs dbloader-cli.exe
# against dbloader-sim (the Linux build) whose pty Wine sees as a COM port.
# Usage: test-windows.sh [LINUX_BUILD_DIR]   (where bin/dbloader-sim is; default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/wine.sh

linux_build=${1:-build-asan}

echo "== Windows build (mingw-w64), warnings as errors"
configure_windows build-win
cmake --build build-win -j "$(nproc)"
linux_programs "$linux_build" dbloader-sim
sim_exe=$(realpath "$linux_build")/bin/dbloader-sim
cli_exe=$PWD/build-win/bin/dbloader-cli.exe
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)

echo "== Wine prefix"
wine_session wine COM5 COM6 COM7

# com_sim PORT ARGS...: a simulated device on COM5, COM6 or COM7.
com_sim() {
  local port=$1
  shift
  sim_on "$work" "$port" "$sim_exe" "$@"
}
stop_sim() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

echo "== Windows unit tests under Wine"
com_sim COM5 --mute
silent=$sim_pid
com_sim COM6 --beacon-interval 300
beacon=$sim_pid
# PostgreSQL for the libraries' test: Wine has no Unix sockets, so TCP on 127.0.0.1, with TLS.
trap 'postgres_stop; wine_session_end' EXIT
postgres_start tcp
DBLOADER_TEST_COM_SILENT=COM5 DBLOADER_TEST_COM_BEACON=COM6 \
  DBLOADER_TEST_POSTGRES_URL=$postgres_url ctest --test-dir build-win --output-on-failure -j 2
postgres_stop
trap wine_session_end EXIT
stop_sim "$silent"
stop_sim "$beacon"
# From here on COM5 and COM6 lead nowhere.
ln -sfn "$work/nothing" "$work/links/com5"
ln -sfn "$work/nothing" "$work/links/com6"

echo "== dbloader-cli.exe against dbloader-sim under Wine"
# cli NAME ARGS...: runs dbloader-cli.exe; keeps $work/NAME.out, .err (without CRs) and .rc.
cli() {
  local name=$1
  shift
  local rc=0
  "$WINE64" "$cli_exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "$rc" >"$work/$name.rc"
  sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
}
expect_rc() { [ "$(cat "$work/$1.rc")" = "$2" ] || fail "$1: exit code $(cat "$work/$1.rc"), not $2"; }
expect_last_out() {
  [ "$(tail -n 1 "$work/$1.out")" = "$2" ] || fail "$1: last line '$(tail -n 1 "$work/$1.out")', not '$2'"
}
expect_err() { grep -qF -- "$2" "$work/$1.err" || fail "$1: stderr lacks '$2': $(cat "$work/$1.err")"; }

folder="$work/한국어 폴더"
mkdir -p "$folder"
image="$folder/이미지 é.bin"
bash scripts/make-sample-image.sh "$image" 65536 >/dev/null
big="$work/big.bin"
bash scripts/make-sample-image.sh "$big" 1048576 >/dev/null

cli version-flag --version
# The version, then the database libraries it carries with theirs (SQLite, libpq, OpenSSL).
libraries=$(sed -n 's/^\(sqlite\|libpq\|openssl\)=//p' build-win/winlibs/prefix/versions.txt | paste -sd ' ')
read -r sqlite libpq openssl <<<"$libraries"
expect "--version names the program and its libraries" \
  "$(printf 'dbloader-cli %s\nrecords: SQLite %s, libpq %s, OpenSSL %s' "$version" "$sqlite" "$libpq" "$openssl")" \
  "$(cat "$work/version-flag.out")"

com_sim COM7 --stamp 20160321 --save "$work/saved.bin"
cli ports ports
grep -qP '^COM7(\t.*)?$' "$work/ports.out" || fail "ports does not list COM7: $(cat "$work/ports.out")"
cli version --port COM7 version
expect_rc version 0
[ "$(cat "$work/version.out")" = "2016/03/21" ] || fail "version: $(cat "$work/version.out")"
# Discovery over several ports: COM5 and COM6 lead nowhere, the device is on COM7. (Never over
# the system's whole list: Wine also maps the machine's own /dev/ttyS* as COM ports.)
cli discovery --port COM5 --port COM6 --port COM7 version
expect_rc discovery 0
cli download --port '\\.\COM7' download "$(winpath "$image")"
expect_rc download 0
expect_last_out download "Success Download!"
expect_err download "0%"
same_payload "$image" "$work/saved.bin" || fail "download: the device holds another payload"
stop_sim "$sim_pid"

# A driver that does not drain on close: the beacon answer is drained before the port closes
# for the reopen at 115200, so discovery still reaches the conversation (a download searches
# once: a lost answer would fail it).
com_sim COM7 --adapter no-drain --save "$work/saved-nodrain.bin"
cli nodrain-version --port COM5 --port COM6 --port COM7 version
expect_rc nodrain-version 0
cli nodrain --port COM7 download "$(winpath "$image")"
expect_rc nodrain 0
expect_last_out nodrain "Success Download!"
same_payload "$image" "$work/saved-nodrain.bin" || fail "nodrain: the device holds another payload"
stop_sim "$sim_pid"

com_sim COM7 --fault block-ack:reply=15x4@7 --save "$work/saved-nak.bin"
cli naks --port COM7 download "$(winpath "$image")"
expect_rc naks 0
expect_last_out naks "Success Download!"
same_payload "$image" "$work/saved-nak.bin" || fail "naks: the device holds another payload"
stop_sim "$sim_pid"

com_sim COM7 --fault clear-phase:silent
cli clear --port COM7 download "$(winpath "$image")"
expect_rc clear 1
expect_last_out clear "Fail Download!"
expect_err clear "the device stopped answering at step clear phase"
stop_sim "$sim_pid"

cli missing --port COM250 version
expect_rc missing 1
expect_err missing "no such port: COM250"

# A download in progress holds the port: a second program finds it busy. Then the device
# vanishes mid-download, and the download fails within a few seconds.
com_sim COM7 --line-rate 115200
paced=$sim_pid
"$WINE64" "$cli_exe" --port COM7 download "$(winpath "$big")" </dev/null \
  >"$work/vanish.out" 2>"$work/vanish.err" &
holder=$!
# "1%": blocks are being acknowledged, so the port is held in the conversation.
for _ in $(seq 300); do
  grep -q '^1%' "$work/vanish.err" 2>/dev/null && break
  sleep 0.1
done
cli busy --port COM7 version
expect_rc busy 1
expect_err busy "port COM7 is busy"
killed_at=$(date +%s%N)
stop_sim "$paced"
vanish_rc=0
wait "$holder" || vanish_rc=$?
elapsed_ms=$((($(date +%s%N) - killed_at) / 1000000))
sed -i 's/\r$//' "$work/vanish.out" "$work/vanish.err"
echo "$vanish_rc" >"$work/vanish.rc"
expect_rc vanish 1
expect_last_out vanish "Fail Download!"
expect_err vanish "the port went away"
[ "$elapsed_ms" -le 5000 ] || fail "vanish: the download ended ${elapsed_ms} ms after the device went"

# A DB file another program holds open.
mkfifo "$work/hold.in"
"$WINE64" build-win/bin/hold_open.exe "$(winpath "$image")" <"$work/hold.in" >"$work/hold.out" 2>&1 &
hold=$!
exec 8>"$work/hold.in"
for _ in $(seq 100); do
  grep -q held "$work/hold.out" && break
  sleep 0.1
done
cli held-check check "$(winpath "$image")"
expect_rc held-check 1
[ "$(cat "$work/held-check.err")" = "File Open Failed" ] || fail "held-check: $(cat "$work/held-check.err")"
cli held-download --port COM7 download "$(winpath "$image")"
expect_rc held-download 1
expect_err held-download "File Open Failed"
exec 8>&-
wait "$hold" || true
cli released check "$(winpath "$image")"
expect_rc released 0

if [ "$failures" -ne 0 ]; then
  echo "Windows end-to-end: $failures failed (logs in $work)"
  wine_session_end keep
  exit 1
fi
echo "Windows end-to-end: all passed (vanished device noticed after ${elapsed_ms} ms)"
