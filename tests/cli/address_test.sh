#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every broker address form of quelvar -H/-p/-s against stand-in brokers on 127.0.0.1, on ::1 and
# with TLS: each invocation must log in at the broker it names and at no other.
#
#   address_test.sh QUELVAR_BINARY
set -u
Q=${1:?usage: address_test.sh QUELVAR_BINARY}
work=$(mktemp -d)
pids=()
failures=0
cases=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits up to 10 s for a line matching ERE $2 in file $1.
wait_for_line() {
  local i
  for i in $(seq 200); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# start NAME BROKER-OPTIONS...: a broker on a free port; its port in the variable NAME, its
# connection events in $work/NAME.err. Fails when the broker could not listen.
start() {
  local name=$1
  shift
  "$Q" broker --port 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  until grep -q '^quelvar-broker listening on ' "$work/$name.out"; do
    kill -0 "${pids[-1]}" 2>/dev/null || return 1  # it gave up (cannot listen)
    sleep 0.05
  done
  printf -v "$name" '%s' "$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name.out")"
}

logins() { grep -c ': login of ' "$work/$1.err"; }

# A certificate for 127.0.0.1 and localhost that is its own CA.
if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" \
  >"$work/openssl.log" 2>&1; then
  echo "FATAL: openssl could not make a certificate: $(cat "$work/openssl.log")"
  exit 1
fi

start V4 --host 127.0.0.1 || { echo "FATAL: $(cat "$work/V4.err")"; exit 1; }
# A host without IPv6 (a container started with it off) skips this test rather than fail it.
if ! start V6 --host ::1; then
  echo "address_test: SKIPPED: no IPv6 loopback ($(head -1 "$work/V6.err"))"
  exit 0
fi
start TLS --host 127.0.0.1 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" ||
  { echo "FATAL: $(cat "$work/TLS.err")"; exit 1; }

# check NAME BROKER -- PING-ARGS...: "quelvar ping PING-ARGS" succeeds and BROKER (V4, V6, TLS)
# saw its login, no other broker did. QUELVAR_ENV, when set, goes to the environment.
check() {
  local name=$1 target=$2
  shift 3
  cases=$((cases + 1))
  local before_v4 before_v6 before_tls
  before_v4=$(logins V4) before_v6=$(logins V6) before_tls=$(logins TLS)
  if ! env ${QUELVAR_ENV:-} "$Q" ping "$@" >"$work/out" 2>"$work/err" </dev/null; then
    fail "$name: quelvar ping $*: $(head -3 "$work/err")"
    return
  fi
  local b want got
  for b in V4 V6 TLS; do
    want=0
    [ "$b" = "$target" ] && want=1
    eval "got=\$(( \$(logins $b) - before_${b,,} ))"
    # The login line is written right after the answer: wait for it rather than race it.
    if [ "$got" != "$want" ] && [ "$want" = 1 ]; then
      wait_for_line "$work/$b.err" ": login of " && eval "got=\$(( \$(logins $b) - before_${b,,} ))"
    fi
    [ "$got" = "$want" ] || fail "$name: broker $b saw $got logins, expected $want"
  done
}

TLSARGS=(--cafile "$work/cert.pem")
check "host:port" V4 -- -H "127.0.0.1:$V4"
check "name:port" V4 -- -H "localhost:$V4"
check "[v6]:port" V6 -- -H "[::1]:$V6"
check "bare host and -p" V4 -- -H 127.0.0.1 -p "$V4"
check "bare ::1 is a host" V6 -- -H ::1 -p "$V6"
check "quelvar://host:port" V4 -- -s "quelvar://127.0.0.1:$V4"
check "quelvar://[v6]:port/" V6 -- -s "quelvar://[::1]:$V6/"
check "quelvar://host and -p" V4 -- -H quelvar://127.0.0.1 -p "$V4"
check "quelvars://host:port" TLS -- -s "quelvars://127.0.0.1:$TLS" "${TLSARGS[@]}"
check "tls://name:port" TLS -- -H "tls://localhost:$TLS" "${TLSARGS[@]}"
check "-s in order, mixed forms" V6 -- -s "127.0.0.1:1" -s "[::1]:$V6"
QUELVAR_ENV="QUELVAR_HOST=[::1]:$V6" check "QUELVAR_HOST with a port" V6 --

# Without a port the default 7607 is asked for (whether or not something answers there).
cases=$((cases + 1))
"$Q" ping -s quelvar://127.0.0.1 -logLevel INFO >"$work/out" 2>&1 </dev/null
grep -Eq '127\.0\.0\.1:7607|port 7607' "$work/out" || fail "quelvar:// without a port: not 7607: $(head -3 "$work/out")"

echo "address_test: $cases cases, $failures failures"
[ "$failures" = 0 ]
