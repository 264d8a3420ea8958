#!/usr/bin/env bash
# dbloader-cli.exe adapter under Wine, with fake adapters' keys in a throwaway prefix: COM7 on an
# FTDI adapter (PortName COM7, LatencyTimer 16), COM8 on one of another chip family (no
# LatencyTimer), and an FTDI adapter's key without PortName (a device that is no COM port now);
# COM9 is a port that no device's key names. `adapter COM7 --latency 1` changes exactly COM7's
# LatencyTimer and says so, through the elevated program started and waited for (Wine's user is
# an administrator: DBLOADER_TEST_ELEVATION stands in for the consent prompt, as a user who
# agrees and as one who refuses); the other ports are refused with their reasons, and a port
# that another program holds (a download) is left alone. Then the installer: installed silently
# it leaves the timer alone; with /LATENCY (its option ticked) it sets COM7's, and only that.
# Usage: test-windows-adapter.sh [LINUX_BUILD_DIR]   (where bin/dbloader-sim is; default
# build-asan) The Windows build is build-win, its installer in build-win/dist
# (scripts/package-windows.sh makes them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/wine.sh

linux_build=${1:-build-asan}
sim_exe=$(realpath "$linux_build")/bin/dbloader-sim
cli_exe=$PWD/build-win/bin/dbloader-cli.exe
setup=$(ls -t build-win/dist/*-setup.exe 2>/dev/null | head -n 1 || true)
[ -x "$sim_exe" ] && [ -f "$cli_exe" ] && [ -n "$setup" ] ||
  { echo "test-windows-adapter: needs $sim_exe, $cli_exe and build-win/dist/*-setup.exe" >&2; exit 1; }
setup=$(realpath "$setup")

echo "== adapters under Wine"
wine_session winadapter COM7 COM8 COM9
enum='HKLM\SYSTEM\CurrentControlSet\Enum'
ftdi="$enum\\FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"
other="$enum\\USB\\VID_10C4&PID_EA60\\0001"
unnamed="$enum\\FTDIBUS\\VID_0403+PID_6015+DN0ABCDEA\\0000"
reg() { "$WINE64" reg "$@" >>"$work/wine.log" 2>&1; }
reg add "$ftdi" /v Service /t REG_SZ /d FTDIBUS /f
reg add "$ftdi\\Device Parameters" /v PortName /t REG_SZ /d COM7 /f
reg add "$ftdi\\Device Parameters" /v LatencyTimer /t REG_DWORD /d 16 /f
reg add "$other" /v Service /t REG_SZ /d silabser /f
reg add "$other\\Device Parameters" /v PortName /t REG_SZ /d COM8 /f
reg add "$unnamed\\Device Parameters" /v LatencyTimer /t REG_DWORD /d 16 /f
# COM7 leads to a simulated device, paced as a real line, so that a download holds it a while.
sim_on "$work" COM7 "$sim_exe" --line-rate 115200

# cli NAME ARGS...: runs dbloader-cli.exe; keeps $work/NAME.out, .err (without CRs) and .rc.
cli() {
  local name=$1
  shift
  local rc=0
  "$WINE64" "$cli_exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "$rc" >"$work/$name.rc"
  sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
}
# The fake adapters' part of the registry, as text.
snapshot() { "$WINE64" reg query "$enum" /s 2>/dev/null | tr -d '\r' >"$work/$1.reg"; }
# changed A B: the lines of registry text B that differ from A's, as "-old" and "+new".
changed() { diff "$work/$1.reg" "$work/$2.reg" | sed -n 's/^< */-/p; s/^> */+/p' | tr -s ' ' || true; }
timer_line() { printf '%sLatencyTimer REG_DWORD %s' "$1" "$2"; }

cli view adapter com7
expect "adapter COM7 shows the adapter" \
  "$(printf '%s\n' 'port: com7' 'chip family: FTDI (driver FTDIBUS)' 'USB id: 0403:6001' \
    'USB serial number: A50285BIA' 'USB place: unknown' 'latency timer: 16 ms')" \
  "$(head -n 6 "$work/view.out")"

# Each refusal: its exit code, its reason, and not a value changed.
snapshot before
while IFS='|' read -r name elevation port reason; do
  DBLOADER_TEST_ELEVATION=$elevation cli "$name" adapter "$port" --latency 1
  snapshot "$name"
  expect "$name: exit code" 1 "$(cat "$work/$name.rc")"
  expect "$name: the reason" "dbloader-cli: $reason" "$(cat "$work/$name.err")"
  expect "$name: the registry as it was" "" "$(changed before "$name")"
done <<'EOF'
refused|refuse|COM7|COM7: the latency timer was not set: the administrator's consent was refused
other-chip|open|COM8|COM8: not an adapter with a latency timer that the system keeps
no-key|open|COM9|COM9: not an adapter with a latency timer that the system keeps
no-port|open|COM250|no such port: COM250
EOF

# Another program holds COM7 (a download in progress): nothing is written under it.
bash scripts/make-sample-image.sh "$work/big.bin" 1048576 >/dev/null
"$WINE64" "$cli_exe" --port COM7 download "$(winpath "$work/big.bin")" </dev/null \
  >"$work/holder.out" 2>"$work/holder.err" &
holder=$!
for _ in $(seq 300); do
  grep -q '^1%' "$work/holder.err" 2>/dev/null && break
  sleep 0.1
done
cli busy adapter COM7 --latency 1
snapshot busy
kill "$sim_pid" 2>/dev/null || true
wait "$holder" || true
expect "busy: exit code" 1 "$(cat "$work/busy.rc")"
expect "busy: the reason" "dbloader-cli: COM7: the latency timer was not set: another program holds \
the port (the device cannot restart under it); close that program and try again" \
  "$(cat "$work/busy.err")"
expect "busy: the registry as it was" "" "$(changed before busy)"

# Consent given: the elevated program writes the one value; the device of a fake key is not
# plugged in, so Windows' restart of it waits for that.
DBLOADER_TEST_ELEVATION=open cli set adapter COM7 --latency 1
snapshot set
expect "set: exit code" 0 "$(cat "$work/set.rc")"
expect "set: what it did" "COM7: latency timer set to 1 ms (it was 16 ms); it takes effect when \
the adapter is plugged in again" "$(cat "$work/set.out")"
expect "set: exactly COM7's LatencyTimer changed" \
  "$(printf '%s\n%s' "$(timer_line - 0x10)" "$(timer_line + 0x1)")" "$(changed before set)"
cli again adapter COM7 --latency 1
expect "again: nothing to do" "COM7: the latency timer is at 1 ms already" "$(cat "$work/again.out")"

# As an administrator (the installer's way): --all sets the adapters that have a timer, and
# leaves the key without PortName alone.
cli all adapter --all --latency 4
snapshot all
expect "all: exit code" 0 "$(cat "$work/all.rc")"
expect "all: COM7 only" "$(printf '%s\n%s' "$(timer_line - 0x1)" "$(timer_line + 0x4)")" \
  "$(changed set all)"

# The installer, as an administrator: silently it leaves the timer as it is; its option, ticked
# by /LATENCY, sets it. Nothing else of the adapters' keys changes.
reg add "$ftdi\\Device Parameters" /v LatencyTimer /t REG_DWORD /d 16 /f
snapshot installer-before
installed='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\dbloader'
"$WINE64" "$setup" /S >>"$work/wine.log" 2>&1
for _ in $(seq 300); do
  "$WINE64" reg query "$installed" /v EstimatedSize >/dev/null 2>&1 && break
  sleep 0.1
done
"$WINE64" reg query "$installed" /v EstimatedSize >/dev/null 2>&1 || fail "installer: not installed"
snapshot installed
expect "installer: the option is off unless ticked" "" "$(changed installer-before installed)"
"$WINE64" "$setup" /S /LATENCY >>"$work/wine.log" 2>&1
for _ in $(seq 300); do
  snapshot ticked
  [ -n "$(changed installer-before ticked)" ] && break
  sleep 0.2
done
expect "installer /LATENCY: COM7's timer set to 1 ms, nothing else" \
  "$(printf '%s\n%s' "$(timer_line - 0x10)" "$(timer_line + 0x1)")" \
  "$(changed installer-before ticked)"

if [ "$failures" -ne 0 ]; then
  echo "Windows adapters: $failures failed (logs in $work)"
  wine_session_end keep
  exit 1
fi
echo "Windows adapters: all passed"
