# Shell helpers shared by the scripts (sourced, not run). Paths are relative to the top of the
# source tree, where each script goes first.

# as_root COMMAND...: runs COMMAND as root, through sudo for any other user.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_get ARGS...: apt-get as root, quietly, without asking anything.
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@"
}

# apt_install PACKAGE...: installs those of the Debian packages that are missing, without their
# recommended packages.
apt_install() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt_get update
    apt_get install --no-install-recommends "${missing[@]}"
  fi
}

# configure_windows BUILD: configures BUILD as the Release cross build for 64-bit Windows
# (mingw-w64), warnings as errors, with the libraries it links statically built first into
# BUILD/winlibs (scripts/windows-libs.sh; minutes the first time, nothing after). Every script
# that builds for Windows configures it so, so that they share one build.
configure_windows() {
  bash scripts/windows-libs.sh "$1"
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DDBLOADER_WERROR=ON \
    -DDBLOADER_WINLIBS="$(realpath "$1")/winlibs/prefix" --no-warn-unused-cli >/dev/null
}

# linux_programs BUILD PROGRAM...: makes sure that BUILD/bin holds the Linux programs, building
# those missing; a BUILD not configured yet becomes a Release build without the dialog.
linux_programs() {
  local build=$1 program missing=()
  shift
  for program in "$@"; do
    [ -x "$build/bin/$program" ] || missing+=("$program")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDBLOADER_GUI=OFF \
      -DDBLOADER_TESTS=OFF -DDBLOADER_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target "${missing[@]}"
}

# cpack_packages BUILD: makes the packages of BUILD as packaging/CMakeLists.txt describes them
# and prints their paths, one a line; cpack's own report goes to BUILD/cpack.log.
cpack_packages() {
  if ! (cd "$1" && cpack) >"$1/cpack.log" 2>&1; then
    cat "$1/cpack.log" >&2
    return 1
  fi
  sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$1/cpack.log" |
    xargs -d '\n' realpath --relative-to=.
}

# start_xvfb WORK GEOMETRY: a virtual display of our own; Xvfb picks a free number and writes it
# to a descriptor. Sets xvfb_display (":N") and xvfb_pid; fails when no display comes.
start_xvfb() {
  # The file is made here: the background job's own redirection may come after the first look.
  : >"$1/display"
  Xvfb -displayfd 3 -screen 0 "$2" -noreset 3>>"$1/display" >"$1/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local number
  number=$(first_line "$1/display" 100 0.1) || return 1
  xvfb_display=:$number
}

# first_line FILE TRIES PAUSE: prints FILE's first line once the whole of it is there (its
# newline written), looking up to TRIES times, PAUSE seconds apart; fails when none comes.
first_line() {
  local line=""
  for _ in $(seq "$2"); do
    if [ "$({ wc -l <"$1"; } 2>/dev/null || echo 0)" -ge 1 ]; then
      line=$(head -n 1 "$1")
      if [ -n "$line" ]; then
        printf '%s\n' "$line"
        return 0
      fi
    fi
    sleep "$3"
  done
  return 1
}

# sim_port FILE: waits up to five seconds for dbloader-sim's first line (its port's device path)
# in FILE and prints it; fails when it does not come.
sim_port() {
  first_line "$1" 100 0.05
}

# dialog_caption: the dialog's caption, from its one home (res/dialog_layout.h).
dialog_caption() {
  sed -n 's/^#define DIALOG_LAYOUT_CAPTION "\(.*\)"$/\1/p' res/dialog_layout.h
}

# start_sim NAME OUT PROGRAM ARGS...: starts the simulated device PROGRAM (a dbloader-sim) with
# ARGS in the background, its stdout in OUT and its stderr in OUT.err; adds its pid to the array
# sim_pids and sets the variable NAME to its port's device path once it says it. Fails, showing
# its stderr, when it does not within five seconds.
start_sim() {
  # Locals of names a caller will not pass for NAME.
  local _sim_name=$1 _sim_out=$2 _sim_program=$3 _sim_path
  shift 3
  # The files of a simulator before it on the same port go first: the background job's own
  # redirection may come after the first look, which then read the old simulator's device path
  # (a station under Wine talked to another port's device). A new file, not an emptied one: the
  # old simulator may still be writing its last report into its own.
  rm -f "$_sim_out" "$_sim_out.err"
  "$_sim_program" "$@" >"$_sim_out" 2>"$_sim_out.err" 9>&- &
  sim_pids+=("$!")
  if ! _sim_path=$(sim_port "$_sim_out"); then
    echo "the simulated device did not start:" >&2
    cat "$_sim_out.err" >&2
    return 1
  fi
  printf -v "$_sim_name" '%s' "$_sim_path"
}

