#!/usr/bin/env bash
# Makes the Windows installer, BUILD/dist/dbloader-VERSION-setup.exe, with NSIS (Debian's nsis)
# from a Windows build: dbloader.exe and dbloader-cli.exe, with the README beside them.
# scripts/package-windows.sh runs it after the build; it prints the installer's path.
# Usage: make-installer.sh [WINDOWS_BUILD]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}

command -v makensis >/dev/null || {
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nsis
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no Windows build in $build" >&2; exit 1; }
for program in dbloader.exe dbloader-cli.exe; do
  [ -f "$build/bin/$program" ] || { echo "$build/bin/$program is missing" >&2; exit 1; }
done

stage=$(mktemp -d /tmp/dbloader-installer-XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp "$build/bin/dbloader.exe" "$build/bin/dbloader-cli.exe" README.md "$stage/"
mkdir -p "$build/dist"
out=$(cd "$build/dist" && pwd)/dbloader-$version-setup.exe
makensis -V2 -NOCD -DVERSION="$version" -DDIST="$stage" -DOUTFILE="$out" res/installer.nsi >&2
echo "$out"
