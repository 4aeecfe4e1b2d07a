#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the same 100-byte workloads through this library against the stand-in broker and through
# the Debian client libraries of other brokers against their servers (hiredis with redis-server,
# Paho MQTT C with mosquitto, nats.c with nats-server), and prints one table of msgs/s.
#
#   bench/peers.sh [CPU_A [CPU_B]]     (default CPUs 2 and 3)
#
# Each figure is the median of five runs. Placement "same": client and server pinned together to
# CPU_A; "split": client on CPU_A, server on CPU_B. Servers listen on a free loopback port and are
# stopped by their process id. Missing packages are installed with apt-get (as root); a peer whose
# packages do not exist is skipped with a line saying so. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
CPU_A=${1:-2}
CPU_B=${2:-3}
REPS=${REPS:-5}
BUILD=build-peers
WORK=$(mktemp -d)
SERVER_PID=""

cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

note() { echo "peers.sh: $*" >&2; }

# ---- packages ----------------------------------------------------------------------------------
declare -A PEER_PKGS=([redis]="redis-server libhiredis-dev" [mqtt]="mosquitto libpaho-mqtt-dev"
                      [nats]="nats-server libnats-dev")
PEERS=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for peer in redis mqtt nats; do
  missing=()
  for p in ${PEER_PKGS[$peer]}; do installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    absent=()
    for p in "${missing[@]}"; do apt-cache show "$p" >/dev/null 2>&1 || absent+=("$p"); done
    if [ ${#absent[@]} -gt 0 ]; then
      echo "skipping $peer: no Debian package ${absent[*]}"
      continue
    fi
    if [ "$(id -u)" -ne 0 ]; then
      echo "skipping $peer: ${missing[*]} missing and no root rights to install them"
      continue
    fi
    note "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  PEERS+=("$peer")
done

# ---- builds ------------------------------------------------------------------------------------
note "building the library and the stand-in broker in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j6 --target quelvar_static quelvar-broker >/dev/null
flags=()
libs=()
for peer in "${PEERS[@]}"; do
  case $peer in
    redis) flags+=(-DHAVE_HIREDIS); libs+=(-lhiredis) ;;
    mqtt) flags+=(-DHAVE_PAHO); libs+=(-lpaho-mqtt3c) ;;
    nats) flags+=(-DHAVE_NATS); libs+=(-lnats) ;;
  esac
done
g++ -std=c++17 -O2 -Wall -Wextra -Isrc/c "${flags[@]}" bench/peers/PeerBench.cpp -o "$WORK/PeerBench" \
  "$BUILD/libquelvar.a" "${libs[@]}" $(pkg-config --libs sqlite3) \
  $(pkg-config --exists openssl && pkg-config --libs openssl) -lpthread

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # waits until 127.0.0.1:$1 accepts connections
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts the server of $1 pinned to CPU $2; sets SERVER_PID and PORT.
start_server() {
  PORT=$(free_port)
  case $1 in
    ours|ours-async)
      taskset -c "$2" "$BUILD/tools/broker/quelvar-broker" --port "$PORT" --no-udp --quiet >/dev/null &
      ;;
    redis)
      taskset -c "$2" redis-server --bind 127.0.0.1 --port "$PORT" --save '' --appendonly no \
        --protected-mode yes --loglevel warning >/dev/null &
      ;;
    mqtt)
      printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$PORT" >"$WORK/mosquitto.conf"
      taskset -c "$2" mosquitto -c "$WORK/mosquitto.conf" >/dev/null 2>&1 &
      ;;
    nats)
      taskset -c "$2" nats-server -a 127.0.0.1 -p "$PORT" >/dev/null 2>&1 &
      ;;
  esac
  SERVER_PID=$!
  wait_port "$PORT" || { note "$1 server did not start"; return 1; }
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# Median msgs/s of $REPS runs of workload $2 for kind $1, client pinned to CPU $3; "-" if none.
measure() {
  local kind=$1 workload=$2 cpu=$3 count out values=()
  case $workload in rtt) count=10000 ;; ack64) count=640000 ;; stream) count=1000000 ;; esac
  for _ in $(seq 1 "$REPS"); do
    out=$(taskset -c "$cpu" "$WORK/PeerBench" "$kind" "$workload" 127.0.0.1 "$PORT" "$count" 2>"$WORK/err") || {
      [ "$out" = unsupported ] || note "$kind $workload: $(cat "$WORK/err")"
      echo "-"
      return
    }
    values+=("${out#msgs_per_s }")
  done
  printf '%s\n' "${values[@]}" | sort -n | sed -n "$(( (REPS + 1) / 2 ))p"
}

fmt() { [ "$1" = "-" ] && echo "-" || awk -v v="$1" 'BEGIN { printf "%.0f k", v / 1000 }'; }

declare -A LABEL=([ours]="quelvar full client -> stand-in broker"
                  [ours-async]="quelvar publishAsync -> stand-in broker" [redis]="hiredis -> redis-server"
                  [mqtt]="Paho MQTT C -> mosquitto" [nats]="nats.c -> nats-server")
ROWS=()
for kind in ours ours-async "${PEERS[@]}"; do
  for placement in same split; do
    server_cpu=$CPU_A
    [ "$placement" = split ] && server_cpu=$CPU_B
    start_server "$kind" "$server_cpu"
    rtt=$(measure "$kind" rtt "$CPU_A")
    ack=$(measure "$kind" ack64 "$CPU_A")
    stream=$(measure "$kind" stream "$CPU_A")
    stop_server
    ROWS+=("| ${LABEL[$kind]} | $placement | $(fmt "$rtt") | $(fmt "$ack") | $(fmt "$stream") |")
  done
done

echo
echo "100-byte messages, msgs/s, median of $REPS runs; same = client and server on CPU $CPU_A,"
echo "split = client on CPU $CPU_A, server on CPU $CPU_B."
echo
echo "| client -> server | placement | round trip | acknowledged, 64 in flight | no answer each |"
echo "|---|---|---:|---:|---:|"
printf '%s\n' "${ROWS[@]}"
echo
echo "round trip: one message, then its answer (mqtt: QoS 0 back through its own subscription; nats:"
echo "publish + flush, a PING/PONG)."
echo "acknowledged: quelvar publishArr of 64 units; redis 64 pipelined SETs."
echo "no answer each: quelvar publishOneway of one unit; mqtt QoS 0; nats publish; each closed by one"
echo "round trip. '-' = the peer has no such mode."
