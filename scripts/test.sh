#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test twice over:
# warnings as errors under AddressSanitizer + UndefinedBehaviorSanitizer (all tests), and under
# ThreadSanitizer (the tests that run threads). The records' tests get a PostgreSQL server of
# their own for the run (a throwaway cluster on a Unix socket, stopped at the end).
#
# Usage: test.sh [--repeat N]
#   --repeat N   runs each ctest stage's tests up to N times, stopping at a test's first failure
#                (ctest --repeat until-fail:N): timing faults show before they reach CI
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

repeat=1
while [ $# -gt 0 ]; do
  case $1 in
    --repeat)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: --repeat needs a number (1 or more)" >&2; exit 2; }
      repeat=$2
      shift 2
      ;;
    *)
      echo "usage: test.sh [--repeat N]" >&2
      exit 2
      ;;
  esac
done
ctest_args=(--output-on-failure -j "$(nproc)")
[ "$repeat" -eq 1 ] || ctest_args+=(--repeat "until-fail:$repeat")

stage "installing what is missing" bash scripts/deps.sh

stage "formatting" bash -c "git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror"
stage "the floors: every include looks down" bash scripts/check-floors.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

trap 'beside_stop; postgres_stop; restore_kernel_workers; stage_summary' EXIT
trap 'exit 130' INT TERM
echo "== the kernel's workers that carry the ptys' bytes, raised for the run"
raise_kernel_workers
echo "== a PostgreSQL server for the records' tests"
postgres_start
export DBLOADER_TEST_POSTGRES_URL=$postgres_url
echo "$DBLOADER_TEST_POSTGRES_URL"

# The sanitizer builds are optimised as the sanitizers advise (-O1), with line tables only: their
# reports name each frame's file and line, and the builds take about half the time of -O2 -g.
sanitizer_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBLOADER_WERROR=ON
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

asan_build() {
  cmake -S . -B build-asan "${sanitizer_flags[@]}" -DDBLOADER_SANITIZE=address,undefined
  cmake --build build-asan -j "$jobs"
}
stage "AddressSanitizer + UndefinedBehaviorSanitizer build, warnings as errors" asan_build
# The Windows build (the first time, with the libraries it links) goes on beside the tests.
windows_build() {
  configure_windows build-win
  cmake --build build-win -j "$jobs"
}
beside "Windows build (mingw-w64), warnings as errors" windows_build
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests" \
  ctest --test-dir build-asan "${ctest_args[@]}"
stage "fault soak: 100 seeded runs of dbloader-cli against dbloader-sim" \
  build-asan/bin/bench_soak --base-seed 20261212 100
joined "Windows build (mingw-w64), warnings as errors"

# Only what the threaded tests run is built under ThreadSanitizer, beside the Windows tests.
tsan_build() {
  cmake -S . -B build-tsan "${sanitizer_flags[@]}" -DDBLOADER_SANITIZE=thread \
    -DDBLOADER_GUI=OFF -DDBLOADER_BENCH=OFF
  # shellcheck disable=SC2046  # the targets are words
  cmake --build build-tsan -j "$jobs" --target $(test_programs build-tsan threaded)
}
beside "ThreadSanitizer build" tsan_build
stage "Windows tests under Wine" bash scripts/test-windows.sh build-asan
stage "Windows station under Wine" bash scripts/test-windows-station.sh build-asan
stage "Windows dialog and installer under Wine" \
  bash scripts/test-windows-dialog.sh build-asan build-win
stage "Windows adapters' latency timers and the installer's option under Wine" \
  bash scripts/test-windows-adapter.sh build-asan
joined "ThreadSanitizer build"
# The package's build beside the ThreadSanitizer tests; its test below then finds it built.
beside "the Debian package's build" bash scripts/package-deb.sh
stage "ThreadSanitizer tests" ctest --test-dir build-tsan "${ctest_args[@]}" -L threaded
joined "the Debian package's build"

stage "the Debian package, and the permission hints as an ordinary user" bash scripts/test-deb.sh
