# Shell helpers shared by the scripts (sourced, not run).

# sim_port FILE: waits up to five seconds for dbloader-sim's first line (its port's device path)
# in FILE and prints it; fails when it does not come.
sim_port() {
  local port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$1" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || return 1
  printf '%s\n' "$port"
}

# Wine for the Windows programs: a prefix of our own, never the user's.
WINE=/usr/lib/wine/wine64  # Debian 12 does not put wine64 on PATH

# wine_prefix DIR: a fresh prefix in DIR/prefix (exported as WINEPREFIX), booted headless; no
# Mono or Gecko prompts.
wine_prefix() {
  export WINEPREFIX=$1/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  DISPLAY= "$WINE" wineboot -i >"$1/wineboot.log" 2>&1
  wineserver -w
}

# wine_com_ports COMn=PTY...: maps each pty to a COM port of the prefix; Wine lists them under
# HARDWARE\DEVICEMAP\SERIALCOMM when the prefix next starts, so this waits for it to stop.
wine_com_ports() {
  local pair
  for pair in "$@"; do
    "$WINE" reg add 'HKLM\Software\Wine\Ports' /v "${pair%%=*}" /t REG_SZ /d "${pair#*=}" /f \
      >/dev/null
  done
  wineserver -w
}
