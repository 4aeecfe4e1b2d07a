# SPDX-License-Identifier: Apache-2.0
"""The Python client against the stand-in broker started as a subprocess on a free port."""

import threading
import time
import unittest

import quelvar
from brokerprocess import BrokerProcess, build_dir_given

SETTINGS = {"logLevel": "ERROR", "plugin/socket/responseTimeout": 10000}
BINARY = b"\x00zero\x00bytes\x00inside\x00"


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class BrokerTestCase(unittest.TestCase):
    broker_options = ()

    @classmethod
    def setUpClass(cls):
        cls.broker = BrokerProcess(*cls.broker_options)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def client(self, **kwargs):
        settings = dict(SETTINGS)
        settings.update(kwargs.pop("settings", {}))
        c = quelvar.Client(host=self.broker.host, port=self.broker.port, settings=settings, **kwargs)
        self.addCleanup(c.close)
        return c


class MessageTest(BrokerTestCase):
    def test_publish_and_get_keep_binary_content(self):
        c = self.client()
        c.connect("<qos><session name='binary'/></qos>")
        ret = c.publish("bin.one", BINARY)
        self.assertIn("<key oid='bin.one'/>", ret)
        c.publish("<key oid='bin.two'/>", b"")
        c.publish("bin.three", "text as UTF-8: \u00e9")

        (one,) = c.get("bin.one")
        self.assertEqual(one.content, BINARY)
        self.assertIn("bin.one", one.key)
        self.assertEqual(c.get("bin.two")[0].content, b"")
        self.assertEqual(c.get("bin.three")[0].content, "text as UTF-8: \u00e9".encode("utf-8"))
        everything = c.get("<key queryType='XPATH'>//key</key>")
        self.assertGreaterEqual(len(everything), 3)
        self.assertEqual(c.get("bin.none"), [])

    def test_publish_async_futures_flush_and_refusal(self):
        c = self.client()
        c.connect()
        futures = [c.publish_async("async.py", b"m%d" % i) for i in range(50)]
        oneway = c.publish_async("async.py", BINARY, oneway=True)
        c.flush(20000)
        self.assertTrue(all(f.done() for f in futures))
        self.assertIn("<key oid='async.py'/>", futures[-1].result())
        self.assertIsNone(oneway.result())
        self.assertEqual(c.get("async.py")[0].content, BINARY)
        c.close()
        with self.assertRaises(quelvar.QuelvarError) as refused:
            c.publish_async("async.py", b"late")
        self.assertEqual(refused.exception.code, "user.illegalArgument")

    def test_publish_async_pending_at_close_fails_its_future(self):
        c = self.client(settings={"plugin/socket/responseTimeout": 0})
        c.connect()
        c.publish("async.slow", b"x")  # logged in and answered
        futures = [c.publish_async("async.close", b"m%d" % i) for i in range(20)]
        c.close()
        for f in futures:
            exc = f.exception(timeout=10)
            # Answered before the close, or failed by it: every future is done.
            if exc is not None:
                self.assertEqual(exc.code, "communication.noConnection")

    def test_publish_async_done_callbacks_may_publish_and_flush_and_the_thread_ends_at_close(self):
        c = self.client()
        c.connect()
        chained = []
        flushed = threading.Event()

        def on_done(future):
            # Runs on the thread that completes the futures: it may publish and flush from there.
            chained.extend(c.publish_async("async.chain", b"again") for _ in range(3))
            c.flush(20000)
            flushed.set()

        c.publish_async("async.chain", b"first").add_done_callback(on_done)
        self.assertTrue(flushed.wait(20))
        c.flush(20000)
        self.assertEqual(len(chained), 3)
        self.assertTrue(all("async.chain" in f.result(timeout=0) for f in chained))
        thread = c._outcomes._thread
        self.assertTrue(thread.is_alive())
        c.close()
        self.assertFalse(thread.is_alive())

    def test_publish_async_results_match_their_messages_in_a_long_stream(self):
        c = self.client()
        c.connect()
        futures = [c.publish_async("async.stream.%d" % (i % 7), b"m") for i in range(5000)]
        c.flush(60000)
        for i, f in enumerate(futures):
            self.assertIn("async.stream.%d'" % (i % 7), f.result(timeout=0))

    def test_publish_many_and_oneway(self):
        c = self.client()
        c.connect()
        rets = c.publish_many([("many.1", b"a"), ("many.2", b"b\x00", "<qos/>")])
        self.assertEqual(len(rets), 2)
        self.assertIn("many.2", rets[1])
        c.publish_oneway([("oneway.1", BINARY)])
        self.assertTrue(wait_until(lambda: c.get("oneway.1") != []))
        self.assertEqual(c.get("oneway.1")[0].content, BINARY)

    def test_publish_many_and_oneway_take_every_form_of_content_and_qos(self):
        c = self.client()
        c.connect()
        forms = [
            (b"", b""),
            (BINARY, BINARY),
            ("text as UTF-8: \u00e9", "text as UTF-8: \u00e9".encode("utf-8")),
            (bytearray(b"array"), b"array"),
            (memoryview(b"view"), b"view"),
            (None, b""),
        ]
        for send in (c.publish_many, c.publish_oneway):
            with self.subTest(send=send.__name__):
                oids = ["forms.%s.%d" % (send.__name__, i) for i in range(len(forms))]
                # Lists and tuples, with and without a QoS, and a QoS of None.
                messages = [
                    [oid, given] if i % 2 else (oid, given, None if i % 4 else "<qos/>")
                    for i, (oid, (given, _)) in enumerate(zip(oids, forms))
                ]
                send(messages)
                for oid, (_, stored) in zip(oids, forms):
                    self.assertTrue(wait_until(lambda: c.get(oid) != []), oid)
                    self.assertEqual(c.get(oid)[0].content, stored)
        self.assertEqual(c.publish_many([]), [])

    def test_unsubscribe_and_erase_return_one_text_per_element(self):
        c = self.client()
        c.connect()
        c.publish("arr.topic", b"x")
        for _ in range(2):
            self.assertIn("<subscribe id='", c.subscribe("arr.topic", lambda k, d, q: None))
        removed = c.unsubscribe("arr.topic")
        self.assertEqual(len(removed), 2)
        for text in removed:
            self.assertIn("<subscribe id='__subId:", text)
        self.assertEqual(c.unsubscribe("arr.topic"), [])
        erased = c.erase("arr.topic")
        self.assertEqual(len(erased), 1)
        self.assertIn("<key oid='arr.topic'/>", erased[0])
        self.assertEqual(c.get("arr.topic"), [])

    def test_ping_and_context_manager(self):
        with quelvar.Client(host=self.broker.host, port=self.broker.port, settings=SETTINGS) as c:
            c.connect()
            self.assertTrue(c.is_connected())
            self.assertIn("<state id='OK'/>", c.ping())
            before = len(self.broker.frames("I", "disconnect"))
        self.assertFalse(c.is_connected())
        self.assertTrue(self.broker.wait_frames("I", "disconnect", before + 1))
        c.close()  # twice is harmless

    def test_statistics_is_a_dict_of_the_calls_made(self):
        with quelvar.Client(host=self.broker.host, port=self.broker.port, settings=SETTINGS) as c:
            self.assertEqual(c.statistics()["connectionState"], "UNDEF")
            c.connect()
            for _ in range(3):
                c.ping()
            c.publish("stats.py", b"x")
            s = c.statistics()
            self.assertEqual(s["requestsSent"], 5)
            self.assertEqual(s["answersReceived"], 5)
            self.assertEqual(s["publishes"], 1)
            self.assertEqual(s["connectionState"], "LOGGEDINALIVE")
            self.assertEqual(s["rttMicros"]["count"], 5)
            self.assertLessEqual(s["rttMicros"]["p50"], s["rttMicros"]["max"])

    def test_usage_and_version_texts(self):
        self.assertIn("-plugin/socket/multiThreaded", quelvar.usage())


