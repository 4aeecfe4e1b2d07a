#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the event-loop examples (examples/libuv_pubsub.c, asyncio_pubsub.py) against a stand-in broker on a free port: the libuv
# program when it was built, and the asyncio one with the package from the checkout.
#   event_examples_test.sh BROKER SOURCE_DIR BUILD_DIR [LIBUV_EXAMPLE]
set -euo pipefail
broker=$1 src=$2 build=$3 uv_example=${4:-}
work=$(mktemp -d)
broker_pid=
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "FAIL: $*" >&2
  exit 1
}

"$broker" --port 0 >"$work/broker.out" 2>/dev/null &
broker_pid=$!
for _ in $(seq 1 200); do
  grep -q '^quelvar-broker listening on ' "$work/broker.out" 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || die "the broker did not start"
  sleep 0.05
done
port=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/broker.out")
[ -n "$port" ] || die "the broker reported no port"

check() { # name output-file count
  grep -q "^received $3 of $3 updates$" "$2" || die "$1: $(cat "$2")"
  [ "$(grep -c '^update [0-9]*: news #' "$2")" -eq "$3" ] || die "$1: not one line per update: $(cat "$2")"
  echo "$1: $3 updates"
}

if [ -n "$uv_example" ]; then
  timeout 60 "$uv_example" -dispatch/connection/plugin/socket/hostname 127.0.0.1 \
    -dispatch/connection/plugin/socket/port "$port" -count 7 >"$work/uv.out" 2>&1 || die "libuv example: $(cat "$work/uv.out")"
  check "libuv example" "$work/uv.out" 7
fi
QUELVAR_LIBRARY="$build/libquelvar.so" PYTHONPATH="$src/bindings/python" \
  timeout 60 python3 "$src/examples/asyncio_pubsub.py" "$port" 9 >"$work/aio.out" 2>&1 ||
  die "asyncio example: $(cat "$work/aio.out")"
check "asyncio example" "$work/aio.out" 9
