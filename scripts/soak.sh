#!/usr/bin/env bash
# Repeats the C interface's stress host (abi-stress, tests/abi/c/stress.c) for a given time,
# optionally pinned to some cores with busy loops beside it, and keeps the log of every failing
# run, so that a fault that shows once in many runs can be hunted down. The test command does not
# run it.
#
# Usage: scripts/soak.sh [-b BUILD-DIR] [-m MINUTES] [-r SECONDS] [-l LOOPS] [-c CPUS] [-o LOG-DIR]
#   -b  build tree with tests/abi/abi-stress built in it (default build-tsan)
#   -m  whole minutes during which new runs are started (default 30)
#   -r  seconds of each run (default 25, as in the sanitized trees)
#   -l  busy loops started beside the runs, on the same cores (default 0)
#   -c  cores for the runs and the loops, as taskset -c takes them, e.g. 0,1 (default: any)
#   -o  where the logs of failing runs are kept (default BUILD-DIR/soak-logs)
# Prints one line per run (its seed, exit status and time) and a summary; exits 1 when a run
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan minutes=30 run_seconds=25 loops=0 cpus="" logs=""
while getopts "b:m:r:l:c:o:" option; do
  case $option in
    b) build=$OPTARG ;;
    m) minutes=$OPTARG ;;
    r) run_seconds=$OPTARG ;;
    l) loops=$OPTARG ;;
    c) cpus=$OPTARG ;;
    o) logs=$OPTARG ;;
    *) sed -n '7,15p' "$0" >&2; exit 2 ;;
  esac
done
for number in "$minutes" "$run_seconds" "$loops"; do
  [[ $number =~ ^[0-9]+$ ]] || { echo "soak: $number is not a whole number" >&2; exit 2; }
done
logs=${logs:-$build/soak-logs}
stress=$build/tests/abi/abi-stress
tls=$build/tests/abi/tls
if [[ ! -x $stress ]]; then
  echo "soak: $stress is not built (cmake --build $build --target abi-stress abi-make-certificate)" >&2
  exit 2
fi
if [[ ! -f $tls/certificate.der ]]; then
  "$build/tests/abi/abi-make-certificate" "$tls" >/dev/null
fi
mkdir -p "$logs"

pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

loop_pids=()
scratch=$(mktemp -d)
stop_loops() {
  local pid
  for pid in "${loop_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loop_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap stop_loops EXIT
for ((i = 0; i < loops; i++)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  loop_pids+=($!)
done

echo "soak: $stress, ${run_seconds} s runs for $minutes min, $loops busy loops, cores ${cpus:-any}, logs in $logs"
end=$((SECONDS + minutes * 60))
runs=0 passed=0
while ((SECONDS < end)); do
  runs=$((runs + 1))
  log=$scratch/run.log
  started=$SECONDS
  status=0
  # Well past a run's own length: a run that hangs is a failure too.
  timeout --signal=KILL $((run_seconds + 300)) "${pin[@]}" "$stress" "$tls" "$run_seconds" >"$log" 2>&1 || status=$?
  seed=$(sed -n 's/^stress: seed \([0-9]*\).*/\1/p' "$log" | head -n 1)
  if ((status == 0)); then
    passed=$((passed + 1))
    echo "run $runs: seed ${seed:-?}, passed, $((SECONDS - started)) s"
  else
    kept=$logs/run-$(date -u +%Y%m%dT%H%M%S)-${seed:-unknown}-exit$status.log
    cp "$log" "$kept"
    echo "run $runs: seed ${seed:-?}, FAILED with exit status $status after $((SECONDS - started)) s: $kept"
  fi
done
echo "soak: $passed of $runs runs passed"
((passed == runs))
