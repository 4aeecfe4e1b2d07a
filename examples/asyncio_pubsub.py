# SPDX-License-Identifier: Apache-2.0
"""A subscriber and a publisher on one asyncio loop, with no thread: subscribes to "aio.news",
publishes COUNT messages with asyncio.gather and waits until every update has come back.

    python3 asyncio_pubsub.py PORT [COUNT]
"""

import asyncio
import sys

import quelvar.aio


async def main(port: int, count: int) -> int:
    received = []
    all_in = asyncio.Event()

    async def on_update(key, content, qos):
        received.append(content.decode())
        print("update %d: %s" % (len(received), content.decode()), flush=True)
        if len(received) == count:
            all_in.set()

    async with quelvar.aio.Client(host="127.0.0.1", port=port, settings={"logLevel": "ERROR"}) as client:
        await client.connect()
        await client.subscribe("aio.news", on_update)
        await asyncio.gather(*[client.publish("aio.news", "news #%d" % i) for i in range(1, count + 1)])
        await asyncio.wait_for(all_in.wait(), 10)
        await client.disconnect()
    print("received %d of %d updates" % (len(received), count))
    return 0 if len(received) == count else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 5)))