# stop_sims: ends every simulator that start_sim started, and waits for them.
stop_sims() {
  local pid
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sim_pids=()
}
sim_pids=()

# same_payload IMAGE SAVED: the payload that a simulated device saved (--save SAVED) is the
# image's, all of IMAGE after its 64 KiB header. The device saves after the download's end: this
# waits up to five seconds for it.
same_payload() {
  for _ in $(seq 100); do
    cmp -s <(tail -c +65537 "$1") "$2" && return 0
    sleep 0.05
  done
  return 1
}

# The verdicts of a test. fail WHAT: a check failed. It is counted in $failures and the test goes
# on; a test that sets fail_fast=1 (its later steps build on the earlier ones) ends at once.
failures=0
fail() {
  if [ -n "${fail_fast:-}" ]; then
    echo "FAIL: $*" >&2
    exit 1
  fi
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect WHAT EXPECTED ACTUAL: the check that ACTUAL is EXPECTED.
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    fail "$1
  expected: $(printf '%q' "$2")
  actual:   $(printf '%q' "$3")"
  fi
}

# postgres_start [tcp]: a throwaway PostgreSQL cluster of our own for the tests and benchmarks:
# initdb into a new temporary folder (as the `postgres` user when we are root, as the server
# refuses root), no TCP, a Unix socket in that folder. Sets postgres_url
# (postgresql:///postgres?...) and postgres_dir; postgres_stop ends it and removes the folder.
# With tcp, for programs under Wine (which has no Unix sockets), it also listens on 127.0.0.1, on
# a free port (postgres_port), with TLS through a self-signed certificate, and postgres_url is
# postgresql://postgres@127.0.0.1:PORT/postgres. Needs Debian's `postgresql` (and python3 and
# openssl for tcp).
postgres_start() {
  local tcp=${1:-} bin
  bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
  [ -x "$bin/initdb" ] || { echo "postgres_start: no PostgreSQL server (apt-get install postgresql)" >&2; return 1; }
  postgres_bin=$bin
  postgres_dir=$(mktemp -d /tmp/dbloader-postgres-XXXXXX)
  mkdir "$postgres_dir/socket"
  postgres_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres:postgres "$postgres_dir"
    postgres_as=(runuser -u postgres --)
  fi
  "${postgres_as[@]}" "$bin/initdb" -D "$postgres_dir/data" -U postgres --auth=trust \
    --no-locale -E UTF8 >"$postgres_dir/initdb.log" 2>&1 ||
    { cat "$postgres_dir/initdb.log" >&2; return 1; }
  local listen="-c listen_addresses=''" try
  if [ "$tcp" = tcp ]; then
    # server.crt and server.key in the data folder are the server's defaults.
    "${postgres_as[@]}" openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$postgres_dir/data/server.key" -out "$postgres_dir/data/server.crt" \
      >"$postgres_dir/openssl.log" 2>&1 || { cat "$postgres_dir/openssl.log" >&2; return 1; }
    "${postgres_as[@]}" chmod 600 "$postgres_dir/data/server.key"
  fi
  # A free port is free when asked, not necessarily when the server binds it: another try then.
  for try in 1 2 3 4 5; do
    if [ "$tcp" = tcp ]; then
      postgres_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      listen="-c listen_addresses=127.0.0.1 -c port=$postgres_port -c ssl=on"
    fi
    postgres_options="$listen -c unix_socket_directories='$postgres_dir/socket'"
    "${postgres_as[@]}" "$bin/pg_ctl" -D "$postgres_dir/data" -l "$postgres_dir/server.log" -w \
      -o "$postgres_options" start >/dev/null && break
    if [ "$tcp" != tcp ] || [ "$try" -eq 5 ] || ! grep -q "could not bind" "$postgres_dir/server.log"; then
      cat "$postgres_dir/server.log" >&2
      return 1
    fi
  done
  if [ "$tcp" = tcp ]; then
    postgres_url="postgresql://postgres@127.0.0.1:$postgres_port/postgres"
  else
    postgres_url="postgresql:///postgres?host=$postgres_dir/socket&user=postgres"
  fi
}

# postgres_away, postgres_back: the server of postgres_start stopped at once, as a crash or a
# pulled cable leaves its clients (pg_ctl stop -m immediate), and started again as it was, on the
# same socket and port.
postgres_away() {
  "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/data" -m immediate -w stop >/dev/null
}
postgres_back() {
  "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/data" -l "$postgres_dir/server.log" \
    -w -o "$postgres_options" start >/dev/null
}

postgres_stop() {
  [ -n "${postgres_dir:-}" ] || return 0
  "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$postgres_dir"
  postgres_dir=""
}

