# SPDX-License-Identifier: Apache-2.0
"""Keyword arguments that build keys and QoS texts (escaped), and every broker address form,
against stand-in brokers on 127.0.0.1 and ::1."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import quelvar
from brokerprocess import BrokerProcess, build_dir_given

SETTINGS = {"logLevel": "ERROR", "plugin/socket/responseTimeout": 10000}
USER = "Zo\u00eb Ops & co"  # blanks, non-ASCII and '&'
PASSWORD = "<&'\"]]>"
USER_XML = "Zo\u00eb Ops &amp; co"
PASSWORD_XML = "&lt;&amp;&apos;&quot;]]&gt;"


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class TypedArgumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        handle, cls.users = tempfile.mkstemp(prefix="quelvar-users-")
        with os.fdopen(handle, "w", encoding="utf-8") as f:
            f.write("%s:%s\n" % (USER, PASSWORD))
        cls.broker = BrokerProcess("--users", cls.users)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        os.unlink(cls.users)

    def client(self):
        c = quelvar.Client(host="%s:%d" % (self.broker.host, self.broker.port), settings=SETTINGS)
        self.addCleanup(c.close)
        return c

    def test_login_with_every_breaking_character(self):
        lib = quelvar.load_library()
        sent = quelvar._built(lib, lib.quelvarLoginQos, USER, PASSWORD)
        self.assertEqual(
            sent,
            "<qos><securityService type='htpasswd' version='1.0'><user>%s</user><passwd>%s</passwd>"
            "</securityService></qos>" % (USER_XML, PASSWORD_XML),
        )
        c = self.client()
        self.assertIn("sessionId", c.connect(user=USER, password=PASSWORD))
        self.assertTrue(self.broker.wait_line("login of '%s' as" % USER))
        with self.assertRaises(quelvar.QuelvarError) as refused:
            self.client().connect(user=USER, password=PASSWORD + "x")
        self.assertEqual(refused.exception.code, "user.security.authentication.accessDenied")
        with self.assertRaises(ValueError):
            self.client().connect("<qos></qos>", user=USER, password=PASSWORD)

    def test_oid_with_quote_and_less_than_round_trips(self):
        oid = "it's <b>"
        c = self.client()
        c.connect(user=USER, password=PASSWORD, client_properties={"app": "tests & more"})
        got = []
        arrived = threading.Event()

        def on_update(key, content, qos):
            got.append((key, content))
            arrived.set()

        c.publish(oid=oid, content=b"before")
        c.subscribe(oid=oid, callback=on_update, initial_update=False)
        c.publish(oid="it's", content=b"another topic")
        c.publish(oid=oid, content=b"after", client_properties={"n": "<v>"})
        self.assertTrue(arrived.wait(10))
        self.assertEqual([content for _, content in got], [b"after"], "the initial update was sent")
        self.assertIn("oid='it&apos;s &lt;b&gt;'", got[0][0])
        (message,) = c.get(oid=oid)
        self.assertEqual(message.content, b"after")
        self.assertEqual(len(c.unsubscribe(oid=oid)), 1)
        self.assertEqual(len(c.erase(oid=oid)), 1)
        self.assertEqual(c.get(oid=oid), [])
        with self.assertRaises(ValueError):
            c.get("<key oid='x'/>", oid="x")

    def test_failsafe_client_takes_the_same_keywords(self):
        got = threading.Event()
        with quelvar.FailsafeClient(
            host="[::1]:1", settings=SETTINGS, servers=["127.0.0.1:%d" % self.broker.port]
        ) as c:
            c.connect(user=USER, password=PASSWORD)
            c.publish(oid="it's <f>", content=b"before")
            c.subscribe(oid="it's <f>", callback=lambda key, content, qos: got.set(), initial_update=False)
            c.publish(oid="it's <f>", content=b"after", client_properties={"n": "&"})
            self.assertTrue(got.wait(10))
            self.assertEqual([m.content for m in c.get(oid="it's <f>")], [b"after"])
            self.assertEqual(len(c.erase(oid="it's <f>")), 1)


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class AddressFormTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:  # a host without IPv6 (a container started with it off) skips rather than fails
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
                probe.bind(("::1", 0))
        except OSError as e:
            raise unittest.SkipTest("no IPv6 loopback: %s" % e)
        cls.v4 = BrokerProcess("--host", "127.0.0.1")
        cls.v6 = BrokerProcess("--host", "::1")
        # A certificate for 127.0.0.1 and localhost that is its own CA, for quelvars:// and tls://.
        cls.dir = tempfile.mkdtemp(prefix="quelvar-addresses-")
        cls.cert, key = os.path.join(cls.dir, "cert.pem"), os.path.join(cls.dir, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", key, "-out", cls.cert],
            check=True, capture_output=True,
        )
        cls.tls = BrokerProcess("--host", "127.0.0.1", "--tls-cert", cls.cert, "--tls-key", key)

    @classmethod
    def tearDownClass(cls):
        cls.v4.stop()
        cls.v6.stop()
        cls.tls.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_form_reaches_the_broker_it_names(self):
        p4, p6, pt = self.v4.port, self.v6.port, self.tls.port
        cases = [
            ("host:port", dict(host="127.0.0.1:%d" % p4), self.v4),
            ("name:port", dict(host="localhost:%d" % p4), self.v4),
            ("[v6]:port", dict(host="[::1]:%d" % p6), self.v6),
            ("bare host with port=", dict(host="127.0.0.1", port=p4), self.v4),
            ("bare ::1 is a host", dict(host="::1", port=p6), self.v6),
            ("quelvar://host:port", dict(host="quelvar://127.0.0.1:%d" % p4), self.v4),
            ("quelvar://[v6]:port/", dict(host="quelvar://[::1]:%d/" % p6), self.v6),
            ("quelvar://host with port=", dict(host="quelvar://127.0.0.1", port=p4), self.v4),
            ("servers in order", dict(servers=["[::1]:1", "quelvar://[::1]:%d" % p6]), self.v6),
            ("quelvars://host:port", dict(host="quelvars://127.0.0.1:%d" % pt), self.tls),
            ("tls://name:port", dict(servers=["tls://localhost:%d" % pt]), self.tls),
        ]
        settings = dict(SETTINGS)
        settings["dispatch/connection/plugin/socket/tls/caFile"] = self.cert
        # Only this class's cases reach these brokers, so each one's connect count is known. The log
        # comes in on a reader thread: wait for the line, never read the count right after the call.
        connects = {id(b): 0 for b in (self.v4, self.v6, self.tls)}
        for name, kwargs, broker in cases:
            with self.subTest(name):
                with quelvar.Client(settings=settings, **kwargs) as c:
                    c.connect()
                    c.publish(oid="py.addresses", content=name)
                connects[id(broker)] += 1
                self.assertTrue(broker.wait_frames("I", "connect", connects[id(broker)]))
                self.assertEqual(len(broker.frames("I", "connect")), connects[id(broker)])

    def test_bad_address_is_a_configuration_error(self):
        for host in ("nats://127.0.0.1:1", "[::1", "bro ker", "127.0.0.1:0"):
            with self.subTest(host), quelvar.Client(host=host, settings=SETTINGS) as c:
                with self.assertRaises(quelvar.QuelvarError) as failed:
                    c.connect()
                self.assertEqual(failed.exception.code, "user.configuration")
                self.assertIn(host, failed.exception.message)


if __name__ == "__main__":
    unittest.main()
