# SPDX-License-Identifier: Apache-2.0
"""The stand-in broker (quelvar-broker) as a subprocess on a free port, with its frame log."""

import os
import re
import subprocess
import threading
import time

_LISTENING = re.compile(r"listening on (\[[0-9a-fA-F:.]+\]|[^:\s]+):(\d+)")
_FRAME = re.compile(r"connection (\d+): ([IRE]) (\S+) requestId=")


def build_dir_given():
    """Tests that need the broker run when a build directory is named (and fail if it lacks one)."""
    return bool(os.environ.get("QUELVAR_BUILD_DIR"))


def broker_binary():
    build_dir = os.environ.get("QUELVAR_BUILD_DIR", "")
    path = os.path.join(build_dir, "tools", "broker", "quelvar-broker")
    return path if build_dir and os.access(path, os.X_OK) else None


class BrokerProcess:
    """Starts quelvar-broker --port 0 --verbose; stop() ends it (also as a context manager)."""

    def __init__(self, *options, port=0):
        binary = broker_binary()
        if binary is None:
            raise RuntimeError("quelvar-broker not found: set QUELVAR_BUILD_DIR to the build directory")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # the broker never runs under a preloaded sanitizer runtime
        self._proc = subprocess.Popen(
            [binary, "--port", str(port), "--verbose", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        line = self._proc.stdout.readline().decode("utf-8", "replace")
        match = _LISTENING.search(line)
        if match is None:
            self.stop()
            raise RuntimeError("quelvar-broker did not report its port: %r" % line)
        self.host, self.port = match.group(1).strip("[]"), int(match.group(2))
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        for raw in self._proc.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def frames(self, kind=None, method=None):
        """(connection, type, method) of every frame logged so far, optionally filtered."""
        with self._cond:
            lines = list(self._lines)
        out = []
        for line in lines:
            match = _FRAME.search(line)
            if match and (kind is None or match.group(2) == kind) and (method is None or match.group(3) == method):
                out.append((int(match.group(1)), match.group(2), match.group(3)))
        return out

    def wait_frames(self, kind, method, count, timeout=10.0):
        """True once at least count frames of that type and method were logged."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if len(self.frames_locked(kind, method)) >= count:
                    return True
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)

    def wait_line(self, text, timeout=10.0):
        """True once a log line holding text has been logged."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self._lines):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)
            return True

    def frames_locked(self, kind, method):
        return [
            m
            for m in (_FRAME.search(line) for line in self._lines)
            if m and m.group(2) == kind and m.group(3) == method
        ]

    def kill(self):
        """Ends the broker with SIGKILL, as a crash would: it closes nothing itself."""
        if self._proc.poll() is None:
            self._proc.kill()
        self.stop()

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.join(timeout=5)  # ends at the end of the log
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream is not None:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