class ErrorTest(BrokerTestCase):
    broker_options = ("--fail", "publish:user.publish.denied:Publishing is not allowed")

    def test_errors_become_python_exceptions(self):
        c = self.client()
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.ping()
        self.assertEqual(caught.exception.code, "communication.noConnection")
        self.assertIn("Not connected to quelvar, ping() failed", caught.exception.message)
        self.assertFalse(caught.exception.remote)

        c.connect()
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.publish("denied", b"x")
        self.assertEqual(caught.exception.code, "user.publish.denied")
        self.assertEqual(caught.exception.message, "Publishing is not allowed")
        self.assertTrue(caught.exception.remote)
        self.assertIn("<state id='OK'/>", c.ping())  # the client stays usable

        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.connect("no qos markup")
        self.assertEqual(caught.exception.code, "user.illegalargument")

        c.close()
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.ping()
        self.assertEqual(caught.exception.code, "user.illegalArgument")

    def test_unreachable_broker(self):
        c = quelvar.Client(host="127.0.0.1", port=1, settings=SETTINGS)
        self.addCleanup(c.close)
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.connect()
        self.assertTrue(caught.exception.code)


class UpdateTest(BrokerTestCase):
    def test_updates_arrive_on_several_library_threads_at_once(self):
        count = 4
        barrier = threading.Barrier(count, timeout=20)
        seen = []
        lock = threading.Lock()

        def on_update(key, content, qos):
            with lock:
                seen.append((key, content, threading.get_native_id()))
            barrier.wait()  # only passes when all updates are inside at the same time
            return "<qos><state id='OK'/></qos>"

        c = self.client()
        c.connect()
        answers_before = len(self.broker.frames("R", "update"))
        c.subscribe("par.topic", on_update, "<qos><initialUpdate>false</initialUpdate></qos>")
        for i in range(count):
            c.publish("par.topic", BINARY + bytes([i]))
        self.assertTrue(self.broker.wait_frames("R", "update", answers_before + count, timeout=30))
        self.assertFalse(barrier.broken)
        self.assertEqual(sorted(s[1] for s in seen), sorted(BINARY + bytes([i]) for i in range(count)))
        threads = {s[2] for s in seen}
        self.assertEqual(len(threads), count)
        self.assertNotIn(threading.get_native_id(), threads)

    def test_delivery_settings_reach_the_library(self):
        # maxUpdateThreads 1: while the first callback blocks, the second update waits for the
        # one update thread, which then delivers it.
        release = threading.Event()
        seen = []
        lock = threading.Lock()

        def on_update(key, content, qos):
            with lock:
                seen.append((content, threading.get_native_id()))
                first = len(seen) == 1
            if first:
                release.wait(20)
            return None

        c = self.client(
            settings={
                "dispatch/callback/plugin/socket/maxUpdateThreads": 1,
                "dispatch/callback/plugin/socket/orderedByKey": True,
            }
        )
        c.connect()
        c.subscribe("limit.topic", on_update, "<qos><initialUpdate>false</initialUpdate></qos>")
        c.publish("limit.topic", b"one")
        c.publish("limit.topic", b"two")
        self.assertTrue(wait_until(lambda: len(seen) == 1))
        time.sleep(0.2)
        with lock:
            self.assertEqual(len(seen), 1, "the second update waits for the one update thread")
        release.set()
        self.assertTrue(wait_until(lambda: len(seen) == 2))
        self.assertEqual([s[0] for s in seen], [b"one", b"two"])
        self.assertEqual(len({s[1] for s in seen}), 1)

    def test_initial_update_reaches_the_new_subscription(self):
        got = []
        c = self.client()
        c.connect()
        c.publish("initial.topic", b"first")
        c.subscribe("initial.topic", lambda key, content, qos: got.append(content))
        self.assertTrue(wait_until(lambda: got == [b"first"]))

    def test_updates_on_the_callback_thread(self):
        got = []
        c = self.client(settings={"dispatch/callback/plugin/socket/multiThreaded": False})
        c.connect()
        c.subscribe("single.topic", lambda key, content, qos: got.append((key, content)))
        c.publish("single.topic", BINARY)
        self.assertTrue(wait_until(lambda: len(got) == 1))
        self.assertIn("single.topic", got[0][0])
        self.assertEqual(got[0][1], BINARY)

    def test_raising_callback_becomes_an_exception_answer(self):
        cases = [
            ("raise.value", ValueError("bad content"), None),
            ("raise.coded", quelvar.QuelvarError("user.clientCode", "refused"), None),
        ]
        c = self.client()
        c.connect()
        for oid, error, _ in cases:
            with self.subTest(oid=oid):

                def on_update(key, content, qos, error=error):
                    raise error

                before = len(self.broker.frames("E", "update"))
                c.subscribe(oid, on_update, "<qos><initialUpdate>false</initialUpdate></qos>")
                c.publish(oid, b"x")
                self.assertTrue(self.broker.wait_frames("E", "update", before + 1))
        self.assertIn("<state id='OK'/>", c.ping())

    def test_callback_returning_other_than_text_is_refused(self):
        # Before, a tuple's repr went to the broker as the return QoS.
        cases = [("ret.tuple", ("<qos/>", 1), "tuple"), ("ret.bytes", b"<qos/>", "bytes"), ("ret.int", 0, "int")]
        c = self.client()
        c.connect()
        for oid, returned, type_name in cases:
            with self.subTest(oid=oid):
                errors_before = len(self.broker.frames("E", "update"))
                answers_before = len(self.broker.frames("R", "update"))
                with self.assertLogs("quelvar", "ERROR") as logged:
                    c.subscribe(oid, lambda k, d, q, r=returned: r, "<qos><initialUpdate>false</initialUpdate></qos>")
                    c.publish(oid, b"x")
                    self.assertTrue(self.broker.wait_frames("E", "update", errors_before + 1))
                self.assertIn("returned %s; it must return a QoS text (str) or None" % type_name, logged.output[0])
                self.assertEqual(len(self.broker.frames("R", "update")), answers_before)
        self.assertIn("<state id='OK'/>", c.ping())

    def test_updates_without_subscription_callback_go_to_on_update(self):
        got = []
        c = self.client(on_update=lambda key, content, qos: got.append(content))
        c.connect()
        c.subscribe("default.topic")
        c.publish("default.topic", b"to default")
        self.assertTrue(wait_until(lambda: got == [b"to default"]))

    def test_update_without_any_callback_is_refused(self):
        c = self.client()
        c.connect()
        before = len(self.broker.frames("E", "update"))
        c.subscribe("nobody.topic")
        c.publish("nobody.topic", b"x")
        self.assertTrue(self.broker.wait_frames("E", "update", before + 1))


if __name__ == "__main__":
    unittest.main()
