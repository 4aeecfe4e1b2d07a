# SPDX-License-Identifier: Apache-2.0
"""Leak check of the Python client: a loop over every operation in a child Python process that
loads the AddressSanitizer build of libquelvar (its runtime preloaded with LD_PRELOAD).

Runs when QUELVAR_ASAN_LIBRARY names that build's libquelvar.so (QUELVAR_ASAN_RUNTIME may name the
runtime; by default it is the libasan the library was linked with). Any sanitizer error fails the
test, and so does any leaked block allocated through libquelvar; leaks of the interpreter itself
are not this library's and are ignored.
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

import quelvar
from brokerprocess import BrokerProcess, build_dir_given

ASAN_LIBRARY = os.environ.get("QUELVAR_ASAN_LIBRARY", "")
ROUNDS = 15

CHILD = textwrap.dedent(
    r"""
    import asyncio, os, threading, time
    import quelvar
    import quelvar.aio

    host, port, rounds = os.environ["BROKER_HOST"], int(os.environ["BROKER_PORT"]), int(os.environ["ROUNDS"])
    settings = {"logLevel": "ERROR", "plugin/socket/responseTimeout": 10000}

    async def aio_round(i):
        # The asyncio client: updates answered with a text and refused, get, a request still
        # pending at close, and a cancelled await.
        got = []
        async with quelvar.aio.Client(host=host, port=port, settings=settings) as a:
            await a.connect()
            oid = "leak.aio.%d" % i
            await a.subscribe(oid, lambda k, c, q: got.append(c) or "<qos><state id='OK'/></qos>")
            await a.subscribe(oid + ".fail", lambda k, c, q: 1 / 0, "<qos><initialUpdate>false</initialUpdate></qos>")
            await asyncio.gather(a.publish(oid, b"\x00aio"), a.publish(oid + ".fail", b"x"))
            assert (await a.get(oid))[0].content == b"\x00aio"
            await a.ping()
            await a.unsubscribe(oid)
            await a.erase(oid)
            cancelled = a.ping()
            cancelled.cancel()
            pending = a.ping()
        try:
            await pending
        except quelvar.QuelvarError:
            pass
        assert got == [b"\x00aio"], got

    for i in range(rounds):
        got = []
        done = threading.Event()

        def on_update(key, content, qos):
            got.append(content)
            if len(got) >= 2:
                done.set()
            return "<qos><state id='OK'/></qos>" if len(got) % 2 else None

        def failing(key, content, qos):
            raise ValueError("refused %d" % len(content))

        with quelvar.Client(host=host, port=port, settings=settings) as c:
            c.connect("<qos><session name='leak%d'/></qos>" % i)
            oid = "leak.%d" % i
            c.subscribe(oid, on_update)
            c.subscribe(oid + ".fail", failing, "<qos><initialUpdate>false</initialUpdate></qos>")
            c.publish(oid, b"\x00a\x00" * (i + 1))
            c.publish_many([(oid, b"second"), (oid + ".fail", b"x")])
            c.publish_oneway([(oid + ".oneway", b"o")])
            futures = [c.publish_async(oid + ".async", b"a") for _ in range(5)]
            c.flush(10000)
            assert all(f.result(0) for f in futures)
            assert done.wait(10), got
            assert c.get(oid)[0].content == b"second"
            c.get("<key queryType='XPATH'>//key</key>")
            c.ping()
            assert len(c.unsubscribe(oid)) == 1
            assert c.unsubscribe("nothing") == []
            c.erase(oid)
            for bad in (lambda: c.connect("no markup"), lambda: c.get(oid, "<qos>")):
                try:
                    bad()
                except quelvar.QuelvarError:
                    pass
            quelvar.usage()
        fs_got = []
        fs_done = threading.Event()

        def fs_update(key, content, qos):
            fs_got.append(content)
            if len(fs_got) >= 3:
                fs_done.set()
            return "<qos><state id='OK'/></qos>"

        with quelvar.FailsafeClient(host=host, port=port, settings=settings) as f:
            f.connect()
            oid = "leak.fs.%d" % i
            f.subscribe(oid, fs_update, "<qos><initialUpdate>false</initialUpdate></qos>")
            f.subscribe(oid + ".fail", failing, "<qos><initialUpdate>false</initialUpdate></qos>")
            f.publish(oid, b"\x00f\x00")
            f.publish_many([(oid, b"many"), (oid + ".fail", b"x")])
            f.publish_oneway([(oid, b"oneway")])
            assert f.publish_async(oid + ".async", b"a").result(10)
            f.flush(10000)
            assert fs_done.wait(10), fs_got
            assert f.get(oid)[0].content in (b"many", b"oneway")
            f.ping()
            f.statistics()
            assert len(f.unsubscribe(oid)) == 1
            f.erase(oid)
            try:
                f.get(oid, "<qos>")  # refused by the broker: the client starts polling
            except quelvar.QuelvarError:
                pass
        asyncio.run(aio_round(i))
        c2 = quelvar.Client(host=host, port=port, settings=settings)
        for refused in (c2.ping, lambda: c2.publish_async("leak.refused", b"r")):
            try:
                refused()
            except quelvar.QuelvarError as e:
                assert e.code == "communication.noConnection"
        c2.close()
    if os.environ.get("CANARY"):
        # One text deliberately not released: proves that the check sees the library's leaks.
        lib = quelvar.load_library()
        lib.quelvarUnmanagedUsage()
    print("LOOP DONE", flush=True)
    """
)


def asan_runtime(library):
    runtime = os.environ.get("QUELVAR_ASAN_RUNTIME")
    if runtime:
        return runtime
    try:
        out = subprocess.run(["ldd", library], capture_output=True, text=True, check=False).stdout
    except OSError:
        return None
    match = re.search(r"libasan\.so\S*\s+=>\s+(\S+)", out)
    return match.group(1) if match else None


# A frame of the library: its sources (with debug information) or the shared object itself.
_LIBRARY_FRAME = re.compile(r"^\s*#\d+ .*(?:/src/c/|\bsrc/c/|libquelvar)", re.M)


def library_blocks(report):
    """The leak blocks of a LeakSanitizer report whose allocation went through libquelvar."""
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", report)
    return [b for b in blocks if re.match(r"(?:Direct|Indirect) leak of ", b) and _LIBRARY_FRAME.search(b)]


@unittest.skipUnless(ASAN_LIBRARY, "QUELVAR_ASAN_LIBRARY (AddressSanitizer build of libquelvar.so) not set")
@unittest.skipUnless(build_dir_given(), "QUELVAR_BUILD_DIR (the build with tools/broker/quelvar-broker) not set")
class LeakTest(unittest.TestCase):
    def run_child(self, rounds, canary):
        """Runs the loop in a child process; returns the text of its sanitizer reports."""
        runtime = asan_runtime(ASAN_LIBRARY)
        self.assertTrue(runtime and os.path.exists(runtime), "no AddressSanitizer runtime for %s" % ASAN_LIBRARY)
        with BrokerProcess() as broker, tempfile.TemporaryDirectory() as logs:
            env = dict(os.environ)
            env.update(
                {
                    "LD_PRELOAD": runtime,
                    "QUELVAR_LIBRARY": ASAN_LIBRARY,
                    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:log_path=%s/asan" % logs,
                    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:log_path=%s/ubsan" % logs,
                    # The child imports the same copy of the package as this process.
                    "PYTHONPATH": os.path.dirname(os.path.dirname(os.path.abspath(quelvar.__file__))),
                    "BROKER_HOST": broker.host,
                    "BROKER_PORT": str(broker.port),
                    "ROUNDS": str(rounds),
                }
            )
            if canary:
                env["CANARY"] = "1"
            child = subprocess.run(
                [sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=240
            )
            reports = ""
            for path in sorted(glob.glob(os.path.join(logs, "*"))):
                with open(path, encoding="utf-8", errors="replace") as f:
                    reports += f.read()
            self.assertIn("LOOP DONE", child.stdout, child.stderr[-4000:] + reports[-4000:])
            return reports

    def test_operation_loop_leaks_nothing_from_the_library(self):
        reports = self.run_child(ROUNDS, canary=False)
        errors = [b for b in re.split(r"\n(?==+\n==\d+==ERROR)", reports) if "ERROR: AddressSanitizer" in b]
        self.assertEqual(errors, [], "\n".join(errors)[:8000])
        self.assertNotIn("runtime error", reports, reports[:8000])
        leaks = library_blocks(reports)
        self.assertEqual(leaks, [], "\n\n".join(leaks)[:8000])

    def test_check_sees_a_text_left_unreleased(self):
        leaks = library_blocks(self.run_child(1, canary=True))
        self.assertEqual(len(leaks), 1, "\n\n".join(leaks)[:8000])
        self.assertIn("quelvarUnmanagedUsage", leaks[0])


if __name__ == "__main__":
    unittest.main()
