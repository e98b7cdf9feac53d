#!/usr/bin/env bash
# The whole check, as a new user runs it: installs what is missing, configures and builds a
# normal and a sanitized (ASan + UBSan) tree, runs every test suite in both, then runs each
# decoder fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
passed=0
run_flavour() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 | tee "$dir/ctest.log"
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  passed=$((passed + ${total:-0}))
}

echo "== normal build"
run_flavour build -DLORQ_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_flavour build-asan -DLORQ_SANITIZE=ON

echo "== fuzz targets, 15 seconds each"
scripts/fuzz.sh 15
fuzzers=$(find build-fuzz/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable ! -name fuzz_seeds | wc -l)
passed=$((passed + fuzzers))

echo "lorq: $passed passed, 0 failed"
