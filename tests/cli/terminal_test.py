# SPDX-License-Identifier: Apache-2.0
"""The quelvar command on a terminal, as a user meets it: progress lines (drawn on a terminal
only, at most 10 a second), Ctrl-C typed on the terminal (a summary line, exit status 130, a
second Ctrl-C for a command that hangs) and the password prompt (no echo, terminal restored).

Each program runs in a session of its own whose controlling terminal is a pseudo-terminal from
Python's pty module; its standard error (and standard input where the case needs it) is that
terminal, its standard output a file.

    terminal_test.py QUELVAR_BINARY QUELVAR_BROKER_BINARY
"""

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

QUELVAR = QUELVAR_BROKER = None
WAIT = 30  # seconds: generous, the machine is shared

SUMMARY = re.compile(
    rb"quelvar [a-z]+: (interrupted after )?\d+( of \d+)? [a-z]+ in [0-9.]+ s, \d+ msgs/s, \d+ errors?\r?\n"
)


def make_controlling_terminal():
    # Runs in the child after setsid(): its standard error is the terminal's slave side.
    fcntl.ioctl(2, termios.TIOCSCTTY, 0)


class Terminal:
    """A program running on a pseudo-terminal; everything it writes there is kept."""

    def __init__(self, args, stdin_terminal=False, env=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
        self.slave_attrs = termios.tcgetattr(slave)
        self.out = tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            args,
            stdin=slave if stdin_terminal else subprocess.DEVNULL,
            stdout=self.out,
            stderr=slave,
            start_new_session=True,
            preexec_fn=make_controlling_terminal,
            env=env,
        )
        self.slave = slave  # kept open until the end, to read the terminal's modes
        self.data = bytearray()
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while re.search(pattern, bytes(self.data)) is None:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    return False
                self.cond.wait(min(left, 0.1))
            return True

    def type(self, text):
        os.write(self.master, text)

    def finish(self, timeout=WAIT):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the program did not end: %r" % bytes(self.data)[-500:])
        self.elapsed = time.monotonic() - self.started
        modes = termios.tcgetattr(self.slave)
        os.close(self.slave)
        self.reader.join(5)
        os.close(self.master)
        self.out.seek(0)
        out = self.out.read()
        self.out.close()
        return status, out, bytes(self.data), modes


