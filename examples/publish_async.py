#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""publish_async with the Python package: many messages without waiting for each answer; every
call returns a concurrent.futures.Future that holds the broker's return QoS or the error.

    python3 examples/publish_async.py [HOST [PORT [COUNT]]]
"""

import sys

import quelvar

host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 7607
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000

try:
    with quelvar.Client(host=host, port=port, settings={"plugin/socket/responseTimeout": 10000}) as client:
        client.connect()
        futures = [client.publish_async("example.async.py", b"message %d" % i) for i in range(count)]
        client.flush(10000)  # every future is done once this returns
except quelvar.QuelvarError as e:
    sys.exit("quelvar: [%s] %s" % (e.code, e.message))

failed = [f.exception() for f in futures if f.exception() is not None]
print("%d published, %d acknowledged, %d failed" % (count, count - len(failed), len(failed)))
if failed:
    sys.exit("first failure: %s" % failed[0])
