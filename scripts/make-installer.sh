#!/usr/bin/env bash
# Makes the Windows installer with NSIS (Debian's nsis) from a folder that holds the programs as
# they ship: dbloader.exe, dbloader-cli.exe, README.md and README-Windows.txt.
# scripts/package-windows.sh runs it on the zip's folder.
# Usage: make-installer.sh FOLDER VERSION OUT.exe
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
[ $# -eq 3 ] || { echo "usage: make-installer.sh FOLDER VERSION OUT.exe" >&2; exit 2; }
folder=$(cd "$1" && pwd)
version=$2
out=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")

command -v makensis >/dev/null || apt_install nsis
for file in dbloader.exe dbloader-cli.exe README.md README-Windows.txt; do
  [ -f "$folder/$file" ] || { echo "$folder/$file is missing" >&2; exit 1; }
done
makensis -V2 -NOCD -DVERSION="$version" -DDIST="$folder" -DOUTFILE="$out" res/installer.nsi
