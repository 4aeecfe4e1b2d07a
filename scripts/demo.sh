#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The libquelvar demo: builds the quelvar command and the queue example, then, in a few seconds,
# starts the stand-in broker on a free port, starts a subscriber, publishes a batch and shows it
# arriving, restarts the broker to show the fail-safe client logging in again by itself, keeps a
# few entries in the persistent queue from one run to the next, and runs a short benchmark.
# Everything it starts is stopped when it ends, also on Ctrl-C or an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DQUELVAR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quelvar-cli persistent_queue

Q="$build/tools/cli/quelvar"
QUEUE_EXAMPLE="$build/examples/persistent_queue"
work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# prefix NAME: copies standard input line by line (as it comes, without buffering) behind "  [NAME] ".
prefix() {
  local line
  while IFS= read -r line; do echo "  [$1] $line"; done
}

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() {
  echo "demo failed: $*" >&2
  exit 1
}

# wait_for FILE ERE [TRIES]: waits (50 ms steps, 10 s by default) for a line matching ERE.
wait_for() {
  local i
  for i in $(seq "${3:-200}"); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# wait_lines FILE N: waits up to 10 s for N lines in FILE.
wait_lines() {
  local i
  for i in $(seq 200); do
    [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

start_broker() {
  : >"$work/broker.out"
  "$Q" broker --port "$1" >"$work/broker.out" 2>>"$work/broker.log" &
  broker_pid=$!
  pids+=("$broker_pid")
  wait_for "$work/broker.out" '^quelvar-broker listening on ' || die "the broker did not start: $(cat "$work/broker.log")"
  prefix broker <"$work/broker.out"
}

step "1. The stand-in broker, on a free port"
start_broker 0
port=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/broker.out")
S=(-dispatch/connection/plugin/socket/port "$port")
echo "  every quelvar command below gets: ${S[*]}"

step "2. A subscriber on topic demo.news"
"$Q" publish --oid demo.news --content "welcome: the topic's current message comes first" --quiet "${S[@]}"
: >"$work/sub.out"
: >"$work/sub.err"  # exist before tail opens them below
"$Q" subscribe --oid demo.news --timeout 120 "${S[@]}" >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
pids+=("$sub_pid")
# Show what the subscriber prints as it arrives: key and content of each update, and the
# connection state changes it reports on standard error.
show_updates() {
  local key content rest
  while IFS=$'\t' read -r key content rest; do echo "  [subscriber] $key  $content"; done
}
tail -n +1 -f --pid="$sub_pid" "$work/sub.out" 2>/dev/null | show_updates &
pids+=("$!")
tail -n +1 -f --pid="$sub_pid" "$work/sub.err" 2>/dev/null | prefix subscriber &
pids+=("$!")
wait_lines "$work/sub.out" 1 || die "the subscriber got nothing: $(cat "$work/sub.err")"

step "3. Publish a batch of five messages"
"$Q" publish --oid demo.news --content "news" --count 5 --numbered --rate 20 -v "${S[@]}" |
  prefix publisher
wait_lines "$work/sub.out" 6 || die "the batch did not arrive"
sleep 0.2

step "4. Stop the broker and start it again on the same port"
kill "$broker_pid"
wait "$broker_pid" 2>/dev/null || true
echo "  [demo] broker stopped; the subscriber notices at its next ping"
wait_for "$work/sub.err" 'LOGGEDINALIVE -> POLLING' || die "the subscriber did not notice the loss"
sleep 1
start_broker "$port"
wait_for "$work/sub.err" 'subscribed again' 300 || die "the subscriber did not log in again: $(cat "$work/sub.err")"
"$Q" publish --oid demo.news --content "after the restart" --count 2 --numbered -v "${S[@]}" |
  prefix publisher
wait_lines "$work/sub.out" 8 || die "the messages after the restart did not arrive"
sleep 0.2

step "5. The persistent queue: what one run leaves, the next run finds"
echo "  [demo] first run on $work/queue.db:"
"$QUEUE_EXAMPLE" "$work/queue.db" | prefix queue
echo "  [demo] second run on the same file:"
"$QUEUE_EXAMPLE" "$work/queue.db" | prefix queue

step "6. A short benchmark: blocking publishes from two threads"
"$Q" bench --threads 2 --count 5000 --size 100 "${S[@]}"

step "Done"
echo "  The subscriber received $(wc -l <"$work/sub.out") updates; stopping everything this demo started."
echo "  Try it yourself: $Q --help"
