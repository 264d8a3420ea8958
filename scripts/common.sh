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
