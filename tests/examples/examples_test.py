# SPDX-License-Identifier: Apache-2.0
"""Every program in examples/ runs against the stand-in broker (port 0) and does what its comment
says: a table of cases, each with the brokers it needs, what is done to them while the program
runs (stopped, started again on the same port) and the lines its output must hold.

    examples_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = BUILD = None
WAIT = 60  # seconds: generous, the machine is shared


class Broker:
    """quelvar-broker in a process of its own; port 0 picks a free port, which a restart keeps."""

    def __init__(self, port=0, *options):
        binary = os.path.join(BUILD, "tools", "broker", "quelvar-broker")
        self.proc = subprocess.Popen([binary, "--port", str(port), "--quiet", *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        match = re.search(r"listening on [^:\s]+:(\d+)", line)
        if match is None:
            self.stop()
            raise RuntimeError("the broker did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(match.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class Program:
    """An example running in the background; its output lines are collected as they come."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     env=env)
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self.cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while not any(re.search(pattern, line) for line in self.out):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self.readers)):
                    return False
                self.cond.wait(min(left, 0.5))
            return True

    def finish(self):
        try:
            status = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for r in self.readers:
            r.join(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


def make_certificates(folder):
    """A CA, a broker certificate for 127.0.0.1 and a client certificate, all signed by the CA."""

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=example CA")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name, ext in (("broker", ["-extfile", "san.ext"]), ("client", [])):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
            "/CN=" + name)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            name + ".pem", "-days", "2", *ext)


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelvar-examples-")
        self.brokers = []
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(lambda: [b.stop() for b in self.brokers])

    def broker(self, port=0, *options):
        b = Broker(port, *options)
        self.brokers.append(b)
        return b

    def example(self, name):
        return os.path.join(BUILD, "examples", name)

    @staticmethod
    def at(broker):
        return ["-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                "-dispatch/connection/plugin/socket/port", str(broker.port)]

    def check(self, program, status=0, lines=()):
        got = program.finish()
        text = "\n".join(program.out) + "\n-- stderr --\n" + "\n".join(program.err)
        self.assertEqual(got, status, text)
        for pattern in lines:
            self.assertTrue(any(re.search(pattern, line) for line in program.out), "no line %r in:\n%s" % (pattern, text))

    def test_programs_that_run_on_their_own(self):
        b = self.broker()
        cases = [
            (["publisher", "-numMessages", "3", "-topic", "ex.pub"], [r"3"]),
            (["connection_demo"], [r"<qos>"]),
            (["cpp_chat"], [r"bob"]),
            (["failsafe_publisher", "2"], [r"published message #2"]),
            (["publish_async", "500"], [r"^500 accepted, 500 acknowledged, 0 failed$"]),
            (["statistics_listener"], [r'^report 3: \{"requestsSent":']),
        ]
        for args, lines in cases:
            with self.subTest(args[0]):
                self.check(Program([self.example(args[0]), *args[1:], *self.at(b)]), 0, lines)
        for args, lines in ((["wire_roundtrip"], [r"."]),
                            (["persistent_queue", os.path.join(self.tmp, "queue.db")], [r"."])):
            with self.subTest(args[0]):
                self.check(Program([self.example(args[0]), *args[1:]]), 0, lines)

    def test_subscriber_prints_what_the_publisher_sends(self):
        b = self.broker()
        sub = Program([self.example("subscriber"), "-topic", "ex.sub", *self.at(b)])
        self.assertTrue(sub.wait_for(r"^Subscribed to "), sub.err)
        self.check(Program([self.example("publisher"), "-numMessages", "2", "-topic", "ex.sub", *self.at(b)]))
        self.assertTrue(sub.wait_for(r"^update .*ex\.sub"), sub.out)
        sub.proc.send_signal(2)  # Ctrl-C: it logs out and ends
        self.check(sub)

    def test_tls_client_with_a_ca_and_a_client_certificate(self):
        make_certificates(self.tmp)
        files = {n: os.path.join(self.tmp, n) for n in ("ca.pem", "broker.pem", "broker.key", "client.pem", "client.key")}
        # --tls-ca: the broker asks for a client certificate signed by that CA.
        b = self.broker(0, "--tls-cert", files["broker.pem"], "--tls-key", files["broker.key"], "--tls-ca", files["ca.pem"])
        program = Program([self.example("tls_client"), "127.0.0.1", str(b.port), files["ca.pem"], files["client.pem"],
                           files["client.key"]])
        self.check(program, 0, [r"^logged in over TLS", r"^read back: sealed$"])

    def test_offline_queue_across_a_broker_restart(self):
        b = self.broker()
        program = Program([self.example("offline_queue"), os.path.join(self.tmp, "offline.db"), *self.at(b)])
        self.assertTrue(program.wait_for(r"waiting for the broker to go away"), program.err)
        b.stop()
        self.assertTrue(program.wait_for(r"^queued 3 messages"), program.err)
        self.broker(b.port)
        self.check(program, 0, [r"^the 3 queued messages arrived after the restart$"])
        self.assertEqual([l for l in program.out if l.startswith("update:")],
                         ["update: queued #1", "update: queued #2", "update: queued #3"], program.out)

    def test_failover_to_the_next_broker_of_the_list(self):
        first, second = self.broker(), self.broker()
        servers = "127.0.0.1:%d,127.0.0.1:%d" % (first.port, second.port)
        program = Program([self.example("failover"), "-dispatch/connection/servers", servers])
        self.assertTrue(program.wait_for(r"LOGGEDINALIVE .*127\.0\.0\.1:%d" % first.port), program.out + program.err)
        first.stop()
        self.check(program, 0, [r"-> LOGGEDINALIVE .*127\.0\.0\.1:%d" % second.port, r"^published after the move$"])

    def test_python_examples_print_only_their_own_lines(self):
        b = self.broker()
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "bindings", "python"),
                   QUELVAR_LIBRARY=os.path.join(BUILD, "libquelvar.so"))
        env.pop("LD_PRELOAD", None)
        folder = os.path.join(SOURCE, "examples")
        pubsub = Program([sys.executable, os.path.join(folder, "pubsub.py"), "127.0.0.1", str(b.port)], env)
        self.check(pubsub, 0, [r"^received 3 updates$"])
        self.assertEqual(sorted(pubsub.out[:-1]), ["update: hello #1", "update: hello #2", "update: hello #3"], pubsub.out)
        asynchronous = Program([sys.executable, os.path.join(folder, "publish_async.py"), "127.0.0.1", str(b.port), "300"], env)
        self.check(asynchronous, 0, [r"^300 published, 300 acknowledged, 0 failed$"])
        self.assertEqual(len(asynchronous.out), 1, asynchronous.out)


if __name__ == "__main__":
    SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
