# SPDX-License-Identifier: Apache-2.0
"""quelvar.aio against the stand-in broker: every request kind on the running loop, updates to
plain and coroutine callbacks, time-outs as asyncio.TimeoutError, cancellation of a pending
await, a broker that goes away, and no thread started."""

import asyncio
import threading
import unittest

import quelvar
import quelvar.aio
from brokerprocess import BrokerProcess, build_dir_given

SETTINGS = {"logLevel": "ERROR"}


async def until(predicate, timeout=10.0):
    """Yields to the loop until predicate() holds (True) or timeout passed (False)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            return False
        await asyncio.sleep(0.005)
    return True


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class AioTestCase(unittest.IsolatedAsyncioTestCase):
    broker_options = ()

    @classmethod
    def setUpClass(cls):
        cls.broker = BrokerProcess(*cls.broker_options)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def client(self, **settings):
        all_settings = dict(SETTINGS)
        all_settings.update(settings)
        c = quelvar.aio.Client(host=self.broker.host, port=self.broker.port, settings=all_settings)
        self.addCleanup(c.close)
        return c


class RequestsTest(AioTestCase):
    async def test_every_request_kind_on_the_loop_without_a_thread(self):
        threads = threading.active_count()
        seen = []
        async with self.client() as client:
            ret = await client.connect()
            self.assertIn("sessionId=", ret)
            self.assertIn("__subId:", await client.subscribe("aio.kinds", lambda k, c, q: seen.append(c)))
            self.assertIn("aio.kinds", await client.publish("aio.kinds", b"one\x00two"))
            self.assertTrue(await until(lambda: seen == [b"one\x00two"]))
            messages = await client.get("aio.kinds")
            self.assertEqual([m.content for m in messages], [b"one\x00two"])
            self.assertIn("OK", await client.ping())
            self.assertIn("__subId:", await client.unsubscribe("aio.kinds"))
            self.assertIn("aio.kinds", await client.erase("aio.kinds"))
            await client.disconnect()
            with self.assertRaises(quelvar.QuelvarError) as caught:
                await client.ping()
            self.assertEqual(caught.exception.code, "communication.noConnection")
        self.assertEqual(threading.active_count(), threads)

    async def test_a_coroutine_callback_runs_as_a_task_and_the_update_is_acknowledged(self):
        got = asyncio.Event()

        async def on_update(key, content, qos):
            await asyncio.sleep(0)
            got.set()

        client = self.client()
        await client.connect()
        await client.subscribe("aio.coroutine", on_update)
        await client.publish("aio.coroutine", b"x")
        await asyncio.wait_for(got.wait(), 10)

    async def test_many_awaited_publishes_gathered(self):
        client = self.client()
        await client.connect()
        results = await asyncio.gather(*[client.publish("aio.gather", b"%d" % i) for i in range(300)])
        self.assertEqual(len(results), 300)
        self.assertTrue(all("aio.gather" in r for r in results))


class SilentBrokerTest(AioTestCase):
    broker_options = ("--never-answer", "publish")

    async def test_the_response_timeout_is_an_asyncio_timeout(self):
        client = self.client(**{"plugin/socket/responseTimeout": 200})
        await client.connect()
        with self.assertRaises(asyncio.TimeoutError) as caught:
            await client.publish("aio.silent", b"x")
        self.assertIsInstance(caught.exception, quelvar.QuelvarError)
        self.assertEqual(caught.exception.code, "communication.responseTimeout")

    async def test_a_cancelled_await_leaves_the_client_usable(self):
        client = self.client()
        await client.connect()
        sent = len(self.broker.frames("I", "publish"))
        task = asyncio.ensure_future(client.publish("aio.cancel", b"x"))
        self.assertTrue(await until(lambda: len(self.broker.frames("I", "publish")) > sent))
        task.cancel()
        with self.assertRaises(asyncio.CancelledError):
            await task
        self.assertIn("OK", await client.ping())
        # The request still pending is completed by the close without touching the cancelled await.
        pending = asyncio.ensure_future(client.publish("aio.cancel", b"y"))
        self.assertTrue(await until(lambda: len(self.broker.frames("I", "publish")) > sent + 1))
        client.close()
        with self.assertRaises(quelvar.QuelvarError) as caught:
            await pending
        self.assertEqual(caught.exception.code, "communication.noConnection")


class LostBrokerTest(AioTestCase):
    broker_options = ("--close-after", "40")

    async def test_every_publish_completes_once_when_the_broker_closes(self):
        states = []
        client = quelvar.aio.Client(
            host=self.broker.host, port=self.broker.port, settings=SETTINGS, on_state=lambda s, e: states.append((s, e))
        )
        self.addCleanup(client.close)
        await client.connect()
        outcomes = await asyncio.gather(*[client.publish("aio.lost", b"m") for _ in range(100)], return_exceptions=True)
        failures = [o for o in outcomes if isinstance(o, Exception)]
        self.assertTrue(failures)
        self.assertTrue(all(isinstance(f, quelvar.QuelvarError) and f.code == "communication.noConnection" for f in failures))
        self.assertEqual(states[-1][0], quelvar.aio.STATE_DISCONNECTED)


class UnreachableTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_refused_connect_raises(self):
        with BrokerProcess("--refuse") as broker:
            client = quelvar.aio.Client(host=broker.host, port=broker.port, settings=SETTINGS)
            try:
                with self.assertRaises(quelvar.QuelvarError) as caught:
                    await client.connect()
                self.assertEqual(caught.exception.code, "user.configuration")
            finally:
                client.close()


if __name__ == "__main__":
    unittest.main()
