#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Publish and subscribe with the Python package: a subscription with a callback of its own, three
messages published, each update printed as it arrives.

    python3 examples/pubsub.py [HOST [PORT]]

Updates arrive on library threads, several at once by default, so the callback prints under a
lock. The library's log lines go to the "quelvar" logger; nothing else is printed by the package.
"""

import logging
import sys
import threading

import quelvar

host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 7607
logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s")

received = []
lock = threading.Lock()
all_there = threading.Event()


def on_update(key: str, content: bytes, qos: str) -> None:
    with lock:
        received.append(content)
        print("update:", content.decode())
        if len(received) == 3:
            all_there.set()


try:
    with quelvar.Client(host=host, port=port, settings={"plugin/socket/responseTimeout": 10000}) as client:
        client.connect()
        # Only what is published from now on: no current message of the topic.
        client.subscribe("example.py", on_update, "<qos><initialUpdate>false</initialUpdate></qos>")
        for i in range(1, 4):
            client.publish("example.py", "hello #%d" % i)
        if not all_there.wait(30):
            sys.exit("only %d of 3 updates arrived" % len(received))
except quelvar.QuelvarError as e:
    sys.exit("quelvar: [%s] %s" % (e.code, e.message))
print("received", len(received), "updates")