def start_broker(*options):
    proc = subprocess.Popen(
        [QUELVAR_BROKER, "--port", "0", "--quiet", *options], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    line = proc.stdout.readline().decode()
    match = re.match(r"quelvar-broker listening on [^:]+:(\d+)$", line.strip())
    if match is None:
        proc.kill()
        raise RuntimeError("the broker did not start: %r" % line)
    return proc, match.group(1)


class TerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            os.close(os.openpty()[0])
        except OSError as e:
            raise unittest.SkipTest("no pseudo-terminals here: %s" % e)
        cls.broker, cls.port = start_broker()
        cls.tmp = tempfile.TemporaryDirectory()
        users = os.path.join(cls.tmp.name, "users")
        with open(users, "w") as f:
            f.write("ops:s3cret\n")
        cls.users_broker, cls.users_port = start_broker("--users", users)
        cls.silent_broker, cls.silent_port = start_broker("--never-answer", "publish")

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.broker, cls.users_broker, cls.silent_broker):
            proc.terminate()
            proc.wait()
            proc.stdout.close()
        cls.tmp.cleanup()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUELVAR_")}
        env.update(extra)
        return env

    def quelvar(self, *args, **kwargs):
        return Terminal([QUELVAR, *args, "-p", self.port], env=self.env(), **kwargs)

    @staticmethod
    def redraws(terminal, command):
        return [part for part in terminal.split(b"\r") if part.startswith(command.encode() + b" ")]

    # ---- progress lines -------------------------------------------------------------------------

    def test_progress_of_a_known_count(self):
        # About 1.5 s at 400 messages a second: count, percentage, rate and ETA.
        t = self.quelvar("publish", "--oid", "tty.progress", "--content", "x", "--count", "600", "--rate", "400", "-q")
        status, out, terminal, _ = t.finish()
        self.assertEqual(status, 0, terminal)
        self.assertEqual(out, b"")
        lines = self.redraws(terminal, "publish")
        self.assertGreater(len(lines), 2, terminal)
        self.assertRegex(lines[-1], rb"^publish \d+/600 +\d+%  \d+ msgs/s")
        self.assertTrue(any(re.search(rb"  ETA \d+:\d\d", line) for line in lines), lines)
        counts = [int(re.match(rb"publish (\d+)/", line).group(1)) for line in lines]
        self.assertEqual(counts, sorted(counts))
        # At most ten drawings a second (a slow machine draws fewer, never more).
        self.assertLessEqual(len(lines), 10 * t.elapsed + 2, (len(lines), t.elapsed))
        self.assertRegex(terminal, rb"\r\x1b\[Kquelvar publish: 600 messages in ")
        self.assertRegex(terminal, SUMMARY)

    def test_progress_without_an_end_and_of_other_commands(self):
        cases = [
            ("subscribe", ["subscribe", "--oid", "tty.sub", "--timeout", "0.8"], rb"^subscribe \d+  \d+ msgs/s"),
            ("bench", ["bench", "--count", "200000", "--size", "10"], rb"^bench \d+/200000 +\d+%"),
        ]
        for command, args, drawn in cases:
            with self.subTest(command=command):
                t = self.quelvar(*args)
                if command == "bench":
                    # Enough to see drawings; Ctrl-C ends it early (its own test checks how).
                    self.assertTrue(t.wait_for(rb"\rbench \d+/"), bytes(t.data))
                    t.type(b"\x03")
                status, out, terminal, _ = t.finish()
                self.assertIn(status, (0, 130), terminal)
                lines = self.redraws(terminal, command)
                self.assertTrue(lines, terminal)
                self.assertRegex(lines[0], drawn)

    def test_progress_modes(self):
        # (--progress value or None, standard error a terminal?, drawn?)
        cases = [(None, True, True), (None, False, False), ("never", True, False), ("always", False, True)]
        for mode, on_terminal, drawn in cases:
            with self.subTest(mode=mode, on_terminal=on_terminal):
                args = [QUELVAR, "publish", "--oid", "tty.modes", "--content", "x", "--count", "150", "--rate", "500",
                        "-q", "-p", self.port]
                if mode is not None:
                    args += ["--progress", mode]
                if on_terminal:
                    status, _, err, _ = Terminal(args, env=self.env()).finish()
                else:
                    run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT,
                                         env=self.env())
                    status, err = run.returncode, run.stderr
                self.assertEqual(status, 0, err)
                self.assertEqual(bool(self.redraws(err, "publish")), drawn, err)
                self.assertRegex(err, SUMMARY)

    def test_results_on_the_terminal_are_not_torn_by_a_progress_line(self):
        # Results printed line by line on the terminal show the progress themselves: a shell
        # points the program's standard output at the terminal too.
        t = Terminal(["sh", "-c", 'exec "$0" "$@" 1>&2', QUELVAR, "publish", "--oid", "tty.lines", "--content", "x",
                      "--count", "150", "--rate", "500", "-v", "-p", self.port], env=self.env())
        status, _, terminal, _ = t.finish()
        self.assertEqual(status, 0, terminal)
        self.assertEqual(terminal.count(b"<qos><state id='OK'/>"), 150)
        self.assertEqual(self.redraws(terminal, "publish"), [])

    # ---- Ctrl-C --------------------------------------------------------------------------------

    def test_ctrl_c_ends_long_commands_with_a_summary(self):
        # (name, arguments, what shows that it runs, the summary); a publish -l reads the lines
        # typed on the terminal and shows that it runs by the log line of its login.
        cases = [
            ("publish", ["publish", "--oid", "tty.int", "--content", "x", "--count", "1000000", "--rate", "200", "-q"],
             rb"\rpublish \d+/", rb"quelvar publish: interrupted after \d+ of 1000000 messages in [0-9.]+ s"),
            ("publish -l", ["publish", "--oid", "tty.int", "-l", "-logLevel", "INFO"], rb"Connected to quelvar",
             rb"quelvar publish: interrupted after 0 messages in "),
            ("subscribe", ["subscribe", "--oid", "tty.int"], rb"\rsubscribe \d+ ",
             rb"quelvar subscribe: interrupted after \d+ updates? in "),
            ("bench", ["bench", "--count", "100000000", "--size", "10"], rb"\rbench \d+/",
             rb"quelvar bench: interrupted after \d+ of 100000000 publishes in "),
        ]
        for name, args, running, summary in cases:
            with self.subTest(command=name):
                t = self.quelvar(*args, stdin_terminal=name == "publish -l")
                self.assertTrue(t.wait_for(running), bytes(t.data))
                t.type(b"\x03")
                status, out, terminal, _ = t.finish()
                self.assertEqual(status, 130, terminal)
                self.assertRegex(terminal, summary)
                self.assertEqual(len(SUMMARY.findall(terminal)), 1, terminal)
                if name == "bench":
                    self.assertRegex(out, rb"^quelvar bench: \d+ publishes of 10 bytes from 1 thread in ")

    def test_second_ctrl_c_quits_a_command_that_hangs(self):
        # The broker never answers a publish: the first Ctrl-C waits for the call (response
        # time-out 60 s here), the second ends the program at once.
        t = Terminal([QUELVAR, "publish", "--oid", "tty.hang", "--content", "x", "--count", "5", "-p",
                      self.silent_port, "-dispatch/connection/plugin/socket/responseTimeout", "60000",
                      "-logLevel", "INFO"], env=self.env())
        self.assertTrue(t.wait_for(rb"Connected to quelvar"), bytes(t.data))
        time.sleep(0.3)  # into the publish that is never answered
        t.type(b"\x03")
        time.sleep(0.3)
        self.assertIsNone(t.proc.poll(), bytes(t.data))
        t.type(b"\x03")
        status, _, terminal, _ = t.finish(timeout=20)
        self.assertEqual(status, 130, terminal)
        self.assertIn(b"quelvar publish: interrupted again, quitting", terminal)
        self.assertLess(t.elapsed, 30)

    # ---- the password prompt --------------------------------------------------------------------

    def test_password_prompt(self):
        # (what is typed, exit status, what is on standard output)
        cases = [(b"s3cret\n", 0, b"<qos><state id='OK'/></qos>\n"), (b"wrong\n", 1, b"")]
        for typed, want, result in cases:
            with self.subTest(typed=typed):
                t = Terminal([QUELVAR, "ping", "-u", "ops", "-p", self.users_port], stdin_terminal=True, env=self.env())
                self.assertTrue(t.wait_for(rb"Password for ops \(Enter for none\): "), bytes(t.data))
                t.type(typed)
                status, out, terminal, modes = t.finish()
                self.assertEqual(status, want, terminal)
                self.assertEqual(out, result)
                self.assertNotIn(typed.strip(), terminal)  # never echoed
                self.assertTrue(modes[3] & termios.ECHO, "echo was not switched back on")
                if want:
                    self.assertIn(b"accessDenied", terminal)

    def test_no_prompt_with_quelvar_password_or_without_a_user(self):
        env = self.env(QUELVAR_PASSWORD="s3cret")
        t = Terminal([QUELVAR, "ping", "-u", "ops", "-p", self.users_port], stdin_terminal=True, env=env)
        status, out, terminal, _ = t.finish()
        self.assertEqual(status, 0, terminal)
        self.assertNotIn(b"Password", terminal)
        t = Terminal([QUELVAR, "ping", "-p", self.port], stdin_terminal=True, env=self.env())
        status, _, terminal, _ = t.finish()
        self.assertEqual(status, 0, terminal)
        self.assertNotIn(b"Password", terminal)

    def test_ctrl_c_at_the_prompt_restores_the_terminal(self):
        t = Terminal([QUELVAR, "ping", "-u", "ops", "-p", self.users_port], stdin_terminal=True, env=self.env())
        self.assertTrue(t.wait_for(rb"Password for ops"), bytes(t.data))
        t.type(b"\x03")
        status, out, terminal, modes = t.finish()
        self.assertEqual(status, 130, terminal)
        self.assertEqual(out, b"")
        self.assertTrue(modes[3] & termios.ECHO, "echo was left off")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: terminal_test.py QUELVAR_BINARY QUELVAR_BROKER_BINARY")
    QUELVAR, QUELVAR_BROKER = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    unittest.main(argv=sys.argv[:1], verbosity=2)
