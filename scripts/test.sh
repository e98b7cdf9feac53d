#!/usr/bin/env bash
# The whole check, as a new user runs it: installs what is missing, configures and builds a
# normal (Release) and a sanitized (ASan + UBSan) tree and runs every test suite in both, runs
# the asynchronous suites (runtime, QUIC) under ThreadSanitizer, then runs each decoder fuzzer
# for a short bounded time. Warnings are errors in every tree. Prints the wall time of each
# phase and of the whole, and the CPU time of the whole.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# cpu_seconds: sets cpu to the user + system seconds of the commands this shell has waited for,
# from the shell's own accounting (`times` counts for the shell it runs in, never a subshell).
cpu_seconds() {
  times > "$times_file"
  cpu=$(tail -n 1 "$times_file" | awk '{
    s = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] }
    printf "%.0f", s }')
}
# phase NAME COMMAND...: runs COMMAND and prints its wall time and CPU time.
phase() {
  local name=$1 t=$SECONDS cpu before; shift
  cpu_seconds
  before=$cpu
  "$@"
  cpu_seconds
  echo "-- $name: $((SECONDS - t)) s wall, $((cpu - before)) s CPU"
}

phase setup bash scripts/setup.sh

jobs=$(nproc)
passed=0
# run_flavour DIR TYPE LABELS TARGETS CMAKE-OPTIONS...: builds TARGETS ("all" for everything)
# and runs the tests whose label matches LABELS.
run_flavour() {
  local dir=$1 type=$2 labels=$3 targets=$4; shift 4
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DLORQ_WERROR=ON "$@" >/dev/null
  phase "$dir: build" cmake --build "$dir" -j "$jobs" --target $targets
  phase "$dir: tests" ctest --test-dir "$dir" -j "$jobs" -L "$labels" --output-on-failure --timeout 300 \
    | tee "$dir/ctest.log"
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  passed=$((passed + ${total:-0}))
}

echo "== normal build"
# Release flags at -O2 rather than CMake's -O3: the same checks, for a ninth less compile time.
run_flavour build Release . all -DLORQ_BENCH=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_flavour build-asan RelWithDebInfo . all -DLORQ_SANITIZE=ON
echo "== ThreadSanitizer build (the asynchronous suites)"
run_flavour build-tsan RelWithDebInfo 'runtime|quic|ffi' 'runtime-tests quic-tests ffi-tests abi-stress abi-shutdown_race abi-make-certificate' -DLORQ_SANITIZE_THREAD=ON

echo "== fuzz targets, 10 seconds each"
LORQ_WERROR=ON phase "build-fuzz: build and run" scripts/fuzz.sh 10
fuzzers=$(find build-fuzz/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable ! -name fuzz_seeds | wc -l)
passed=$((passed + fuzzers))

# CPU time of everything this script ran (user + system).
cpu_seconds
minutes=$(awk -v s="$cpu" 'BEGIN { printf "%.1f", s / 60 }')
echo "-- total: $((SECONDS - start)) s wall, $minutes CPU-minutes (user + system)"
echo "lorq: $passed passed, 0 failed"
