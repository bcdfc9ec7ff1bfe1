#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with clang's
# AddressSanitizer + UndefinedBehaviorSanitizer and the fuzz targets) and runs
# the whole test suite on both builds under an X display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQOS_SANITIZE=ON -DQOS_FUZZ=ON >/dev/null
cmake --build build-asan

jobs=$(nproc)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
status=0
echo "== tests: standard build"
bash scripts/with-x.sh ctest --test-dir build -j"$jobs" --output-on-failure || status=1
echo "== tests: sanitizer build"
bash scripts/with-x.sh ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=1
exit $status
