#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The quelvar command against the stand-in broker: a table of invocations (exit status, number of
# output lines, what the output and the error line say), then the scenarios that need several
# processes at once: a subscriber seeing a batch arrive, a subscriber surviving a broker restart
# on the same port, and a subscriber stopped by SIGTERM. What needs a terminal (progress lines,
# Ctrl-C, the password prompt) is in terminal_test.py.
#
#   cli_test.sh QUELVAR_BINARY QUELVAR_BROKER_BINARY
set -u
Q=${1:?usage: cli_test.sh QUELVAR_BINARY QUELVAR_BROKER_BINARY}
QB=${2:?usage: cli_test.sh QUELVAR_BINARY QUELVAR_BROKER_BINARY}
work=$(mktemp -d)
broker_pid=""
sub_pid=""
failures=0
cases=0

cleanup() {
  [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits for a line matching ERE $2 in file $1; the 60 s bound only ends a run that hangs (a loaded
# machine, a sanitizer build).
wait_for_line() {
  local i
  for i in $(seq 1200); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# start_broker PORT (0: any free port); sets PORT.
start_broker() {
  : >"$work/broker.out"
  "$Q" broker --port "$1" --quiet >"$work/broker.out" 2>"$work/broker.err" &
  broker_pid=$!
  if ! wait_for_line "$work/broker.out" '^quelvar-broker listening on '; then
    echo "FATAL: the broker did not start: $(cat "$work/broker.err")"
    exit 1
  fi
  PORT=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/broker.out")
}

stop_broker() {
  kill "$broker_pid" 2>/dev/null
  wait "$broker_pid" 2>/dev/null
  broker_pid=""
}

# check NAME WANT_STATUS WANT_LINES OUT_ERE ERR_ERE -- COMMAND...
#   WANT_LINES: number of standard output lines, or '*'.
#   OUT_ERE: must match some output line ('' = anything).
#   ERR_ERE: 'empty' = no standard error; otherwise must match the first error line ('' = anything).
# Errors (status 1 or 2) must come as exactly one line, besides the summary line of a long command.
check() {
  local name=$1 want=$2 lines=$3 outre=$4 errre=$5
  shift 6
  cases=$((cases + 1))
  "$@" <"${CHECK_STDIN:-/dev/null}" >"$work/out" 2>"$work/err"
  local status=$?
  local n
  n=$(wc -l <"$work/out")
  if [ "$status" != "$want" ]; then
    fail "$name: exit status $status, expected $want (stderr: $(head -3 "$work/err"))"
    return
  fi
  if [ "$lines" != "*" ] && [ "$n" != "$lines" ]; then
    fail "$name: $n output lines, expected $lines: $(head -5 "$work/out")"
  fi
  if [ -n "$outre" ] && ! grep -Eq -- "$outre" "$work/out"; then
    fail "$name: no output line matches '$outre': $(head -5 "$work/out")"
  fi
  if [ "$errre" = "empty" ]; then
    [ -s "$work/err" ] && fail "$name: unexpected standard error: $(head -3 "$work/err")"
  elif [ -n "$errre" ] && ! head -1 "$work/err" | grep -Eq -- "$errre"; then
    fail "$name: standard error does not match '$errre': $(head -3 "$work/err")"
  fi
  if [ "$want" != 0 ]; then
    local errlines
    errlines=$(grep -Evc -- "$SUMMARY" "$work/err")
    [ "$errlines" = 1 ] || fail "$name: $errlines error lines, expected one: $(cat "$work/err")"
  fi
}

start_broker 0
S=(-dispatch/connection/plugin/socket/port "$PORT")
printf 'a\0b\n\377\303\251' >"$work/binary"
printf 'from standard input' >"$work/stdin"
ok_qos="^<qos><state id='OK'/></qos>$"
# The last line of every long command.
SUMMARY='^quelvar [a-z]+: (interrupted after )?[0-9]+( of [0-9]+)? [a-z]+ in [0-9.]+ s, [0-9]+ msgs/s, [0-9]+ errors?$'
TAB=$'\t'

# --- usage, help and bad usage ---------------------------------------------------------------
check "help" 0 '*' '^Usage: quelvar COMMAND' empty -- "$Q" --help
check "command help lists the library settings" 0 '*' '0 switches pinging off$' empty -- "$Q" ping --help
check "command help" 0 '*' 'dispatch/connection/plugin/socket/hostname' empty -- "$Q" publish --help
check "help COMMAND" 0 '*' '^Usage: quelvar subscribe' empty -- "$Q" help subscribe
check "broker help" 0 '*' '^Usage: quelvar broker' empty -- "$Q" broker --help
# The settings help is the command's own: none of the library usage text's slips.
cases=$((cases + 1))
"$Q" publish --help >"$work/help.out" 2>&1
for slip in 'with with' 'fails save' 'QUELVAR_ZLIB'; do
  grep -q -- "$slip" "$work/help.out" && fail "the settings help says '$slip': $(grep -- "$slip" "$work/help.out")"
done
# Each library setting once in --help, with one default.
cases=$((cases + 1))
doubled=$("$Q" publish --help | sed -n '/^Library settings/,/^$/p' | grep -o '^  -[^ ]*' | sort | uniq -d)
[ -z "$doubled" ] || fail "--help lists these settings more than once: $doubled"
check "version" 0 1 '^quelvar [0-9]+\.' empty -- "$Q" --version
check "no command" 2 0 '' '^quelvar: a command is needed' -- "$Q"
check "unknown command" 2 0 '' "^quelvar: unknown command 'nope'" -- "$Q" nope
check "unknown option" 2 0 '' "^quelvar get: unknown option '--bogus'" -- "$Q" get --oid a --bogus
check "missing oid" 2 0 '' '^quelvar publish: --oid OID' -- "$Q" publish --content x "${S[@]}"
check "no content" 2 0 '' 'exactly one of --content' -- "$Q" publish --oid a "${S[@]}"
check "two contents" 2 0 '' 'exactly one of --content' -- "$Q" publish --oid a --content x - "${S[@]}"
check "oid and key" 2 0 '' 'either --oid or --key' -- "$Q" get --oid a --key "<key oid='a'/>"
check "bad count" 2 0 '' "invalid value 'x' for --count" -- "$Q" publish --oid a --content x --count x
check "zero count" 2 0 '' "invalid value '0' for --count" -- "$Q" subscribe --oid a --count 0
check "negative timeout" 2 0 '' "invalid value '-1' for --timeout" -- "$Q" subscribe --oid a --timeout -1
check "bad format" 2 0 '' "invalid value 'xml' for --format" -- "$Q" get --oid a --format xml
check "single-dash option" 2 0 '' "did you mean --oid" -- "$Q" get -oid a
check "setting without value" 2 0 '' 'missing value for the setting -logLevel' -- "$Q" ping -logLevel
check "stray argument" 2 0 '' "unexpected argument 'extra'" -- "$Q" ping extra
check "unreadable file" 2 0 '' "cannot read '$work/missing'" -- "$Q" publish --oid a --file "$work/missing"
check "bench threads" 2 0 '' "invalid value '0' for --threads" -- "$Q" bench --threads 0
check "broker port" 2 0 '' "invalid value '70000' for --port" -- "$Q" broker --port 70000
check "broker settings" 2 0 '' "^quelvar broker: unknown option '-logLevel'" -- "$Q" broker -logLevel TRACE

# --- one call each ------------------------------------------------------------------------------
check "ping" 0 1 "$ok_qos" empty -- "$Q" ping "${S[@]}"
check "log lines go to standard error" 0 1 "$ok_qos" '^quelvar: (INFO|TRACE) ' -- \
  "$Q" ping -logLevel TRACE "${S[@]}"
check "ping, port from the environment" 0 1 "$ok_qos" empty -- \
  env "dispatch/connection/plugin/socket/port=$PORT" "$Q" ping
check "command line before environment" 0 1 "$ok_qos" empty -- \
  env "dispatch/connection/plugin/socket/port=1" "$Q" ping "${S[@]}"
# publish prints nothing per message unless -v asks for the return QoS (-q still wins).
check "publish" 0 0 '' empty -- "$Q" publish --oid cli.a --content hello "${S[@]}"
check "publish -v" 0 1 "^<qos><state id='OK'/><key oid='cli.a'/>" empty -- \
  "$Q" publish --oid cli.a --content hello -v "${S[@]}"
check "publish -v -q" 0 0 '' empty -- "$Q" publish --oid cli.a --content hello -v -q "${S[@]}"
check "publish --count" 0 0 '' '^quelvar publish: 3 messages in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- \
  "$Q" publish --oid cli.a --content hello --count 3 "${S[@]}"
check "publish --count -v" 0 3 "<key oid='cli.a'/>" '^quelvar publish: 3 messages in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- \
  "$Q" publish --oid cli.a --content hello --count 3 --verbose "${S[@]}"
check "publish --rate" 0 3 "<key oid='cli.rate'/>" "$SUMMARY" -- \
  "$Q" publish --oid cli.rate --content r --count 3 --rate 50 -v "${S[@]}"
check "publish --quiet" 0 0 '' empty -- "$Q" publish --oid cli.a --content hello --quiet "${S[@]}"
check "publish --async" 0 5 "<key oid='cli.async'/>" '^quelvar publish: 5 messages in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- \
  "$Q" publish --oid cli.async --content hello --count 5 --async -v "${S[@]}"
check "get text" 0 1 "^<key oid='cli.a'/>${TAB}hello${TAB}<qos>" empty -- "$Q" get --oid cli.a "${S[@]}"
check "get json" 0 1 '^\{"oid":"cli.a",.*"contentLength":5,"contentBase64":"aGVsbG8=","qos":"<qos>' empty -- \
  "$Q" get --oid cli.a --format json "${S[@]}"
check "publish --file" 0 1 "<key oid='cli.bin'/>" empty -- "$Q" publish --oid cli.bin --file "$work/binary" -v "${S[@]}"
check "binary content escaped" 0 1 "${TAB}a\\\\x00b\\\\n\\\\xffé${TAB}" empty -- "$Q" get --oid cli.bin "${S[@]}"
check "binary content in Base64" 0 1 '"contentLength":7,"contentBase64":"YQBiCv/DqQ=="' empty -- \
  "$Q" get --oid cli.bin --format json "${S[@]}"
CHECK_STDIN="$work/stdin" check "publish from standard input" 0 0 '' empty -- \
  "$Q" publish --oid cli.stdin - --quiet "${S[@]}"
check "content from standard input" 0 1 "${TAB}from standard input${TAB}" empty -- "$Q" get --oid cli.stdin "${S[@]}"
check "oid escaped into the key" 0 1 "<key oid='it&apos;s'/>" empty -- "$Q" publish --oid "it's" --content q -v "${S[@]}"
check "oid read back" 0 1 '^\{"oid":"it'"'"'s"' empty -- "$Q" get --oid "it's" --format json "${S[@]}"
check "get by query" 0 '*' "^<key oid='cli.stdin'/>" empty -- \
  "$Q" get --key "<key queryType='XPATH'>//key</key>" "${S[@]}"
if [ -w /dev/full ]; then
  check "results that cannot be written" 1 0 '' '^quelvar ping: cannot write the results' -- \
    bash -c '"$0" ping "${@}" >/dev/full' "$Q" "${S[@]}"
fi
check "erase" 0 1 "<key oid='cli.a'/>" empty -- "$Q" erase --oid cli.a "${S[@]}"
check "get after erase" 0 0 '' "^quelvar get: no message matched <key oid='cli.a'/>$" -- "$Q" get --oid cli.a "${S[@]}"
check "get --fail-empty" 1 0 '' "^quelvar get: no message matched" -- "$Q" get --oid cli.a --fail-empty "${S[@]}"
check "erase of nothing" 0 0 '' "^quelvar erase: no topic matched <key oid='cli.a'/>, nothing erased$" -- \
  "$Q" erase --oid cli.a "${S[@]}"
check "erase --fail-empty" 1 0 '' "^quelvar erase: no topic matched" -- "$Q" erase --oid cli.a --fail-empty "${S[@]}"
check "broker refuses a query" 1 0 '' '^quelvar get: \[[A-Za-z.]+\] .*\(reported by the broker\)$' -- \
  "$Q" get --key "<key queryType='XPATH'>/other</key>" "${S[@]}"
# An error the library also logs (ERROR, with a stack trace) is still the command's one line; the
# library's own lines come with -v/--verbose or -logLevel.
check "library error is one line" 1 0 '' "^quelvar ping: \\[user\\.configuration\\] .*entry 1 ':1' has an empty host$" -- \
  "$Q" ping -dispatch/connection/servers ':1'
for verbose in -v --verbose "-logLevel ERROR"; do
  cases=$((cases + 1))
  # shellcheck disable=SC2086
  "$Q" ping $verbose -dispatch/connection/servers ':1' >/dev/null 2>"$work/err"
  grep -q 'getStackTrace' "$work/err" && grep -q "^quelvar ping: \[user\.configuration\]" "$work/err" ||
    fail "$verbose: no library line with its stack trace beside the error line: $(head -3 "$work/err")"
done
check "no broker on the port" 1 0 '' '^quelvar ping: \[communication\.noConnection\] .*Connection refused' -- \
  "$Q" ping -dispatch/connection/plugin/socket/port 1
# The elapsed time includes the login, which a loaded machine may stretch past a second.
check "subscribe --timeout" 0 0 '' '^quelvar subscribe: 0 updates in [0-9]+\.[0-9]+ s, 0 msgs/s, 0 errors$' -- \
  "$Q" subscribe --oid cli.none --timeout 0.3 "${S[@]}"
check "subscribe --count not reached" 1 0 '' \
  '^quelvar subscribe: timed out after 0.3 s with 0 of 2 updates$' -- \
  "$Q" subscribe --oid cli.none --count 2 --timeout 0.3 "${S[@]}"
check "subscribe gets the current message" 0 1 "^<key oid='cli.stdin'/>${TAB}from standard input${TAB}" \
  '^quelvar subscribe: 1 update in ' -- \
  "$Q" subscribe --oid cli.stdin --count 1 --timeout 10 "${S[@]}"
check "subscribe json" 0 1 '"contentBase64":"YQBiCv/DqQ=="' "$SUMMARY" -- \
  "$Q" subscribe --oid cli.bin --count 1 --timeout 10 --format json "${S[@]}"
check "bench" 0 5 'latency \(us\) +p50 [0-9.]+ +p90 [0-9.]+ +p99 [0-9.]+ +max [0-9.]+$' \
  '^quelvar bench: 300 publishes in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- \
  "$Q" bench --threads 2 --count 300 --size 64 "${S[@]}"
check "bench report" 0 5 '^quelvar bench: 300 publishes of 64 bytes from 2 threads in ' "$SUMMARY" -- \
  "$Q" bench --threads 2 --count 300 --size 64 "${S[@]}"
check "bench --async" 0 3 '^quelvar bench: 300 publishes of 64 bytes from 2 threads in ' \
  '^quelvar bench: 300 publishes in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- \
  "$Q" bench --threads 2 --count 300 --size 64 --async "${S[@]}"
check "bench library histogram" 0 4 '^  client 1 rtt \(us, library histogram\)  p50 [0-9]+  p90 [0-9]+  p99 [0-9]+  max [0-9]+  count 151$' \
  "$SUMMARY" -- "$Q" bench --count 150 --size 64 "${S[@]}"
check "stats" 0 1 '"requestsSent":4,"answersReceived":4,.*"connectionState":"LOGGEDINALIVE".*"rttMicros":\{"p50":[0-9]+,"p90":[0-9]+,"p99":[0-9]+,"max":[0-9]+,"count":4\}\}$' \
  empty -- "$Q" stats --count 3 "${S[@]}"
cases=$((cases + 1))
"$Q" stats "${S[@]}" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["reconnects"] == 0 and d["timeouts"] == 0, d' ||
  fail "stats: not the JSON object expected"
# The reason once, not "cannot listen on ...: cannot listen on ...: reason".
for b in "$Q broker" "$QB"; do
  name=${b##*/}
  check "$name on a used port" 1 0 '' "^${name}: cannot listen on 127.0.0.1:$PORT: [A-Za-z ]+$" -- \
    $b --port "$PORT" --quiet
done

# --- choosing the broker: options, environment, settings ------------------------------------------
check "-H and -p" 0 1 "$ok_qos" empty -- "$Q" ping -H 127.0.0.1 -p "$PORT"
check "--host= and --port=" 0 1 "$ok_qos" empty -- "$Q" ping --host=127.0.0.1 --port="$PORT"
check "-s HOST:PORT" 0 1 "$ok_qos" empty -- "$Q" ping -s "127.0.0.1:$PORT"
check "-s twice: the first broker that answers" 0 1 "$ok_qos" empty -- "$Q" ping -s 127.0.0.1:1 -s "127.0.0.1:$PORT"
check "-s twice, neither answers" 1 0 '' '^quelvar ping: \[communication\.noConnection\] .*port 2 failed' -- \
  "$Q" ping -s 127.0.0.1:1 -s 127.0.0.1:2
check "QUELVAR_HOST and QUELVAR_PORT" 0 1 "$ok_qos" empty -- env QUELVAR_HOST=127.0.0.1 QUELVAR_PORT="$PORT" "$Q" ping
check "-p before QUELVAR_PORT" 0 1 "$ok_qos" empty -- env QUELVAR_PORT=1 "$Q" ping -p "$PORT"
check "-KEY before QUELVAR_PORT" 0 1 "$ok_qos" empty -- env QUELVAR_PORT=1 "$Q" ping "${S[@]}"
check "QUELVAR_PORT before the variable named after the key" 0 1 "$ok_qos" empty -- \
  env "dispatch/connection/plugin/socket/port=1" QUELVAR_PORT="$PORT" "$Q" ping
check "-p reaches the broker it names" 1 0 '' '^quelvar ping: \[communication\.noConnection\] .*Connection refused' -- \
  "$Q" ping -p 1
check "-h with a value" 2 0 '' '^quelvar ping: -h asks for help; did you mean -H/--host\?' -- "$Q" ping -h localhost
check "-h alone" 0 '*' '^Usage: quelvar ping' empty -- "$Q" ping -h
check "bad -p" 2 0 '' "invalid value 'x' for -p/--port" -- "$Q" ping -p x
check "bad QUELVAR_PORT" 2 0 '' "invalid value '70000' for QUELVAR_PORT" -- env QUELVAR_PORT=70000 "$Q" ping
check "bad -s" 2 0 '' "invalid value 'nats://b' for -s/--server: has an unknown scheme 'nats://'" -- "$Q" ping -s nats://b
check "bad -H" 2 0 '' "invalid value 'bro ker' for -H/--host: has an invalid host" -- "$Q" ping -H 'bro ker'
check "-H with a port and -p" 2 0 '' 'give the port either in -H/--host or with -p/--port' -- "$Q" ping -H "127.0.0.1:$PORT" -p 1
check "-s with -p" 2 0 '' 'give either -s/--server or -H/--host and -p/--port' -- "$Q" ping -s "127.0.0.1:$PORT" -p 1
check "missing value of -u" 2 0 '' 'missing value for -u/--user' -- "$Q" ping -u
# A mistyped setting is named with the key meant; the command still runs.
while IFS='|' read -r typo meant; do
  check "unknown setting $typo" 0 1 "$ok_qos" \
    "^quelvar ping: warning: unknown setting '$typo' \(did you mean $meant\?\)" -- "$Q" ping "$typo" 9 "${S[@]}"
done <<'EOF'
-dispatch/connection/plugin/socket/prot|-dispatch/connection/plugin/socket/port
-logLevl|-logLevel
-dispatch/connection/pingIntervall|-dispatch/connection/pingInterval
-plugin/socket/responseTimout|-plugin/socket/responseTimeout
-hostname|-dispatch/connection/plugin/socket/hostname
EOF
check "--strict refuses an unknown setting" 2 0 '' \
  "^quelvar ping: unknown setting '-dispatch/connection/plugin/socket/prot' \(did you mean" -- \
  "$Q" ping --strict -dispatch/connection/plugin/socket/prot 9 "${S[@]}"
check "settings of newer layers are known" 0 1 "$ok_qos" empty -- "$Q" ping --strict \
  -dispatch/connection/plugin/socket/connectTimeout 5000 -dispatch/callback/plugin/socket/orderedByKey false "${S[@]}"
check "short keys are known" 0 1 "$ok_qos" empty -- "$Q" ping --strict -plugin/socket/responseTimeout 5000 "${S[@]}"

# --- input and output --------------------------------------------------------------------------
"$Q" publish --oid cli.raw --content hello --quiet "${S[@]}"
check "get --raw" 0 0 '^hello$' empty -- "$Q" get --oid cli.raw --raw "${S[@]}"
check "--raw with --format" 2 0 '' 'give either --raw or --format' -- "$Q" get --oid cli.raw --raw --format json
# The content alone, byte for byte, with no newline added.
"$Q" get --oid cli.bin --raw "${S[@]}" >"$work/raw.out" 2>"$work/raw.err"
cases=$((cases + 1))
cmp -s "$work/binary" "$work/raw.out" || fail "get --raw of binary content: $(od -c "$work/raw.out" | head -3)"
CHECK_STDIN="$work/stdin" check "--file - reads standard input" 0 0 '' empty -- \
  "$Q" publish --oid cli.filestdin --file - --quiet "${S[@]}"
check "content of --file -" 0 0 '^from standard input$' empty -- "$Q" get --oid cli.filestdin --raw "${S[@]}"
printf 'one\ntwo\n\nlast without newline' >"$work/lines"
CHECK_STDIN="$work/lines" check "publish --lines" 0 4 "<key oid='cli.lines'/>" \
  '^quelvar publish: 4 messages in [0-9.]+ s, [0-9]+ msgs/s, 0 errors$' -- "$Q" publish --oid cli.lines --lines -v "${S[@]}"
check "the last line is the topic's message" 0 0 '^last without newline$' empty -- "$Q" get --oid cli.lines --raw "${S[@]}"
check "subscribe --raw" 0 1 '^last without newline$' "$SUMMARY" -- \
  "$Q" subscribe --oid cli.lines --raw --count 1 --timeout 10 "${S[@]}"
CHECK_STDIN=/dev/null check "publish -l of no input" 0 0 '' '^quelvar publish: 0 messages in ' -- \
  "$Q" publish --oid cli.lines -l "${S[@]}"
check "-l with --count" 2 0 '' '--count does not go with -l/--lines' -- "$Q" publish --oid a -l --count 2
check "-l with --content" 2 0 '' 'exactly one of' -- "$Q" publish --oid a -l --content x
# Whatever the library prints on standard output (here the wire dumps of -logLevel DUMP) goes to
# standard error: the results stay valid JSON lines.
"$Q" get --oid cli.bin --format json -logLevel DUMP "${S[@]}" >"$work/json.out" 2>"$work/json.err"
cases=$((cases + 1))
python3 -c 'import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
for line in lines: json.loads(line)' "$work/json.out" 2>"$work/json.check" ||
  fail "--format json with -logLevel DUMP is not JSON lines: $(head -c 300 "$work/json.out") $(cat "$work/json.check")"
grep -q 'Sending now' "$work/json.err" || fail "the wire dumps did not reach standard error: $(head -3 "$work/json.err")"

# --- both broker programs: one option table, one first line, --version ---------------------------
check "quelvar-broker --version" 0 1 '^quelvar-broker [0-9]+\.[0-9]+\.[0-9]+$' empty -- "$QB" --version
check "quelvar broker --version" 0 1 '^quelvar-broker [0-9]+\.[0-9]+\.[0-9]+$' empty -- "$Q" broker --version
check "quelvar-broker help" 0 '*' '^Usage: quelvar-broker \[options\]' empty -- "$QB" --help
check "quelvar-broker bad option" 2 0 '' "^quelvar-broker: unknown option '--bogus' \(see 'quelvar-broker --help'\)$" -- \
  "$QB" --bogus
check "quelvar-broker takes -p" 2 0 '' "invalid value 'x' for --port" -- "$QB" -p x
cases=$((cases + 1))
diff <("$Q" broker --help | sed 1d) <("$QB" --help | sed 1d) >"$work/helpdiff" ||
  fail "the two broker programs differ in their options: $(cat "$work/helpdiff")"
for b in "$Q broker" "$QB"; do
  # Emptied here, not by the redirection: the background job truncates the file only once it runs,
  # and the wait below must not find the previous broker's line in it first.
  : >"$work/b.out"
  $b --port 0 --quiet --node-id clinode --no-udp >"$work/b.out" 2>&1 &
  b_pid=$!
  cases=$((cases + 1))
  if wait_for_line "$work/b.out" '^quelvar-broker listening on 127\.0\.0\.1:[0-9]+$'; then
    b_port=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/b.out")
    check "ping ${b##*/}" 0 1 "$ok_qos" empty -- "$Q" ping -p "$b_port"
  else
    fail "${b##*/} did not print its first line: $(cat "$work/b.out")"
  fi
  kill "$b_pid" 2>/dev/null
  wait "$b_pid" 2>/dev/null
done

# --- a subscriber sees a batch arrive, in order ---------------------------------------------------
# The topic's current message arrives first and shows that the subscription is in place.
"$Q" publish --oid cli.batch --content first --quiet "${S[@]}"
: >"$work/sub.out"; : >"$work/sub.err"  # before the job starts: no earlier subscriber's lines
"$Q" subscribe --oid cli.batch --count 4 --timeout 20 "${S[@]}" >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
if wait_for_line "$work/sub.out" "${TAB}first${TAB}"; then
  "$Q" publish --oid cli.batch --content batch --count 3 --numbered --quiet "${S[@]}" 2>/dev/null || fail "batch publish"
fi
wait "$sub_pid"
status=$?
sub_pid=""
cases=$((cases + 1))
got=$(cut -f2 "$work/sub.out" | tr '\n' ',')
[ "$status" = 0 ] || fail "batch subscriber: exit status $status ($(cat "$work/sub.err"))"
[ "$got" = "first,batch #1,batch #2,batch #3," ] || fail "batch subscriber saw '$got'"

# --- the subscriber survives a broker restart on the same port ----------------------------------
"$Q" publish --oid cli.restart --content before --quiet "${S[@]}"
: >"$work/sub.out"; : >"$work/sub.err"  # before the job starts: no earlier subscriber's lines
"$Q" subscribe --oid cli.restart --count 2 --timeout 40 "${S[@]}" >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
cases=$((cases + 1))
if wait_for_line "$work/sub.out" "${TAB}before${TAB}"; then
  stop_broker
  wait_for_line "$work/sub.err" 'connection LOGGEDINALIVE -> POLLING' || fail "restart: no POLLING line"
  check "publish while the broker is down" 1 0 '' '^quelvar publish: \[' -- \
    "$Q" publish --oid cli.restart --content lost "${S[@]}"
  start_broker "$PORT"
  if wait_for_line "$work/sub.err" 'subscribed again'; then
    "$Q" publish --oid cli.restart --content after --quiet "${S[@]}" || fail "restart: publish after the restart"
  else
    fail "restart: the subscriber did not subscribe again: $(cat "$work/sub.err")"
  fi
else
  fail "restart: the subscriber never got the current message"
fi
wait "$sub_pid"
status=$?
sub_pid=""
got=$(cut -f2 "$work/sub.out" | tr '\n' ',')
[ "$status" = 0 ] || fail "restart subscriber: exit status $status ($(cat "$work/sub.err"))"
[ "$got" = "before,after," ] || fail "restart subscriber saw '$got'"
for line in 'connection LOGGEDINALIVE -> POLLING \(communication\.noConnection\)$' \
  'connection POLLING -> SOCKALIVE$' 'connection SOCKALIVE -> LOGGEDINALIVE \(reconnected\)$' \
  "subscribed again to <key oid='cli.restart'/>$"; do
  grep -Eq -- "$line" "$work/sub.err" || fail "restart subscriber: no line '$line' in: $(cat "$work/sub.err")"
done

# --- a subscriber given two brokers moves to the second when the first goes away ------------------
"$QB" --port 0 --quiet >"$work/second.out" 2>&1 &
second_pid=$!
cases=$((cases + 1))
if wait_for_line "$work/second.out" '^quelvar-broker listening on '; then
  SECOND=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/second.out")
  "$Q" publish --oid cli.failover --content first --quiet "${S[@]}"
  : >"$work/sub.out"; : >"$work/sub.err"  # before the job starts: no earlier subscriber's lines
  "$Q" subscribe --oid cli.failover --count 2 --timeout 40 -s "127.0.0.1:$PORT" -s "127.0.0.1:$SECOND" \
    >"$work/sub.out" 2>"$work/sub.err" &
  sub_pid=$!
  if wait_for_line "$work/sub.out" "${TAB}first${TAB}"; then
    stop_broker
    if wait_for_line "$work/sub.err" 'subscribed again'; then
      "$Q" publish --oid cli.failover --content second -p "$SECOND" --quiet || fail "failover: publish to the second broker"
    else
      fail "failover: the subscriber did not subscribe again: $(cat "$work/sub.err")"
    fi
  else
    fail "failover: the subscriber never got the current message"
  fi
  wait "$sub_pid"
  status=$?
  sub_pid=""
  got=$(cut -f2 "$work/sub.out" | tr '\n' ',')
  [ "$status" = 0 ] || fail "failover subscriber: exit status $status ($(cat "$work/sub.err"))"
  [ "$got" = "first,second," ] || fail "failover subscriber saw '$got'"
  grep -Eq -- "-> LOGGEDINALIVE \(reconnected, logged in to broker 127\.0\.0\.1:$SECOND\)$" "$work/sub.err" ||
    fail "failover subscriber did not name the broker reached: $(cat "$work/sub.err")"
  start_broker 0
  S=(-dispatch/connection/plugin/socket/port "$PORT")
else
  fail "the second broker did not start"
fi
kill "$second_pid" 2>/dev/null
wait "$second_pid" 2>/dev/null

# --- SIGTERM ends a subscriber cleanly -----------------------------------------------------------
# The signal is sent once the current message is shown: the subscriber then handles SIGTERM (sent
# any earlier, it would meet the default action of a process still starting).
"$Q" publish --oid cli.sigterm --content here --quiet "${S[@]}"
: >"$work/sub.out"; : >"$work/sub.err"  # before the job starts: no earlier subscriber's lines
"$Q" subscribe --oid cli.sigterm "${S[@]}" >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
wait_for_line "$work/sub.out" "${TAB}here${TAB}" || fail "SIGTERM: the subscriber never got the current message"
kill -TERM "$sub_pid"
wait "$sub_pid"
status=$?
sub_pid=""
cases=$((cases + 1))
[ "$status" = 0 ] || fail "SIGTERM: exit status $status ($(cat "$work/sub.err"))"

# --- a broker that checks logins: the password comes from the environment ------------------------
printf 'ops:s3cret\n' >"$work/users"
"$Q" broker --port 0 --users "$work/users" --quiet >"$work/ub.out" 2>&1 &
ub_pid=$!
if wait_for_line "$work/ub.out" '^quelvar-broker listening on '; then
  ubport=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/ub.out")
  ub=(-dispatch/connection/plugin/socket/port "$ubport")
  check "login without password refused" 1 0 '' '^quelvar ping: \[user\.security\.authentication\.accessDenied\]' -- \
    "$Q" ping -session.name ops "${ub[@]}"
  check "wrong password refused" 1 0 '' 'accessDenied' -- env passwd=wrong "$Q" ping -session.name ops "${ub[@]}"
  check "password from the environment" 0 1 "$ok_qos" empty -- env passwd=s3cret "$Q" ping -session.name ops "${ub[@]}"
  check "-u with QUELVAR_PASSWORD" 0 1 "$ok_qos" empty -- env QUELVAR_PASSWORD=s3cret "$Q" ping -u ops -p "$ubport"
  check "QUELVAR_USER and QUELVAR_PASSWORD" 0 1 "$ok_qos" empty -- \
    env QUELVAR_USER=ops QUELVAR_PASSWORD=s3cret QUELVAR_PORT="$ubport" "$Q" ping
  check "QUELVAR_PASSWORD before passwd" 1 0 '' 'accessDenied' -- \
    env QUELVAR_PASSWORD=wrong passwd=s3cret "$Q" ping -u ops -p "$ubport"
  check "--user without a password or a terminal" 1 0 '' 'accessDenied' -- "$Q" ping --user ops -p "$ubport"
  check "password on the command line works, with a warning" 0 1 "$ok_qos" \
    '^quelvar ping: warning: a password on the command line can be read' -- \
    "$Q" ping -u ops -passwd s3cret -p "$ubport"
else
  fail "the broker with a users file did not start"
fi
kill "$ub_pid" 2>/dev/null
wait "$ub_pid" 2>/dev/null

stop_broker
echo "$cases cases, $failures failures"
[ "$failures" = 0 ]
