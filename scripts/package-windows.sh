#!/usr/bin/env bash
# Cross-builds the Windows programs and packs them with the README and a short Windows note:
# build-win/dist/dbloader-VERSION-win64.zip; and the same as an installer (NSIS),
# build-win/dist/dbloader-VERSION-setup.exe
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/deps.sh

configure_windows build-win
cmake --build build-win -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)

name=dbloader-$version-win64
stage=build-win/dist/$name
rm -rf "$stage" "build-win/dist/$name.zip"
mkdir -p "$stage"
for program in dbloader dbloader-cli; do
  exe=build-win/bin/$program.exe
  [ -f "$exe" ] || continue
  # Each program must run on a bare Windows: it may import only what every Windows has.
  extra=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|user32|gdi32|comctl32|comdlg32|shell32|shlwapi|ole32|oleaut32|uxtheme|advapi32|setupapi|msvcrt)\.dll$' || true)
  if [ -n "$extra" ]; then
    echo "$exe needs DLLs a bare Windows lacks: $extra" >&2
    exit 1
  fi
  x86_64-w64-mingw32-strip -o "$stage/$program.exe" "$exe"
done
[ -f "$stage/dbloader-cli.exe" ] || { echo "dbloader-cli.exe was not built" >&2; exit 1; }
cp README.md "$stage/README.md"
sed 's/$/\r/' docs/README-Windows.txt >"$stage/README-Windows.txt"

(cd build-win/dist && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "build-win/dist/$name.zip"
bash scripts/make-installer.sh "$stage" "$version" "build-win/dist/dbloader-$version-setup.exe"
echo "build-win/dist/dbloader-$version-setup.exe"
