#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh            every target for 15 seconds (scripts/test.sh runs 10)
#   scripts/fuzz.sh 600        every target for ten minutes
#   scripts/fuzz.sh 60 header  only fuzz_header, for a minute
# LORQ_WERROR=ON in the environment makes warnings errors (scripts/test.sh sets it).
# A crash stops the run with a non-zero exit; the crashing input is left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
only=${2:-}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORQ_FUZZ=ON -DLORQ_TESTS=OFF -DLORQ_WERROR="${LORQ_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)"

mkdir -p "$dir/crashes"
"$dir/fuzz/fuzz_seeds" "$dir/seeds"
for target in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$target")
  [ "$name" = fuzz_seeds ] && continue
  [ -n "$only" ] && [ "$name" != "fuzz_$only" ] && continue
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$dir/seeds/$name" ] && seeds=("$dir/seeds/$name")
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$dir/crashes/$name-" \
    "$corpus" "${seeds[@]}" 2>"$dir/$name.log" || { tail -n 40 "$dir/$name.log"; exit 1; }
  grep -E '^#[0-9]+ *DONE' "$dir/$name.log" || tail -n 1 "$dir/$name.log"
done
