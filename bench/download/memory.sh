#!/usr/bin/env bash
# Peak resident size of `dbloader-cli download` for a 1 MiB and an 8 MiB image, each against its
# own dbloader-sim. The image is read block by block, so the two should differ by little.
# usage: bench/download/memory.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/common.sh

build=${1:-build}
cli=$build/bin/dbloader-cli
simulator=$build/bin/dbloader-sim
for program in "$cli" "$simulator" /usr/bin/time; do
  [ -x "$program" ] || { echo "memory.sh: $program not found" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-memory-XXXXXX)
trap 'stop_sims; rm -rf "$work"' EXIT

peak_kib() {  # IMAGE: the download's peak resident size in KiB
  local device
  start_sim device "$work/sim.out" "$simulator"
  /usr/bin/time -v -o "$work/time.txt" "$cli" --port "$device" download "$1" \
    >"$work/cli.out" 2>/dev/null || { echo "memory.sh: download failed" >&2; exit 1; }
  tail -n 1 "$work/cli.out" | grep -qx 'Success Download!'
  stop_sims
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt"
}

bash scripts/make-sample-image.sh "$work/1mib.bin" $(((1 << 20) - 65536)) >/dev/null
bash scripts/make-sample-image.sh "$work/8mib.bin" $(((8 << 20) - 65536)) >/dev/null
small=$(peak_kib "$work/1mib.bin")
large=$(peak_kib "$work/8mib.bin")
echo "peak RSS of dbloader-cli download: 1 MiB image ${small} KiB, 8 MiB image ${large} KiB," \
  "difference $((large - small)) KiB"
