# SPDX-License-Identifier: Apache-2.0
"""The futures of Client.publish_async: concurrent.futures.Future objects that share their
client's Condition and are completed in batches. They must behave as any Future does for every
way the standard library waits for one."""

import asyncio
import concurrent.futures
import threading
import time
import unittest

import quelvar
from quelvar import _outcomes
from test_quelvar import BrokerTestCase, wait_until

OK = "<qos><state id='OK'/></qos>"


class SharedConditionTest(unittest.TestCase):
    """Without a broker: the batch completion of _outcomes on futures made by hand."""

    def setUp(self):
        self.progress = _outcomes._Progress()
        self.Future = type("PublishFuture", (_outcomes.PublishFuture,), {"_condition": self.progress.cond})

    def settle(self, waiting, tokens, text=OK, failed=0):
        """failed: the library's flag, 1 a failure on this side, 2 the broker's error answer."""
        _outcomes._settle(
            tokens, bytes([failed]) * len(tokens), [text] * len(tokens), waiting, self.progress, quelvar.QuelvarError
        )

    def test_a_waiter_keeps_waiting_while_other_futures_of_its_client_complete(self):
        # Every batch wakes the shared Condition; the base class's result() would take the first
        # such wake-up for a time-out of its own future.
        mine = self.Future()
        waiting = {0: mine}
        waiting.update({i: self.Future() for i in range(1, 4)})
        got = []
        waiter = threading.Thread(target=lambda: got.append(mine.result(timeout=30)))
        waiter.start()
        in_wait = lambda: len(self.progress.cond._waiters) == 1 or not waiter.is_alive()  # noqa: E731
        for token in range(1, 4):
            self.assertTrue(wait_until(in_wait))
            self.settle(waiting, [token])
        self.assertTrue(wait_until(in_wait))
        self.assertTrue(waiter.is_alive(), "result() returned before its own outcome: %r" % got)
        self.settle(waiting, [0], text="<qos>mine</qos>")
        waiter.join(10)
        self.assertEqual(got, ["<qos>mine</qos>"])
        self.assertEqual(self.progress.seen, 4)

    def test_outcomes_reach_the_future_of_their_token_once(self):
        futures = {i: self.Future() for i in range(1, 8)}
        waiting = dict(futures)
        # Marked running, or completed, by the application itself: the outcome still comes, and
        # a result the application set stays.
        self.assertTrue(futures[6].set_running_or_notify_cancel())
        futures[7].set_result("<qos>the application's</qos>")
        self.settle(waiting, [6, 7])
        self.assertEqual((futures[6].result(0), futures[7].result(0)), (OK, "<qos>the application's</qos>"))
        self.settle(waiting, [2, 4])
        self.settle(waiting, [1], text="user.publish.denied\nnot allowed", failed=2)
        self.settle(waiting, [5], text="communication.noConnection\ngone", failed=1)
        self.settle(waiting, [2, 99])  # a second outcome, and one of no future here: ignored
        self.assertEqual(futures[2].result(0), OK)
        self.assertIsNone(futures[4].exception(0))
        for token, want in ((1, ("user.publish.denied", "not allowed", True)), (5, ("communication.noConnection", "gone", False))):
            error = futures[token].exception(0)
            self.assertEqual((error.code, error.message, error.remote), want)
        with self.assertRaises(concurrent.futures.TimeoutError):
            futures[3].result(timeout=0.01)
        self.assertEqual(sorted(waiting), [3])
        self.assertEqual(self.progress.seen, 8)

    def test_a_cancelled_future_is_done_for_its_waiters_once_its_outcome_arrives(self):
        # Cancelled while the broker has the message: wait() counts it as done only once it is
        # notified, which the outcome's arrival does.
        future, other = self.Future(), self.Future()
        waiting = {1: future, 2: other}
        self.assertTrue(future.cancel())
        finished = []
        waiter = threading.Thread(target=lambda: finished.append(concurrent.futures.wait([future], timeout=30)))
        waiter.start()
        self.settle(waiting, [2])
        self.settle(waiting, [1])
        waiter.join(10)
        done, not_done = finished[0]
        self.assertEqual((done, not_done), ({future}, set()))
        self.assertTrue(future.cancelled())


