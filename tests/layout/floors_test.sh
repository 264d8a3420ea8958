#!/usr/bin/env bash
# The floors' check passes on the tree as it is, and fails, naming the line, on an include that
# looks up (records/ at station/) or sideways (app/ at cli/) planted in a copy.
set -euo pipefail
source_root=$1
check=$source_root/scripts/check-floors.sh
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

bash "$check" "$source_root" >/dev/null || { echo "the tree itself fails the check" >&2; exit 1; }

for folder in res image serial protocol records station page cli app sim; do
  [ -d "$source_root/$folder" ] && cp -r "$source_root/$folder" "$copy/"
done
plant() {  # plant FILE INCLUDE: the check must fail and name it
  local file=$1 include=$2 out
  cp "$source_root/$file" "$copy/$file"
  sed -i "1i #include \"$include\"" "$copy/$file"
  if out=$(bash "$check" "$copy" 2>&1); then
    echo "an include of $include in $file passed the check" >&2
    exit 1
  fi
  grep -qF "$file:1: #include \"$include\"" <<<"$out" || { echo "not named: $out" >&2; exit 1; }
  cp "$source_root/$file" "$copy/$file"
}
plant records/report.cpp station/station.h
plant app/workers.cpp cli/program.h
plant sim/device_sim.cpp serial/serial_port.h
echo "the floors' check holds"
