# SPDX-License-Identifier: Apache-2.0
"""A stream of acknowledged 100-byte publishes through quelvar.Client.publish_async, against the
stand-in broker in a process of its own. Each round publishes COUNT messages, BATCH at a time, and
counts only futures that ended with the broker's return QoS. The batch is waited for in the two
ways the package documents, side by side in one run (rounds alternate):

  flush    publish BATCH futures, flush(), then read every result
  wait     publish BATCH futures, concurrent.futures.wait() on them, then read every result
  many     for reference: publish_many() of BATCH messages, one blocking request

Prints per way the median messages per second of ROUNDS rounds, and per message the CPU time of
this process (the client: Python and the library's threads) and of the broker.

    PYTHONPATH=bindings/python QUELVAR_LIBRARY=build/libquelvar.so BROKER_CPUS=10 \\
      taskset -c 10 python3 bench/python/publish_async_bench.py build/tools/broker/quelvar-broker \\
      [COUNT BATCH ROUNDS [WAYS]]

WAYS: a comma-separated choice of the ways below (default all of them).

One CPU: the client and BROKER_CPUS on the same CPU; split: each on its own (BROKER_CPUS defaults
to the CPUs of this process).
"""

import concurrent.futures
import os
import statistics
import sys
import time

import quelvar
from benchbroker import start_broker

CONTENT = b"x" * 100
SETTINGS = {"logLevel": "ERROR"}
TOPIC = "bench.publish_async"


def process_cpu(pid):
    """User plus system CPU seconds of a process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def acknowledged(futures):
    ok = 0
    for f in futures:
        try:
            if f.result() is not None:
                ok += 1
        except quelvar.QuelvarError:
            pass
    return ok


def flush_batch(client, batch):
    futures = [client.publish_async(TOPIC, CONTENT) for _ in range(batch)]
    client.flush()
    return acknowledged(futures)


def wait_batch(client, batch):
    futures = [client.publish_async(TOPIC, CONTENT) for _ in range(batch)]
    concurrent.futures.wait(futures)
    return acknowledged(futures)


def many_batch(client, batch):
    return sum(1 for qos in client.publish_many([(TOPIC, CONTENT)] * batch) if qos)


WAYS = {"flush": flush_batch, "wait": wait_batch, "many": many_batch}


def one_round(port, broker_pid, way, count, batch):
    with quelvar.Client(host="127.0.0.1", port=port, settings=SETTINGS) as client:
        client.connect()
        WAYS[way](client, batch)  # the library's threads and the outcome thread are started
        cpu0, broker0 = process_cpu(os.getpid()), process_cpu(broker_pid)
        start = time.perf_counter()
        done = 0
        for _ in range(0, count, batch):
            done += WAYS[way](client, batch)
        took = time.perf_counter() - start
        cpu, broker = process_cpu(os.getpid()) - cpu0, process_cpu(broker_pid) - broker0
        client.disconnect()
    if done != count:
        raise SystemExit("%s: %d of %d messages acknowledged" % (way, done, count))
    return done / took, cpu / done * 1e6, broker / done * 1e6


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    ways = sys.argv[5].split(",") if len(sys.argv) > 5 else list(WAYS)
    proc, port = start_broker(binary)
    results = {way: [] for way in ways}
    try:
        for _ in range(rounds):
            for way in ways:
                results[way].append(one_round(port, proc.pid, way, count, batch))
    finally:
        proc.kill()
        proc.wait()
    print("%d messages of %d bytes, %d at a time, median of %d rounds" % (count, len(CONTENT), batch, rounds))
    for way, runs in results.items():
        rates = [r[0] for r in runs]
        print(
            "%-6s %9.0f msgs/s  client CPU %5.2f us/msg  broker CPU %5.2f us/msg  (%s)"
            % (
                way,
                statistics.median(rates),
                statistics.median(r[1] for r in runs),
                statistics.median(r[2] for r in runs),
                ", ".join("%.0f" % x for x in rates),
            )
        )


if __name__ == "__main__":
    main()
