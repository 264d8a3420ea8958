#!/usr/bin/env bash
# The floors of the house, from the bottom: a folder includes only folders below it (and itself).
# The front ends cli/ and app/ stand side by side on the top floor; the simulator stands apart
# and includes only itself. Prints each include that looks up or sideways, and fails on any.
#
# Usage: check-floors.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

floors=(res image serial protocol records station page "cli app")
declare -A level
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do
    level[$folder]=$i
  done
done

bad=0
check() {  # check FOLDER ALLOWED...: every quoted include of FOLDER's sources names an allowed one
  local folder=$1 file line target
  shift
  local allowed=" $* "
  local number
  while IFS=: read -r file number line; do
    target=${line#*\"}
    target=${target%%/*}
    if [[ $allowed != *" $target "* ]]; then
      echo "$file:$number: $line ($folder/ may not look at $target/)"
      bad=1
    fi
  done < <(grep -rnE '^\s*#\s*include\s+"[A-Za-z_]+/' "$folder" --include='*.h' --include='*.cpp' \
             --include='*.mm' || true)
}

for folder in "${!level[@]}"; do
  allowed=($folder)
  for other in "${!level[@]}"; do
    if [ "${level[$other]}" -lt "${level[$folder]}" ]; then
      allowed+=("$other")
    fi
  done
  check "$folder" "${allowed[@]}"
done
check sim sim

if [ "$bad" -ne 0 ]; then
  echo "check-floors: includes that look up or sideways (floors from the bottom: ${floors[*]}; sim apart)" >&2
  exit 1
fi
echo "check-floors: every include looks down (floors from the bottom: ${floors[*]}; sim apart)"
