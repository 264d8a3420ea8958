#!/usr/bin/env bash
# Builds the Debian package build-deb/dbloader_VERSION_ARCH.deb with CMake and CPack: the three
# programs, the desktop entry and icons, manual pages made from the programs' --help, bash
# completion for dbloader-cli, the README and the copyright (packaging/CMakeLists.txt says what
# goes where). VERSION is the project version of CMakeLists.txt; the dependencies are computed
# from the binaries (dpkg-shlibdeps).
#   bash scripts/package-deb.sh            build the package (its path is the last line)
#   bash scripts/package-deb.sh --install  build it, then install it with what it depends on
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_after=""
case "${1:-}" in
  "") ;;
  --install) install_after=1 ;;
  *) echo "usage: package-deb.sh [--install]" >&2; exit 2 ;;
esac
bash scripts/deps.sh

build="build-deb"
# Debian's hardening flags (fortify, stack protector, relro, now, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDBLOADER_TESTS=OFF \
  -DDBLOADER_BENCH=OFF -DDBLOADER_GUI=ON -DDBLOADER_MANPAGES=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$build" -j "$(nproc)"
deb=$(cpack_packages "$build")

if [ -n "$install_after" ]; then
  # apt-get brings in what the package depends on; dpkg -i alone would not.
  apt_get install "./$deb"
fi
echo "$deb"
