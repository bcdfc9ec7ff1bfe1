#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with clang's
# AddressSanitizer + UndefinedBehaviorSanitizer and the fuzz targets) and runs
# the whole test suite on both builds under an X display. Its last line says
# whether every test passed, and if not, which build's tests failed.
set -euo pipefail
cd "$(dirname "$0")/.."
verdict="test.sh: set-up or a build failed; no test ran"
trap 'echo "$verdict"' EXIT
bash scripts/setup.sh

gen=(-G Ninja)
[ -f build-asan/CMakeCache.txt ] && gen=()  # keep the generator it was made with
cmake -S . -B build-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQOS_SANITIZE=ON -DQOS_FUZZ=ON >/dev/null
cmake --build build-asan

jobs=$(nproc)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
failed=()
for dir in build build-asan; do
  # Everything but the sessions on the fixed IPC keys runs in parallel; the
  # sessions (label "ipc") then run one at a time on an otherwise idle machine.
  ok=1
  verdict="test.sh: stopped while the tests of $dir ran"
  echo "== tests: $dir"
  bash scripts/with-x.sh ctest --test-dir "$dir" -LE ipc -j"$jobs" --output-on-failure || ok=""
  echo "== sessions on the IPC keys: $dir"
  bash scripts/with-x.sh ctest --test-dir "$dir" -L ipc --output-on-failure || ok=""
  [ -n "$ok" ] || failed+=("$dir")
done
if [ ${#failed[@]} -eq 0 ]; then
  verdict="test.sh: every test passed (build, build-asan)"
  exit 0
fi
verdict="test.sh: tests failed in ${failed[*]}"
exit 1
