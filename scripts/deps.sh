#!/usr/bin/env bash
# Installs the Debian packages that are missing, for one of two jobs:
#   deps.sh main   what the main job (scripts/run.sh) needs: the compiler, CMake, Ninja, Qt and the
#                  libraries the programs link
#   deps.sh all    that, and what the tests, the packages and the Windows build need (the
#                  default)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

main=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev
  nlohmann-json3-dev libsqlite3-dev libpq-dev libboost-dev
)
tests=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool imagemagick fonts-dejavu-core
  clang-format procps time
  dpkg-dev file help2man lintian man-db
  postgresql
  chromium python3 python3-websocket curl
  g++-mingw-w64-x86-64 wine wine64 nsis
  stress-ng strace
)

case ${1:-all} in
  main) apt_install "${main[@]}" ;;
  all) apt_install "${main[@]}" "${tests[@]}" ;;
  *)
    echo "usage: deps.sh [main|all]" >&2
    exit 2
    ;;
esac
