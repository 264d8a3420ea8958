#!/usr/bin/env bash
# The Debian package and the permission hints, as users meet them: the package is built, checked
# by lintian, installed with dpkg; the installed programs are run (version, manual page, a
# download into the installed simulator, bash completion), then as an ordinary user on ports it
# may and may not open; at the end the package is removed and purged, leaving nothing behind.
# Needs root (dpkg, a test user); one run at a time on a machine (a lock).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "test-deb: skipped, needs root (installs the package, makes a test user)"
  exit 0
fi

# The package puts files in /usr/bin: one run of this test at a time on this machine.
exec 9>/run/lock/dbloader-test-deb.lock
flock -w 1200 9

user=dbloader-test
work=$(mktemp -d /tmp/dbloader-test-deb-XXXXXX)
chmod 755 "$work"
made_user=""

cleanup() {
  stop_sims
  dpkg -P dbloader >/dev/null 2>&1 || true
  if [ -n "$made_user" ]; then userdel "$user" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the package"
deb=$(bash scripts/package-deb.sh | tail -n 1)
version=$(dpkg-deb -f "$deb" Version)
lintian --fail-on error "$deb" || fail "lintian reports errors"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libqt6widgets6* && $depends == *libc6* && $depends == *libsqlite3-0* &&
  $depends == *libpq5* ]] || fail "dependencies: $depends"

# A package left by an interrupted run goes first.
dpkg -P dbloader >/dev/null 2>&1 || true
# Minimal images exclude manual pages and documents from every package; ours are part of the test.
dpkg -i --path-include='/usr/share/man/man1/dbloader*' --path-include='/usr/share/doc/dbloader/*' \
  "$deb" >/dev/null
expect "installed dbloader-cli --version" "dbloader-cli $version" "$(/usr/bin/dbloader-cli --version | head -n 1)"
/usr/bin/dbloader-cli --version | sed -n 2p | grep -q '^records: SQLite [0-9.]*, libpq [0-9.]*$' ||
  fail "installed dbloader-cli --version names no database libraries: $(/usr/bin/dbloader-cli --version)"
for page in dbloader dbloader-cli dbloader-sim; do
  expect "man -w $page" "/usr/share/man/man1/$page.1.gz" "$(man -w "$page" 2>&1)"
done
for f in /usr/share/applications/dbloader.desktop /usr/share/icons/hicolor/{16x16,32x32,128x128}/apps/dbloader.png \
  /usr/share/doc/dbloader/copyright /usr/share/doc/dbloader/README.md.gz; do
  [ -f "$f" ] || fail "not installed: $f"
done

echo "== a download from the installed dbloader-cli into the installed dbloader-sim"
bash scripts/make-sample-image.sh "$work/sample.bin" 4096 >/dev/null
start_sim port "$work/device.out" /usr/bin/dbloader-sim --save "$work/received.bin"
expect "download" "Success Download!" \
  "$(/usr/bin/dbloader-cli --port "$port" download "$work/sample.bin" 2>"$work/download.err" | tail -n 1)"
same_payload "$work/sample.bin" "$work/received.bin" || fail "the device holds another payload"
expect "version after the download" "2016/03/21" "$(/usr/bin/dbloader-cli --port "$port" version)"

echo "== records: a log imported into SQLite by the installed dbloader-cli, and its report"
printf '%s\n' '{"run":"r1","unit":1,"start":"2026-01-02T03:04:05.000Z","end":"2026-01-02T03:05:35.000Z","outcome":"written","duration_s":90}' \
  >"$work/units.jsonl"
expect "import" "import: 1 records read: 1 units added, 0 completed, 0 there already" \
  "$(/usr/bin/dbloader-cli import "$work/units.jsonl" --db "$work/units.db" 2>&1)"
expect "report" "all,1,1,0,0,0,0,100.00,90.000,90.000" \
  "$(/usr/bin/dbloader-cli report "$work/units.db" --csv 2>&1 | sed -n 2p)"

