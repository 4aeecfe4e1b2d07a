# SPDX-License-Identifier: Apache-2.0
"""What the package writes on its own: nothing on standard output, and the library's log lines as
records of the "quelvar" logger."""

import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import quelvar
from brokerprocess import BrokerProcess, build_dir_given

# A subscriber as a user writes it: whatever it prints is all its standard output may hold.
SUBSCRIBER = textwrap.dedent(
    """
    import sys, threading
    import quelvar
    got, done, lock = [], threading.Event(), threading.Lock()
    def on_update(key, content, qos):  # on library threads, several at once
        with lock:
            got.append(content)
            print("update", content.decode(), flush=True)
            if len(got) == 3:
                done.set()
    with quelvar.Client(host=sys.argv[1], port=int(sys.argv[2]), settings=dict(a.split("=", 1) for a in sys.argv[3:])) as c:
        c.connect()
        c.subscribe("host.output", on_update, "<qos><initialUpdate>false</initialUpdate></qos>")
        for i in range(3):
            c.publish("host.output", b"m%d" % i)
        if not done.wait(20):
            sys.exit("only %d updates" % len(got))
    print("done")
    """
)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.cond = threading.Condition()

    def emit(self, record):
        with self.cond:
            self.records.append(record)
            self.cond.notify_all()

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(predicate(r) for r in self.records):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class HostOutputTest(unittest.TestCase):
    def run_subscriber(self, broker, *settings):
        proc = subprocess.run(
            [sys.executable, "-c", SUBSCRIBER, broker.host, str(broker.port), *settings],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=60,
            env=dict(os.environ),
        )
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return proc.stdout.decode(errors="replace")

    def test_subscriber_standard_output_holds_only_what_it_printed(self):
        with BrokerProcess() as broker:
            lines = self.run_subscriber(broker).splitlines(keepends=True)
            # Updates run on several threads at once, so their order may vary.
            self.assertEqual(sorted(lines[:-1]), ["update m0\n", "update m1\n", "update m2\n"], lines)
            self.assertEqual(lines[-1:], ["done\n"], lines)
            # The binding's own lines are still there for whoever asks for them.
            self.assertIn(
                "QuelvarUnmanaged: update() done\n",
                self.run_subscriber(broker, "dispatch/callback/unmanaged/printUpdates=true"),
            )

    def test_logging_receives_a_warn_from_the_library(self):
        records = Records()
        logger = logging.getLogger("quelvar")
        logger.addHandler(records)
        self.addCleanup(logger.removeHandler, records)
        broker = BrokerProcess()
        c = quelvar.Client(host=broker.host, port=broker.port, settings={"plugin/socket/responseTimeout": 10000})
        self.addCleanup(c.close)
        try:
            c.connect()
        finally:
            broker.stop()
        self.assertTrue(quelvar_wait(lambda: not c.is_connected()))
        with self.assertRaises(quelvar.QuelvarError):
            c.ping()
        self.assertTrue(records.wait_for(lambda r: r.levelno == logging.WARNING), [r.getMessage() for r in records.records])
        warn = next(r for r in records.records if r.levelno == logging.WARNING)
        self.assertEqual(warn.name, "quelvar")
        self.assertEqual(warn.quelvar_level, "WARN")
        self.assertTrue(warn.quelvar_location.startswith("src/c/"), warn.quelvar_location)
        # The default level WARN passes nothing more verbose.
        self.assertFalse([r for r in records.records if r.levelno < logging.WARNING])

    def test_failsafe_client_logs_to_the_quelvar_logger_too(self):
        records = Records()
        logger = logging.getLogger("quelvar")
        logger.addHandler(records)
        self.addCleanup(logger.removeHandler, records)
        broker = BrokerProcess()
        c = quelvar.FailsafeClient(
            host=broker.host, port=broker.port, settings={"dispatch/connection/pingInterval": 100, "plugin/socket/responseTimeout": 10000}
        )
        self.addCleanup(c.close)
        try:
            c.connect()
        finally:
            broker.stop()
        # The next ping finds the broker gone: the fail-safe client says so at WARN.
        self.assertTrue(records.wait_for(lambda r: r.levelno == logging.WARNING), [r.getMessage() for r in records.records])
        warn = next(r for r in records.records if r.levelno == logging.WARNING)
        self.assertTrue(warn.quelvar_location.startswith("src/c/"), warn.quelvar_location)


def quelvar_wait(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
