#!/usr/bin/env bash
# The whole check, as a new user runs it: installs what is missing, configures and builds a
# normal and a sanitized (ASan + UBSan) tree and runs every test suite in both, runs the
# asynchronous suites (runtime, QUIC) under ThreadSanitizer, then runs each decoder fuzzer for
# a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
passed=0
# run_flavour DIR LABELS TARGETS CMAKE-OPTIONS...: builds TARGETS ("all" for everything) and
# runs the tests whose label matches LABELS.
run_flavour() {
  local dir=$1 labels=$2 targets=$3; shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target $targets
  ctest --test-dir "$dir" -j "$jobs" -L "$labels" --output-on-failure --timeout 300 | tee "$dir/ctest.log"
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  passed=$((passed + ${total:-0}))
}

echo "== normal build"
run_flavour build . all -DLORQ_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_flavour build-asan . all -DLORQ_SANITIZE=ON
echo "== ThreadSanitizer build (the asynchronous suites)"
run_flavour build-tsan 'runtime|quic' 'runtime-tests quic-tests' -DLORQ_SANITIZE_THREAD=ON

echo "== fuzz targets, 15 seconds each"
scripts/fuzz.sh 15
fuzzers=$(find build-fuzz/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable ! -name fuzz_seeds | wc -l)
passed=$((passed + fuzzers))

echo "lorq: $passed passed, 0 failed"