echo "== bash completion, held to the installed dbloader-cli --help"
bash tests/packaging/completion_test.sh /usr/share/bash-completion/completions/dbloader-cli \
  /usr/bin/dbloader-cli || fail "bash completion"

echo "== an ordinary user on ports it may and may not open"
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  made_user=1
fi
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$work" "$@"
}
# The sims run as root; their ports are given the rights of the case: "refused" as a USB serial
# adapter is on Debian (root:dialout 0660, the user not in dialout), "open" and "mute" owned by
# the user. "mute" has nothing attached.
start_sim refused "$work/refused.out" /usr/bin/dbloader-sim
start_sim open "$work/open.out" /usr/bin/dbloader-sim --stamp 20200229
start_sim mute "$work/mute.out" /usr/bin/dbloader-sim --mute
chown root:dialout "$refused" && chmod 0660 "$refused"
chown "$user" "$open" "$mute" && chmod 0600 "$open" "$mute"
hint="permission denied on $refused: add your user to the group that owns it (sudo usermod -aG dialout $user), then log in again"

set +e
out=$(as_user /usr/bin/dbloader-cli --port "$refused" version 2>"$work/err")
code=$?
set -e
expect "a single refused port: exit code" "1" "$code"
expect "a single refused port: the stamp field" "----/--/--" "$out"
expect "a single refused port: the reason" "dbloader-cli: no device answered: $hint" "$(cat "$work/err")"

expect "one refused, one working port: the device is found" "2020/02/29" \
  "$(as_user /usr/bin/dbloader-cli --port "$refused" --port "$open" version 2>&1)"

set +e
as_user /usr/bin/dbloader-cli --port "$mute" --port "$refused" version >/dev/null 2>"$work/err"
code=$?
set -e
expect "one refused, one silent port: exit code" "1" "$code"
expect "one refused, one silent port: the refused port is named" \
  "dbloader-cli: no device answered: $hint" "$(cat "$work/err")"

expect "ports: whether the user may open each" \
  "${refused#/dev/}		permission denied (group dialout)
${open#/dev/}		ok" "$(as_user /usr/bin/dbloader-cli --port "$refused" --port "$open" ports)"

# The dialog: its query finds no device and says why on stderr (the tooltip is tested with the
# window in the unit tests).
# Started straight from this shell (not through a function), so that $! is the dialog itself.
setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$work" QT_QPA_PLATFORM=offscreen \
  XDG_RUNTIME_DIR="$work" /usr/bin/dbloader --port "$refused" >/dev/null 2>"$work/dialog.err" 9>&- &
dialog=$!
for _ in $(seq 200); do
  grep -qF "$hint" "$work/dialog.err" && break
  sleep 0.1
done
kill "$dialog" 2>/dev/null || true
wait "$dialog" 2>/dev/null || true
kill -0 "$dialog" 2>/dev/null && fail "the dialog did not end"
grep -qxF "no device answered: $hint" "$work/dialog.err" && echo "ok: the dialog's hint on stderr" ||
  { fail "the dialog's hint on stderr"; cat "$work/dialog.err"; }

echo "== removal"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
dpkg -r dbloader >/dev/null
dpkg -P dbloader >/dev/null 2>&1  # nothing is left to purge without conffiles
dpkg-query -W dbloader >/dev/null 2>&1 && fail "dpkg still knows dbloader after the purge"
for f in $files; do
  [ -e "$f" ] && fail "left behind: $f"
done
[ -e /usr/share/doc/dbloader ] && fail "left behind: /usr/share/doc/dbloader"
[ "$failures" -eq 0 ] && echo "ok: removed and purged, nothing left behind"

if [ "$failures" -ne 0 ]; then
  echo "test-deb: $failures failure(s)"
  exit 1
fi
echo "test-deb: all passed"
