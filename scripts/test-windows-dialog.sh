#!/usr/bin/env bash
# The Windows dialog under Wine and Xvfb, against dbloader-sim mapped to COM ports, and the
# installer: silent install, the installed programs answering, the uninstaller removing them.
#
# Usage: test-windows-dialog.sh [LINUX_BUILD [WINDOWS_BUILD]]   (defaults: build, build-win)
# LINUX_BUILD must hold bin/dbloader-sim; WINDOWS_BUILD is configured with the mingw-w64
# toolchain and built here (dbloader.exe, dbloader-cli.exe, the template's test and the probe);
# the installer is the one scripts/package-windows.sh makes from WINDOWS_BUILD.
#
# The dialog is driven as a user would, with xdotool (typing, clicks, keys); what it shows is
# read without pixels by dialog_probe.exe, which finds it by its caption.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/wine.sh
linux_build=${1:-build}
win_build=${2:-build-win}

echo "== the Windows dialog and installer under Wine"
configure_windows "$win_build"
cmake --build "$win_build" --target dbloader dbloader-cli dialog_probe test_dialog_win32
linux_programs "$linux_build" dbloader-sim

work=$(mktemp -d /tmp/dbloader-windialog-XXXXXX)
export WINEPREFIX=$work/prefix
wine=$WINE64
pids=()
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log "$work"/*.err; do
      [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done
  fi
  # Wine first, while its display is still there.
  [ -d "$WINEPREFIX" ] && wine_stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
# Each step needs the ones before it: the first failure ends the test.
fail_fast=1

start_xvfb "$work" 1024x768x24 || fail "Xvfb did not start"
pids+=("$xvfb_pid")
export DISPLAY=$xvfb_display

# COM5: a good device; COM6: one that refuses every block; COM7: one at the pace of a real line
# (for closing during a download).
wine_prefix "$work" COM5 COM6 COM7

bash scripts/make-sample-image.sh "$work/sample.bin" 65536 >/dev/null
bash scripts/make-sample-image.sh "$work/large.bin" 1048576 >/dev/null
# A Korean and Latin-1 folder and file name, and a stamp of its own: 20170102 = 0x0133C576.
unicode_dir="$work/데이터 Données"
mkdir "$unicode_dir"
unicode_bin="$unicode_dir/샘플 échantillon.bin"
bash scripts/make-sample-image.sh "$unicode_bin" 65536 >/dev/null
printf '\x76\xc5\x33\x01' | dd of="$unicode_bin" bs=1 seek=6 conv=notrunc status=none
sim=$linux_build/bin/dbloader-sim
sim_on "$work" COM5 "$sim" --stamp 20150914 --save "$work/received.bin"
pids+=("$sim_pid")
sim_on "$work" COM6 "$sim" --fault 'block-ack:reply=15x*'
pids+=("$sim_pid")
sim_on "$work" COM7 "$sim" --line-rate 115200
pids+=("$sim_pid")

echo "-- the command line"
version=$($wine "$win_build/bin/dbloader.exe" --version | tr -d '\r')
[[ "$version" == "dbloader "* ]] || fail "dbloader.exe --version said '$version'"
status=0
$wine "$win_build/bin/dbloader.exe" --port COM99 >/dev/null 2>"$work/noport.err" || status=$?
[ "$status" -eq 2 ] && grep -q "no such serial port: COM99" "$work/noport.err" ||
  fail "dbloader.exe --port COM99: status $status, $(cat "$work/noport.err")"

echo "-- the dialog's template"
$wine "$win_build/bin/test_dialog_win32.exe" >"$work/template.log" 2>&1 ||
  { cat "$work/template.log" >&2; fail "the dialog's template"; }

probe() {
  $wine "$win_build/bin/dialog_probe.exe" "$@" 2>"$work/probe.err" | tr -d '\r'
}
expect_dialog() {  # WHAT, then the probe's conditions: waits for them, fails with its state
  local what=$1
  shift
  probe wait --timeout 30000 "$@" >"$work/state.txt" || {
    cat "$work/probe.err" "$work/state.txt" >&2
    fail "$what"
  }
}
center() {  # ID: the control's middle on the screen
  probe state | sed -n "s/^center\.$1=//p"
}
click() {
  # shellcheck disable=SC2046
  xdotool mousemove $(center "$1") click 1
}
type_path() {  # a Linux path typed into the path edit as its Windows path
  click 1001
  xdotool key ctrl+a BackSpace
  xdotool type --delay 5 "$(winpath "$1")"
}
run_dialog() {  # NAME COMPORT: dbloader.exe on that port, in the background; sets $dialog_pid
  $wine "$win_build/bin/dbloader.exe" --port "$2" >"$work/$1.log" 2>&1 &
  dialog_pid=$!
  pids+=("$dialog_pid")
  expect_dialog "$1: the window appears with its caption" window=1
  for _ in $(seq 100); do
    xdotool search --name '^Orvel_BrindleV1\.00$' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$1: no X window with the caption"
}
ready_with_file() {  # NAME COMPORT FILE: the dialog up, its start-up query done, FILE typed in
  run_dialog "$1" "$2"
  expect_dialog "$1: the start-up query shows the device's stamp, at high priority" \
    text.1008=2015/09/14 enabled.1000=1 enabled.1004=1 enabled.1002=0 text.1007= priority=high
  type_path "$3"
  expect_dialog "$1: the typed path shows the file's stamp and enables Start" \
    text.1007=2016/03/21 enabled.1002=1
}
ends_within() {  # SECONDS: the dialog's process has ended within that time
  local deadline=$((SECONDS + $1))
  while kill -0 "$dialog_pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  wait "$dialog_pid" || true
}

echo "-- a download that succeeds"
ready_with_file good COM5 "$work/sample.bin"
# Bin File Load: the open dialog with its filter; a name typed without extension gets ".bin".
cp "$work/sample.bin" "$work/picked.bin"
click 1000
expect_dialog "good: Bin File Load opens the file dialog" box.title=Open
xdotool type --delay 5 "$(winpath "$work/picked")"
xdotool key Return
expect_dialog "good: the picked file is in the edit, with the default extension" \
  "text.1001=$(winpath "$work/picked.bin")" text.1007=2016/03/21 enabled.1002=1 box=
# Text that xdotool cannot type reliably goes in as a paste would: the edit's text set from
# outside, its change checked as a keystroke's.
winpath "$unicode_bin" | probe set-text 1001 ||
  fail "good: could not set the path: $(cat "$work/probe.err")"
expect_dialog "good: a Korean and Latin-1 path shows its file's stamp" text.1007=2017/01/02 \
  enabled.1002=1
click 1002
expect_dialog "good: Success Download!" "box=Success Download!" box.title=dbloader box.icon=1 \
  enabled.1002=0 enabled.1000=0 enabled.1004=0
state=$(probe state)
grep -qx "progress=$(sed -n 's/^progress.max=//p' <<<"$state")" <<<"$state" ||
  fail "good: the bar is not full at the end: $(grep ^progress <<<"$state" | tr '\n' ' ')"
same_payload "$unicode_bin" "$work/received.bin" ||
  fail "good: the device did not receive the file's payload"
xdotool key Return
expect_dialog "good: after the box the device shows the file's stamp, the buttons come back" \
  box= text.1008=2017/01/02 enabled.1000=1 enabled.1002=1 enabled.1004=1
xdotool key Escape
ends_within 10 || fail "good: Escape did not end the program"

echo "-- Enter in the path edit"
run_dialog enter COM5
expect_dialog "enter: the start-up query" enabled.1000=1
click 1001
xdotool key Return  # no default button: the dialog's OK, which ends it
ends_within 10 || fail "enter: Enter in the path edit did not end the program"

echo "-- a device that refuses every block"
ready_with_file bad COM6 "$work/sample.bin"
click 1002
expect_dialog "bad: Fail Download!" "box=Fail Download!" box.title=dbloader text.1008=----/--/-- \
  progress=0
# Closed from outside (as by the task bar) while the worker's box is open: the box goes, the
# worker ends, then the dialog.
probe post-close
ends_within 10 || fail "bad: closing while the box was open did not end the program"

echo "-- closing during a download"
ready_with_file paced COM7 "$work/large.bin"
click 1002
expect_dialog "paced: the download is under way" 'progress>=40' enabled.1002=0
started=$SECONDS
xdotool key alt+F4  # the close box's command
ends_within 10 || fail "paced: closing during the download did not end the program"
echo "closed during the download: ended within $((SECONDS - started)) s"

echo "-- the installer"
bash scripts/package-windows.sh "$win_build" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "package-windows.sh"; }
setup=$(tail -n 1 "$work/package.log")
[[ $setup == *-setup.exe && -f $setup ]] ||
  { cat "$work/package.log" >&2; fail "package-windows.sh made no setup"; }
$wine "$setup" /S
dir="$WINEPREFIX/drive_c/Program Files/dbloader"
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/dbloader.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\dbloader'
for _ in $(seq 100); do [ -e "$dir/uninstall.exe" ] && break; sleep 0.1; done
for file in dbloader.exe dbloader-cli.exe uninstall.exe; do
  [ -f "$dir/$file" ] || fail "installer: $file is not in Program Files"
done
[ -f "$link" ] || fail "installer: no Start-menu shortcut"
$wine reg query "$key" /v UninstallString >/dev/null 2>&1 || fail "installer: no uninstall entry"
version=$($wine 'C:\Program Files\dbloader\dbloader-cli.exe' --version | tr -d '\r')
[[ "$version" == "dbloader-cli "* ]] || fail "installer: dbloader-cli.exe --version said '$version'"
echo "installed: $version"
$wine 'C:\Program Files\dbloader\uninstall.exe' /S
# The uninstaller runs on from a copy of itself in the temporary folder.
for _ in $(seq 200); do [ -e "$dir" ] || [ -e "$link" ] || break; sleep 0.1; done
[ ! -e "$dir" ] || fail "uninstaller: $(ls "$dir") left in Program Files"
[ ! -e "$link" ] || fail "uninstaller: the shortcut is left"
! $wine reg query "$key" >/dev/null 2>&1 || fail "uninstaller: the uninstall entry is left"
echo "the Windows dialog and installer: all passed"
