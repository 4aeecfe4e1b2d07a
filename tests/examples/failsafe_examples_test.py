# SPDX-License-Identifier: Apache-2.0
"""The fail-safe subscriber examples (C and Python) survive a broker killed and started again on
the same port: each gets the update published before and the one published after, without a
subscribe of its own after the restart, and ends with status 0.

    failsafe_examples_test.py SOURCE_DIR BUILD_DIR
"""

import os
import queue
import re
import signal
import subprocess
import sys
import threading

SOURCE, BUILD = sys.argv[1], sys.argv[2]
BROKER = os.path.join(BUILD, "tools", "broker", "quelvar-broker")
CLI = os.path.join(BUILD, "tools", "cli", "quelvar")
WAIT = 30.0  # seconds; every wait ends as soon as its line is there


class Lines:
    """A process whose standard output is read line by line on a thread of its own."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, pattern):
        """The first line (from now on) that matches; fails on the end of output or after WAIT."""
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError("no line matching %r within %s s; seen: %s" % (pattern, WAIT, self.seen))
            if line is None:
                raise AssertionError("output ended before a line matching %r; seen: %s" % (pattern, self.seen))
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=WAIT)


def start_broker(port=0):
    broker = Lines([BROKER, "--port", str(port), "--quiet"])
    return broker, int(broker.wait_for(r"listening on [^:]+:(\d+)").group(1))


def publish(port, content):
    subprocess.run(
        [CLI, "publish", "--oid", "failsafe.demo", "--content", content, "-H", "127.0.0.1", "-p", str(port), "--quiet"],
        check=True,
        timeout=WAIT,
    )


def run(name, argv_for, env=None):
    broker, port = start_broker()
    example = Lines(argv_for(port), env)
    try:
        example.wait_for(r"^\[subscribed\] failsafe\.demo$")
        publish(port, "before")
        example.wait_for(r"^\[update\] before$")
        broker.stop(signal.SIGKILL)
        example.wait_for(r"LOGGEDINALIVE -> POLLING")
        broker, _ = start_broker(port)
        example.wait_for(r"-> LOGGEDINALIVE \(again\)$")
        publish(port, "after")
        example.wait_for(r"^\[update\] after$")
        status = example.proc.wait(timeout=WAIT)
        assert status == 0, "%s ended with status %s; seen: %s" % (name, status, example.seen)
        print("ok: %s" % name)
    finally:
        example.stop(signal.SIGKILL)
        broker.stop(signal.SIGKILL)


def main():
    c_example = os.path.join(BUILD, "examples", "failsafe_subscriber")
    run(
        "C failsafe_subscriber",
        lambda port: [
            c_example, "2",
            "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
            "-dispatch/connection/plugin/socket/port", str(port),
            "-dispatch/connection/pingInterval", "200",
            "-dispatch/connection/delay", "100",
            "-logLevel", "ERROR",
        ],
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(SOURCE, "bindings", "python")
    env["QUELVAR_LIBRARY"] = os.path.join(BUILD, "libquelvar.so")
    env.pop("LD_PRELOAD", None)
    run(
        "Python failsafe_subscriber.py",
        lambda port: [
            sys.executable, os.path.join(SOURCE, "examples", "failsafe_subscriber.py"),
            "--port", str(port), "--count", "2",
        ],
        env,
    )


if __name__ == "__main__":
    main()
