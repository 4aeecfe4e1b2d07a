#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Repeats the `threaded` test suites on two CPUs, in the plain build and under ThreadSanitizer, and
# stops at the first failure, naming the test, the build and the round. A test that races with the
# broker or with its own threads fails here long before it fails one CI run in ten.
#
#   scripts/stress.sh [N] [CTEST ARGS...]   N rounds per build (default 20); extra arguments go to
#                                           ctest, e.g. `scripts/stress.sh 50 -R AsyncPublish`
#   STRESS_CPUS=2,3                         the CPUs the tests run on (default 0,1)
#   STRESS_BUILDS="build"                   the builds to use (default "build build-tsan"); a missing
#                                           build is configured like the CI's
#   STRESS_JOBS=N                           parallel tests per round (default: one per CPU in STRESS_CPUS)
#   STRESS_BUILD_JOBS=N                     parallel compile jobs (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-20}"
[ $# -gt 0 ] && shift
case "$rounds" in
  '' | *[!0-9]*)
    echo "stress: N must be a number of rounds, got '$rounds'" >&2
    exit 2
    ;;
esac
cpus="${STRESS_CPUS:-0,1}"
builds="${STRESS_BUILDS:-build build-tsan}"
build_jobs="${STRESS_BUILD_JOBS:-8}"
if ! command -v taskset >/dev/null; then
  echo "stress: taskset (util-linux) is missing" >&2
  exit 2
fi
# Count the CPUs of a list such as "0,1" or "2-3,6" for the default parallelism.
cpu_count=0
IFS=',' read -ra parts <<<"$cpus"
for part in "${parts[@]}"; do
  if [[ "$part" == *-* ]]; then
    cpu_count=$((cpu_count + ${part#*-} - ${part%-*} + 1))
  else
    cpu_count=$((cpu_count + 1))
  fi
done
jobs="${STRESS_JOBS:-$cpu_count}"

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
for build in $builds; do
  if [ ! -f "$build/CMakeCache.txt" ]; then
    args=()
    case "$build" in
      *tsan*) args=(-DQUELVAR_SANITIZE=thread -DQUELVAR_BUILD_BENCH=OFF -DQUELVAR_BUILD_EXAMPLES=OFF) ;;
      *asan*) args=(-DQUELVAR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DQUELVAR_BUILD_BENCH=OFF) ;;
    esac
    cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
  fi
  echo "stress: building $build"
  cmake --build "$build" -j "$build_jobs" >/dev/null
done

started=$SECONDS
for round in $(seq 1 "$rounds"); do
  for build in $builds; do
    log="$build/Testing/stress-last.log"
    mkdir -p "$build/Testing"
    if ! taskset -c "$cpus" ctest --test-dir "$build" -L threaded -j "$jobs" --output-on-failure \
      --no-tests=error "$@" >"$log" 2>&1; then
      echo "stress: FAILED in round $round of $rounds, build $build, CPUs $cpus"
      failed="$build/Testing/Temporary/LastTestsFailed.log"
      if [ -s "$failed" ]; then
        sed 's/^[0-9]*:/stress: failed test: /' "$failed"
      fi
      echo "stress: full output in $log"
      exit 1
    fi
    echo "stress: round $round/$rounds $build passed ($((SECONDS - started)) s so far)"
  done
done
echo "stress: $rounds rounds of every threaded suite passed in: $builds (CPUs $cpus, $((SECONDS - started)) s)"
