# SPDX-License-Identifier: Apache-2.0
"""The asyncio client (quelvar.aio) against the thread-based quelvar.Client.publish_async, side by
side in one run: COUNT acknowledged 100-byte publishes, BATCH at a time (asyncio.gather of BATCH
awaited publishes; BATCH futures of publish_async, waited for together), ROUNDS rounds each,
alternating. Prints the median messages per second of both, their ratio, and the native threads
the asyncio client started (read from /proc/self/status before any thread-based client exists).

    PYTHONPATH=bindings/python QUELVAR_LIBRARY=build/libquelvar.so \\
      taskset -c 3 python3 bench/python/aio_bench.py build/tools/broker/quelvar-broker [COUNT BATCH ROUNDS]

The broker runs as a separate process (pin it with BROKER_CPUS, default: the same CPUs).
"""

import asyncio
import concurrent.futures
import re
import statistics
import sys
import time

import quelvar
import quelvar.aio
from benchbroker import start_broker

CONTENT = b"x" * 100
SETTINGS = {"logLevel": "ERROR"}


def native_threads():
    with open("/proc/self/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


async def aio_round(port, count, batch):
    async with quelvar.aio.Client(host="127.0.0.1", port=port, settings=SETTINGS) as client:
        await client.connect()
        start = time.perf_counter()
        for _ in range(0, count, batch):
            await asyncio.gather(*[client.publish("bench.aio", CONTENT) for _ in range(batch)])
        took = time.perf_counter() - start
        await client.disconnect()
    return count / took


def thread_round(port, count, batch):
    with quelvar.Client(host="127.0.0.1", port=port, settings=SETTINGS) as client:
        client.connect()
        start = time.perf_counter()
        for _ in range(0, count, batch):
            futures = [client.publish_async("bench.threads", CONTENT) for _ in range(batch)]
            concurrent.futures.wait(futures)
            for f in futures:
                f.result()
        took = time.perf_counter() - start
        client.disconnect()
    return count / took


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    proc, port = start_broker(binary)
    try:
        before = native_threads()
        aio = [asyncio.run(aio_round(port, count, batch))]
        started = native_threads() - before
        threads = []
        for i in range(rounds):
            threads.append(thread_round(port, count, batch))
            if i + 1 < rounds:
                aio.append(asyncio.run(aio_round(port, count, batch)))
    finally:
        proc.kill()
        proc.wait()
    a, t = statistics.median(aio), statistics.median(threads)
    print("asyncio client:          median %8.0f msgs/s  (%s)" % (a, ", ".join("%.0f" % x for x in aio)))
    print("Client.publish_async:    median %8.0f msgs/s  (%s)" % (t, ", ".join("%.0f" % x for x in threads)))
    print("ratio asyncio / threads: %.2f" % (a / t))
    print("native threads started by the asyncio client: %d" % started)


if __name__ == "__main__":
    main()
