# SPDX-License-Identifier: Apache-2.0
"""quelvar.FailsafeClient against a stand-in broker process that is killed and started again."""

import os
import tempfile
import threading
import time
import unittest

import quelvar
from brokerprocess import BrokerProcess, build_dir_given

SETTINGS = {
    "logLevel": "ERROR",
    "plugin/socket/responseTimeout": 10000,
    "dispatch/connection/pingInterval": 100,
    "dispatch/connection/delay": 50,
}
QUEUED = "<qos><state id='OK' info='QUEUED'/></qos>"


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class States:
    """What a state listener saw: (old, new, reason) in order."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def __call__(self, old, new, reason):
        with self.lock:
            self.seen.append((old, new, reason))

    def times(self, state):
        with self.lock:
            return sum(1 for _, new, _ in self.seen if new == state)

    def logins(self):
        with self.lock:
            return [reason for _, new, reason in self.seen if new == quelvar.State.LOGGEDINALIVE]


class Inbox:
    def __init__(self):
        self.lock = threading.Lock()
        self.contents = []

    def __call__(self, key, content, qos):
        with self.lock:
            self.contents.append(content)

    def got(self):
        with self.lock:
            return list(self.contents)


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class FailsafeClientTest(unittest.TestCase):
    def setUp(self):
        self.broker = BrokerProcess()
        self.addCleanup(lambda: self.broker.stop())

    def client(self, **kwargs):
        states = States()
        c = quelvar.FailsafeClient(
            host=self.broker.host, port=self.broker.port, settings=SETTINGS, state_listener=states, **kwargs
        )
        self.addCleanup(c.close)
        return c, states

    def restart_broker(self, client, states):
        """Kills the broker, waits for the client to notice, and starts it again on its port."""
        logins = states.times(quelvar.State.LOGGEDINALIVE)
        self.broker.kill()
        self.assertTrue(wait_until(lambda: client.state == quelvar.State.POLLING))
        self.broker = BrokerProcess(port=self.broker.port)
        self.assertTrue(wait_until(lambda: states.times(quelvar.State.LOGGEDINALIVE) > logins))

    def test_publish_fails_while_down_and_works_again_by_itself_with_the_subscription(self):
        c, states = self.client()
        c.connect()
        inbox = Inbox()
        c.subscribe("py.survive", inbox)
        c.publish("py.survive", b"before")
        self.assertTrue(wait_until(lambda: inbox.got() == [b"before"]))

        self.broker.kill()
        self.assertTrue(wait_until(lambda: c.state == quelvar.State.POLLING))
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.publish("py.survive", b"lost")
        self.assertEqual(caught.exception.code, "communication.noConnection")
        self.assertFalse(c.is_connected())

        self.broker = BrokerProcess(port=self.broker.port)
        self.assertTrue(wait_until(lambda: states.times(quelvar.State.LOGGEDINALIVE) == 2))
        first, again = states.logins()
        self.assertFalse(first.login_after_loss)
        self.assertTrue(again.login_after_loss)
        self.assertEqual(again.code, "")
        self.assertIsNone(again.error)
        self.assertTrue(c.is_connected())
        c.publish("py.survive", b"after")  # no subscribe call: the client made it again
        self.assertTrue(wait_until(lambda: inbox.got() == [b"before", b"after"]), inbox.got())
        self.assertEqual(c.statistics()["reconnects"], 1)

    def test_publish_async_streams_through_the_completion_queue_and_is_refused_while_down(self):
        c, _ = self.client()
        with self.assertRaises(quelvar.QuelvarError) as refused:
            c.publish_async("py.async", b"before login")
        self.assertEqual(refused.exception.code, "communication.noConnection")
        c.connect()
        futures = [c.publish_async("py.async.%d" % (i % 5), b"m") for i in range(500)]
        self.assertIsNone(c.publish_async("py.async.oneway", b"o", oneway=True).result(0))
        c.flush(20000)
        for i, f in enumerate(futures):
            self.assertIn("py.async.%d'" % (i % 5), f.result(0))

        pending = [c.publish_async("py.async.close", b"m") for _ in range(20)]
        self.broker.kill()
        self.assertTrue(wait_until(lambda: c.state == quelvar.State.POLLING))
        with self.assertRaises(quelvar.QuelvarError) as down:
            c.publish_async("py.async", b"while down")
        self.assertEqual(down.exception.code, "communication.noConnection")
        c.close()
        for f in pending:
            # Answered before the broker went, or failed by the loss: every future is done.
            error = f.exception(timeout=10)
            if error is not None:
                self.assertEqual((error.code, error.remote), ("communication.noConnection", False))

    def test_offline_queue_keeps_publishes_until_the_next_login(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: [os.unlink(os.path.join(folder, f)) for f in os.listdir(folder)] and os.rmdir(folder))
        c, states = self.client(offline_queue=os.path.join(folder, "offline.db"), offline_queue_max_entries=10)
        c.connect()
        inbox = Inbox()
        c.subscribe("py.queued", inbox)
        self.broker.kill()
        self.assertTrue(wait_until(lambda: c.state == quelvar.State.POLLING))
        self.assertEqual(c.publish("py.queued", b"one"), QUEUED)
        self.assertEqual(c.publish("py.queued", b"two"), QUEUED)
        self.broker = BrokerProcess(port=self.broker.port)
        # The subscription is back before the queue goes out, so both come back to it in order.
        self.assertTrue(wait_until(lambda: inbox.got() == [b"one", b"two"]), inbox.got())

    def test_without_resubscribe_nothing_is_subscribed_again(self):
        c, states = self.client(resubscribe=False)
        c.connect()
        c.subscribe("py.once", Inbox())
        self.restart_broker(c, states)
        self.assertTrue(states.logins()[-1].login_after_loss)
        self.assertEqual(self.broker.frames("I", "subscribe"), [])

    def test_wrong_password_ends_in_dead_once(self):
        self.broker.stop()
        users = tempfile.NamedTemporaryFile("w", suffix=".users", delete=False)
        self.addCleanup(os.unlink, users.name)
        users.write("joe:right\n")
        users.close()
        self.broker = BrokerProcess("--users", users.name)
        c, states = self.client()
        with self.assertRaises(quelvar.QuelvarError) as caught:
            c.connect(user="joe", password="wrong")
        self.assertEqual(caught.exception.code, "user.security.authentication.accessDenied")
        self.assertEqual(c.state, quelvar.State.DEAD)
        (old, new, reason), = [s for s in states.seen if s[1] == quelvar.State.DEAD]
        self.assertEqual(reason.code, "user.security.authentication.accessDenied")
        self.assertTrue(reason.remote)
        self.assertIsInstance(reason.error, quelvar.QuelvarError)
        c.connect(user="joe", password="right")
        self.assertEqual(c.state, quelvar.State.LOGGEDINALIVE)
        self.assertEqual(states.times(quelvar.State.DEAD), 1)

    def test_empty_connect_qos_logs_in_in_both_clients(self):
        c, _ = self.client()
        self.assertIn("sessionId", c.connect("<qos/>"))
        plain = quelvar.Client(host=self.broker.host, port=self.broker.port, settings={"logLevel": "ERROR"})
        self.addCleanup(plain.close)
        self.assertIn("sessionId", plain.connect("<qos/>"))

    def test_operations_mirror_the_full_client(self):
        c, _ = self.client()
        c.connect()
        inbox = Inbox()
        c.publish(oid="py.ops", content=b"current")
        sub = c.subscribe(oid="py.ops", callback=inbox, initial_update=False)
        self.assertIn("subscribe id=", sub)
        self.assertEqual(len(c.publish_many([("py.ops", b"a"), ("py.ops", b"b", "<qos/>")])), 2)
        c.publish_oneway([("py.ops", b"c")])
        self.assertEqual(c.publish_async("py.ops", b"d").result(timeout=10)[:5], "<qos>")
        c.flush(10000)
        self.assertTrue(wait_until(lambda: sorted(inbox.got()) == [b"a", b"b", b"c", b"d"]), inbox.got())
        self.assertEqual(c.get("py.ops")[0].content, b"d")
        self.assertIn("<qos", c.ping())
        self.assertEqual(len(c.unsubscribe("py.ops")), 1)
        self.assertEqual(len(c.erase("py.ops")), 1)
        self.assertEqual(c.get("py.ops"), [])
        self.assertTrue(c.disconnect())
        c.close()
        with self.assertRaises(quelvar.QuelvarError):
            c.publish("py.ops", b"closed")


if __name__ == "__main__":
    unittest.main()
