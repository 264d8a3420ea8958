# Shell helpers for running the Windows build under Wine (sourced, not run). Needs common.sh.

WINE64=/usr/lib/wine/wine64

# wine_prefix WORK PORT...: a fresh Wine prefix in WORK/prefix whose COM ports (e.g. COM5) are
# the links WORK/links/com5 ..., which sim_on points at simulated devices, so nothing depends on
# a pty number. Wine reads its port map when its server starts, hence the restart after the map
# is written. The first program after a start launches Wine's services, which keep that
# program's output open: it writes to a log. wine_stop ends the server.
wine_prefix() {
  local work=$1
  shift
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  mkdir -p "$work/links"
  wine_start "$work"
  local port
  for port in "$@"; do
    ln -sfn "$work/nothing" "$work/links/${port,,}"
    "$WINE64" reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$work/links/${port,,}" \
      /f >>"$work/wine.log" 2>&1
  done
  wineserver -k
  wineserver -w
  wine_start "$work"
}
wine_start() {
  # Wine's server does what the system's kernel does on Windows (the serial ports' time-outs
  # among it), and a kernel is not held up by a loaded machine's programs: it asks for a higher
  # priority where the system grants it (root), as the simulated devices do.
  nice -n -10 wineserver -p >>"$1/wineserver.log" 2>&1 &
  "$WINE64" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' >>"$1/wine.log" 2>&1 || true
  # While Wine's own services are still starting, a program can fail to start at all (exit 1,
  # not a word of output): wait until one runs.
  local try
  for try in $(seq 40); do
    "$WINE64" cmd /c echo ready 2>>"$1/wine.log" </dev/null | grep -q ready && return 0
    sleep 0.25
  done
  echo "Wine does not start programs" >&2
  return 1
}
wine_stop() {
  wineserver -k 2>/dev/null || true
}

# sim_on WORK PORT SIM ARGS...: starts the simulator SIM with ARGS and points PORT's link at its
# pty (start_sim in common.sh); its pid in sim_pid, and added to $sims (which wine_session ends).
# Its output goes to WORK/sim-PORT.out and .out.err.
sim_on() {
  local work=$1 port=${2,,} sim=$3
  shift 3
  local path
  start_sim path "$work/sim-$port.out" "$sim" "$@"
  sim_pid=${sim_pids[-1]}
  sims+=("$sim_pid")
  ln -sfn "$path" "$work/links/$port"
}

# winpath PATH: the Windows path of a Linux path (Z: is the Linux root under Wine).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# wine_session NAME PORT...: the frame of a script under Wine: a work folder in $work
# (/tmp/dbloader-NAME-XXXXXX), a fresh Wine prefix there with these COM ports (wine_prefix), and,
# at the script's end, every simulator whose pid is in $sims ended, Wine stopped and the folder
# removed. wine_session_end keep: the same at once, keeping the folder (its logs).
wine_session() {
  local name=$1
  shift
  work=$(mktemp -d "/tmp/dbloader-$name-XXXXXX")
  sims=()
  trap wine_session_end EXIT
  wine_prefix "$work" "$@"
}
wine_session_end() {
  trap - EXIT
  local pid
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wine_stop
  [ "${1:-}" = keep ] || rm -rf "$work"
}

# wine_bench_programs LINUX_BUILD: dbloader-cli.exe built in build-win and the Linux programs in
# LINUX_BUILD (built where missing); their paths in win_cli, sim_exe and linux_cli.
wine_bench_programs() {
  configure_windows build-win
  cmake --build build-win --target dbloader-cli >/dev/null
  linux_programs "$1" dbloader-sim dbloader-cli >/dev/null
  win_cli=$PWD/build-win/bin/dbloader-cli.exe
  sim_exe=$(realpath "$1")/bin/dbloader-sim
  linux_cli=$(realpath "$1")/bin/dbloader-cli
}
