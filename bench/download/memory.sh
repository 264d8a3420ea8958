#!/bin/sh
# Peak resident size of `dbloader-cli download` for a 1 MiB and an 8 MiB image, each against its
# own dbloader-sim. The image is read block by block, so the two should differ by little.
# usage: bench/download/memory.sh [BUILD_DIR]      (default: build)
set -eu

build=${1:-build}
cli=$build/bin/dbloader-cli
simulator=$build/bin/dbloader-sim
for program in "$cli" "$simulator" /usr/bin/time; do
    [ -x "$program" ] || { echo "memory.sh: $program not found" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bench-memory-XXXXXX)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A DB image of $2 bytes: size word 0, "ZOLT", stamp 20150914, then a payload of pseudo-random
# bytes from offset 65536.
make_image() {
    {
        printf '\000\000ZOLT\202\172\063\001'
        head -c $((65536 - 10)) /dev/zero
        head -c $(($2 - 65536)) /dev/urandom
    } > "$1"
}

peak_kib() {
    image=$1
    mkfifo "$work/sim.out"
    "$simulator" > "$work/sim.out" &
    sim_pid=$!
    exec 3< "$work/sim.out"
    read -r device <&3
    /usr/bin/time -v -o "$work/time.txt" "$cli" --port "$device" download "$image" \
        > "$work/cli.out" 2> /dev/null || { echo "memory.sh: download failed" >&2; exit 1; }
    tail -n 1 "$work/cli.out" | grep -qx 'Success Download!'
    kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    exec 3<&-
    rm -f "$work/sim.out"
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt"
}

make_image "$work/1mib.bin" $((1 << 20))
make_image "$work/8mib.bin" $((8 << 20))
small=$(peak_kib "$work/1mib.bin")
large=$(peak_kib "$work/8mib.bin")
echo "peak RSS of dbloader-cli download: 1 MiB image ${small} KiB, 8 MiB image ${large} KiB," \
     "difference $((large - small)) KiB"
