#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

apt_install \
  g++ cmake ninja-build pkg-config git \
  libgtest-dev libgmock-dev libbenchmark-dev \
  qt6-base-dev xvfb xdotool imagemagick fonts-dejavu-core \
  clang-format procps time \
  dpkg-dev file help2man lintian man-db \
  nlohmann-json3-dev \
  g++-mingw-w64-x86-64 wine wine64 nsis