# test_programs BUILD LABEL: the build targets that the tests labelled LABEL run: each program of
# BUILD/bin that a test's command names (the test itself, or a script's programs). Read from the
# test files CMake writes at configure time: before the build, ctest leaves out the command of a
# test whose program is not there yet.
test_programs() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys
build, label = os.path.realpath(sys.argv[1]), sys.argv[2]
bin_dir = build + "/bin/"
commands, labelled = {}, set()
for folder, _, files in os.walk(build):
    if "CTestTestfile.cmake" not in files:
        continue
    for line in open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8"):
        if m := re.match(r"add_test\(\[=\[(.*?)\]=\] (.*)\)$", line):
            commands[m[1]] = re.findall(r'"([^"]*)"', m[2])
        elif m := re.match(r"set_tests_properties\(\[=\[(.*?)\]=\] PROPERTIES .*LABELS \"([^\"]*)\"", line):
            if label in m[2].split(";"):
                labelled.add(m[1])
names = {os.path.basename(arg) for test in labelled for arg in commands.get(test, [])
         if os.path.realpath(arg).startswith(bin_dir)}
print(" ".join(sorted(names)))
PY
}

# stage NAME COMMAND...: runs a stage of a script under a heading, and notes how long it took for
# stage_summary. The script stops at a stage that fails, as set -e has it.
stage_times=()
stage() {
  local name=$1 began
  shift
  echo "== $name"
  began=$(date +%s)
  "$@"
  stage_times+=("$(printf '%5d s  %s' "$(($(date +%s) - began))" "$name")")
}

# beside NAME COMMAND...: starts a stage in the background at the lowest priority (nice 19), so
# that it takes only the processor time that the stages in the foreground leave over (tests wait
# on their devices much of the time); its output goes to build-logs/beside-N.log.
# joined NAME: raises it to the usual priority and waits for it, shows its output (the end of it
# on failure), and notes its time and how long the foreground waited for it. beside_stop: ends
# whatever still runs in the background.
declare -A beside_pids=() beside_logs=() beside_began=()
beside() {
  local name=$1
  shift
  mkdir -p build-logs
  beside_logs[$name]=$PWD/build-logs/beside-${#beside_began[@]}.log
  echo "== $name (in the background, at the lowest priority; its output in ${beside_logs[$name]})"
  beside_began[$name]=$(date +%s)
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    "$@"
  ) >"${beside_logs[$name]}" 2>&1 </dev/null &
  beside_pids[$name]=$!
}
# renice_tree NICE PID: gives PID and every process it started that nice value (raising a
# priority needs root; otherwise it stays as it is).
renice_tree() {
  local child
  for child in $(pgrep -P "$2"); do renice_tree "$1" "$child"; done
  renice -n "$1" -p "$2" >/dev/null 2>&1 || true
}
joined() {
  local name=$1 rc=0 waited
  waited=$(date +%s)
  # Nothing in the foreground wants the processor now: the stage goes on at the usual priority
  # (at nice 19 beside a busy machine's other work it would hardly move).
  renice_tree 0 "${beside_pids[$name]}"
  wait "${beside_pids[$name]}" || rc=$?
  unset "beside_pids[$name]"
  echo "== $name (joined)"
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "${beside_logs[$name]}"
    echo "failed with status $rc; the whole output: ${beside_logs[$name]}"
    return "$rc"
  fi
  tail -n 5 "${beside_logs[$name]}"
  stage_times+=("$(printf '%5d s  %s (in the background; the foreground waited %d s for it)' \
    "$(($(date +%s) - beside_began[$name]))" "$name" "$(($(date +%s) - waited))")")
}
# kill_tree PID: ends PID and every process it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
beside_stop() {
  local pid
  for pid in "${beside_pids[@]}"; do kill_tree "$pid"; done
}

# raise_kernel_workers / restore_kernel_workers: the kernel's workers that carry every pty's bytes
# held at nice -10 for the run, as root, and put back at the end, also when the run is killed
# outright (scripts/kernel-workers.sh says why).
workers_pid=
kernel_workers_script=$(dirname "${BASH_SOURCE[0]}")/kernel-workers.sh
raise_kernel_workers() {
  sh "$kernel_workers_script" raise $$ </dev/null &
  workers_pid=$!
}
restore_kernel_workers() {
  [ -n "$workers_pid" ] || return 0
  kill "$workers_pid" 2>/dev/null || true
  wait "$workers_pid" 2>/dev/null || true
  workers_pid=
  sh "$kernel_workers_script" lower
}

# stage_summary: the stages run so far, with their times.
stage_summary() {
  [ ${#stage_times[@]} -gt 0 ] || return 0
  echo "== stages"
  printf '%s\n' "${stage_times[@]}"
}
