#!/usr/bin/env bash
# Writes a sample DB image: size word 0, magic "ZOLT", stamp 2016/03/21, 256 KiB of payload.
# Usage: make-sample-image.sh OUT.bin [PAYLOAD_BYTES]
set -euo pipefail
out=${1:?usage: make-sample-image.sh OUT.bin [PAYLOAD_BYTES]}
payload=${2:-262144}
# 20160321 = 0x01339F41, stored least significant byte first.
printf '\x00\x00ZOLT\x41\x9f\x33\x01' > "$out"
truncate -s 65536 "$out"
head -c "$payload" /dev/urandom >> "$out"
echo "$out: $(stat -c %s "$out") bytes, stamp 2016/03/21"
