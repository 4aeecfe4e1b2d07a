#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (coverage, ASan, UBSan) and runs each for SECONDS seconds.
# Usage: bash fuzz/run.sh SECONDS [TARGET...]
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   FUZZ_JOBS       targets run at the same time (default: cores, at most 6)
#   FUZZ_WORKERS    processes per target (default 1; more for long runs)
# Seeds come from fuzz/corpus/<target>/; what a run adds goes to the build directory, never into the
# committed corpus. Any crash, leak, time-out or sanitizer report fails the script; the input that
# caused it is saved as <build>/findings/<target>/crash-... (or leak-..., timeout-...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
build="${FUZZ_BUILD_DIR:-build-fuzz}"
cores="$(nproc)"
jobs="${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}"
workers="${FUZZ_WORKERS:-1}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUELVAR_FUZZ=ON -DQUELVAR_SANITIZE=address \
  -DQUELVAR_BUILD_TESTS=OFF -DQUELVAR_BUILD_BENCH=OFF -DQUELVAR_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target quelvar_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
logs="$build/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local t="$1"
  local work="$build/fuzz-corpus/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  # close_fd_mask=1: the library's diagnostics on standard output would only fill the logs.
  local args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 -close_fd_mask=1
              -print_final_stats=1 -artifact_prefix="$findings/")
  if [ "$workers" -gt 1 ]; then
    args+=(-fork="$workers" -ignore_crashes=0 -ignore_ooms=0 -ignore_timeouts=0)
  fi
  if "$build/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1; then
    local execs
    # One process prints its total at the end; with -fork the last status line has it.
    execs="$( (grep -E 'stat::number_of_executed_units' "$logs/$t.log" || true) | awk '{s+=$2} END {print s+0}')"
    if [ "$execs" = "0" ]; then
      execs="$( (grep -aoE '^#[0-9]+' "$logs/$t.log" || true) | tail -1 | tr -d '#')"
    fi
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds} s"
  else
    echo "fuzz $t: FAILED (log $logs/$t.log, inputs in $findings)"
    grep -E 'ERROR: |SUMMARY: |runtime error' "$logs/$t.log" | head -5 || true
    return 1
  fi
}

failed=0
nfailed=0
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "fuzz $t: no such target" >&2
    failed=1
    nfailed=$((nfailed + 1))
    continue
  fi
  # Each target leaves its result in a file: a job that ended while the loop below polled `jobs`
  # may be gone from the shell's table by the time `wait PID` asks for it ("not a child").
  rm -f "$logs/$t.rc"
  (if run_one "$t"; then echo 0 >"$logs/$t.rc"; else echo 1 >"$logs/$t.rc"; fi) &
  names+=("$t")
  # Keep at most $jobs targets running at once.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.5; done
done
wait
for t in "${names[@]}"; do
  if [ "$(cat "$logs/$t.rc" 2>/dev/null)" != 0 ]; then
    [ -s "$logs/$t.rc" ] || echo "fuzz $t: FAILED (it left no result)"
    failed=1
    nfailed=$((nfailed + 1))
  fi
done
echo "fuzz: $((${#targets[@]} - nfailed)) passed, $nfailed failed"
[ "$failed" -eq 0 ] || exit 1
