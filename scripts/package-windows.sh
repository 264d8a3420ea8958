#!/usr/bin/env bash
# Cross-builds the Windows programs and packs them, with the README and a short Windows note,
# with CMake and CPack (packaging/CMakeLists.txt): BUILD/dist/dbloader-VERSION-win64.zip, and the
# same as an installer (NSIS, res/installer.nsi), BUILD/dist/dbloader-VERSION-setup.exe. The
# packages' paths are the last two lines.
# Usage: package-windows.sh [BUILD]   (default: build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build=${1:-build-win}
bash scripts/deps.sh

configure_windows "$build"
cmake --build "$build" -j "$(nproc)"
cpack_packages "$build"
