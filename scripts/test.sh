#!/usr/bin/env bash
# The whole check, as a new user runs it: installs what is missing, configures and builds a
# normal and a sanitized (ASan + UBSan) tree, and runs every test suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_flavour() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

echo "== normal build"
run_flavour build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_flavour build-asan -DLORQ_SANITIZE=ON

echo "== fuzz targets, 15 seconds each"
scripts/fuzz.sh 15
