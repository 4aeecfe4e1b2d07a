#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One chaos round: three broker hosts and a client host in network namespaces of this run, with
# delay, loss, partitions, broker kills and stalls drawn from a printed seed; then the check that no
# acknowledged message was lost (tests/chaos/check.py). Needs root; skips with one line naming what
# is missing otherwise.
#
#   scripts/chaos.sh [SECONDS]        fault phase of SECONDS (default 60)
#   CHAOS_SEED=N scripts/chaos.sh     replay the fault plan of seed N
#   BUILD_DIR=dir                     build to use (default build; built here when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${BUILD_DIR:-build}"
work="${CHAOS_WORKDIR:-$PWD/$build/chaos-round}"
if [ "$(id -u)" -ne 0 ]; then
  echo "chaos: SKIPPED: needs root (network namespaces and nftables)"
  exit 0
fi
bash scripts/deps.sh
if [ ! -x "$build/tools/broker/quelvar-broker" ] || [ ! -x "$build/tests/chaos/quelvar-chaos-client" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja ${QUELVAR_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" --target quelvar-broker quelvar-chaos-client >/dev/null
args=("$seconds" --workdir "$work" --broker "$build/tools/broker/quelvar-broker"
      --client "$build/tests/chaos/quelvar-chaos-client")
[ -n "${CHAOS_SEED:-}" ] && args+=(--seed "$CHAOS_SEED")
# The round removes its namespaces itself (also on SIGINT/SIGTERM); the trap covers an interrupt that
# reaches this script between the round's own handlers.
child=""
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 130' INT TERM
python3 tests/chaos/chaos.py "${args[@]}" &
child=$!
wait "$child"
