#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test twice over:
# warnings as errors under AddressSanitizer + UndefinedBehaviorSanitizer (all tests), and under
# ThreadSanitizer (the tests that run threads).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBLOADER_WERROR=ON \
  -DDBLOADER_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== fault soak: 100 seeded runs of dbloader-cli against dbloader-sim"
build-asan/bin/bench_soak --base-seed 20261212 100

bash scripts/test-windows.sh build-asan
bash scripts/test-windows-station.sh build-asan
bash scripts/test-windows-dialog.sh build-asan build-win

echo "== ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBLOADER_WERROR=ON \
  -DDBLOADER_SANITIZE=thread -DDBLOADER_GUI=OFF -DDBLOADER_BENCH=OFF
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded

echo "== the Debian package, and the permission hints as an ordinary user"
bash scripts/test-deb.sh