class WaysToWaitTest(BrokerTestCase):
    """The futures of a real client, waited for in each way the standard library offers."""

    def test_every_way_of_waiting_sees_every_result(self):
        c = self.client()
        c.connect()

        def wait_all(fs):
            done, not_done = concurrent.futures.wait(fs, timeout=20)
            self.assertEqual(not_done, set())
            return [f.result() for f in fs]

        def as_completed(fs):
            order = {f: i for i, f in enumerate(fs)}
            got = [None] * len(fs)
            for f in concurrent.futures.as_completed(fs, timeout=20):
                got[order[f]] = f.result()
            return got

        def first_completed(fs):
            done, _ = concurrent.futures.wait(fs, timeout=20, return_when=concurrent.futures.FIRST_COMPLETED)
            self.assertTrue(done)
            return [f.result(timeout=20) for f in fs]

        def done_callbacks(fs):
            called = threading.Semaphore(0)
            for f in fs:
                f.add_done_callback(lambda _: called.release())
            for _ in fs:
                self.assertTrue(called.acquire(timeout=20))
            return [f.result(0) for f in fs]

        def exceptions(fs):
            self.assertEqual([f.exception(timeout=20) for f in fs], [None] * len(fs))
            return [f.result(0) for f in fs]

        def in_asyncio(fs):
            async def gather():
                return await asyncio.gather(*[asyncio.wrap_future(f) for f in fs])

            return asyncio.run(gather())

        ways = [wait_all, as_completed, first_completed, done_callbacks, exceptions, in_asyncio]
        for way in ways:
            with self.subTest(way=way.__name__):
                oids = ["ways.%s.%d" % (way.__name__, i) for i in range(30)]
                futures = [c.publish_async(oid, b"x") for oid in oids]
                for oid, result in zip(oids, way(futures)):
                    self.assertIn("<key oid='%s'/>" % oid, result)

    def test_a_refused_message_raises_at_once_and_leaves_no_future_waiting(self):
        c = self.client()
        with self.assertRaises(quelvar.QuelvarError) as refused:
            c.publish_async("never.connected", b"x")
        self.assertEqual(refused.exception.code, "communication.noConnection")
        self.assertIn("publishAsync() failed", refused.exception.message)
        self.assertEqual(c._outcomes.waiting, {})
        c.connect()
        self.assertIn("never.connected", c.publish_async("never.connected", b"x").result(timeout=20))


class UnansweredTest(BrokerTestCase):
    broker_options = ("--never-answer", "publish")

    def test_a_time_out_and_a_cancel_then_the_close_completes_the_rest(self):
        c = self.client(settings={"plugin/socket/responseTimeout": 0})
        c.connect()
        futures = [c.publish_async("unanswered", b"x") for _ in range(3)]
        started = time.monotonic()
        with self.assertRaises(concurrent.futures.TimeoutError):
            futures[0].result(timeout=0.2)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertTrue(futures[1].cancel())
        c.close()
        done, not_done = concurrent.futures.wait(futures, timeout=20)
        self.assertEqual(not_done, set())
        self.assertTrue(futures[1].cancelled())
        for f in (futures[0], futures[2]):
            self.assertEqual((f.exception(0).code, f.exception(0).remote), ("communication.noConnection", False))


class RefusedTest(BrokerTestCase):
    broker_options = ("--fail-oid", "refused.async:user.publish.denied:Not on this topic")

    def test_the_brokers_refusal_fails_only_its_own_future_and_says_it_is_remote(self):
        c = self.client()
        c.connect()
        futures = [c.publish_async(oid, b"x") for oid in ("fine.async", "refused.async", "fine.async")]
        c.flush(20000)
        error = futures[1].exception(0)
        self.assertEqual((error.code, error.message, error.remote), ("user.publish.denied", "Not on this topic", True))
        self.assertIn("fine.async", futures[0].result(0))
        self.assertIn("fine.async", futures[2].result(0))
