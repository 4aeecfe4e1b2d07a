# SPDX-License-Identifier: Apache-2.0
"""The chaos checker on made-up rounds: each fault it must catch makes exactly its own check fail, and
what at-least-once delivery under faults allows (duplicates, refused publishes, a refused publish
delivered late and out of order) fails nothing."""
import contextlib
import io
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402

T0 = 1_700_000_000_000_000


def good_round():
    """Two publishers, one subscriber per broker; every acknowledged message delivered once, in order."""
    return {
        "pubs": {
            "P1": [(1, "ok"), (2, "ok"), (3, "fail"), (4, "ok")],
            "P2": [(1, "ok"), (2, "queued"), (3, "ok")],
        },
        "subs": {
            "S1": [("P1", 1), ("P1", 2), ("P1", 4)],
            "S2": [("P2", 1), ("P2", 2), ("P2", 3)],
        },
        "durations_ms": {},
        "exits": {"P1": 0, "P2": 0, "S1": 0, "S2": 0, "broker-b1": 0},
        "problems": [],
        "counts": {},
        "logs": {"P1.log": "INFO Connected to quelvar\n", "broker-b1.log": "login P1 *****\n"},
    }


def write_round(d, r):
    for name, calls in r["pubs"].items():
        with open(os.path.join(d, name + ".rec"), "w") as f:
            for seq, result in calls:
                dur = r["durations_ms"].get((name, seq), 2) * 1000
                f.write("P %d %d %d %s %s\n" % (seq, T0 + seq * 10000, dur, result,
                                                  "-" if result != "fail" else "communication.noConnection"))
    for name, got in r["subs"].items():
        with open(os.path.join(d, name + ".rec"), "w") as f:
            for i, (pub, seq) in enumerate(got):
                f.write("R %s %d %d\n" % (pub, seq, T0 + 5000 + i * 10000))
    for name in list(r["pubs"]) + list(r["subs"]):
        fd, th = r["counts"].get(name, (0, 0))
        with open(os.path.join(d, name + ".rec.summary"), "w") as f:
            f.write("id %s\nresponseTimeoutMs 3000\nfdsBefore 5\nfdsAfter %d\nthreadsBefore 1\nthreadsAfter %d\n"
                    % (name, 5 + fd, 1 + th))
        with open(os.path.join(d, name + ".rec.secret"), "w") as f:
            f.write("secret-session-of-%s\n" % name)
    with open(os.path.join(d, "passwords.secret"), "w") as f:
        f.write("password-of-everyone\n")
    for name, text in r["logs"].items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    with open(os.path.join(d, "exits.json"), "w") as f:
        json.dump({"exits": r["exits"], "problems": r["problems"], "clients": list(r["pubs"]) + list(r["subs"])}, f)
    with open(os.path.join(d, "faults.jsonl"), "w") as f:
        f.write(json.dumps({"kind": "cut-client", "target": "cl", "start_us": T0, "end_us": T0 + 25000}) + "\n")


def run_check(r):
    with tempfile.TemporaryDirectory() as d:
        write_round(d, r)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check.main(d)
    failed = set(re.findall(r"^chaos: \[FAIL\] (.*)$", out.getvalue(), re.M))
    return rc, failed, out.getvalue()


def lose_acked(r):
    r["subs"]["S1"].remove(("P1", 2))


def lose_queued(r):
    r["subs"]["S2"].remove(("P2", 2))


def reorder(r):
    r["subs"]["S1"] = [("P1", 2), ("P1", 1), ("P1", 4)]


def late_call(r):
    r["durations_ms"][("P1", 4)] = 4100


def crash(r):
    r["exits"]["S2"] = -11


def hang(r):
    r["exits"]["P1"] = "hung"


def fd_leak(r):
    r["counts"]["P2"] = (1, 0)


def thread_leak(r):
    r["counts"]["S1"] = (0, 2)


def password_logged(r):
    r["logs"]["P1.log"] += "connect qos <passwd>password-of-everyone</passwd>\n"


def session_logged(r):
    r["logs"]["broker-b1.log"] += "session secret-session-of-S2\n"


def foreign_content(r):
    r["subs"]["S1"].append(("P9", 1))


def unsubscribed_restart(r):
    r["problems"].append("subscriber on b2 did not subscribe again within 30 s after the broker's restart")


CAUGHT = [
    (lose_acked, "acknowledged messages lost"),
    (lose_queued, "acknowledged messages lost"),
    (reorder, "order violations among first deliveries"),
    (late_call, "calls past their time-out + 1 s"),
    (crash, "crashed or hung processes"),
    (hang, "crashed or hung processes"),
    (unsubscribed_restart, "crashed or hung processes"),
    (fd_leak, "descriptor or thread growth"),
    (thread_leak, "descriptor or thread growth"),
    (password_logged, "secrets in logs"),
    (session_logged, "secrets in logs"),
    (foreign_content, "deliveries of messages never published"),
]


def duplicates(r):
    r["subs"]["S1"] += [("P1", 1), ("P1", 2)]
    r["subs"]["S2"].insert(1, ("P2", 1))


def failed_delivered_late(r):
    # A publish that timed out on a stalled broker is carried out once the broker resumes, after later
    # publishes went through another broker's subscriber.
    r["subs"]["S1"].append(("P1", 3))


def failed_never_delivered(r):
    r["pubs"]["P1"].append((5, "fail"))


def call_just_inside(r):
    r["durations_ms"][("P1", 4)] = 3900


ALLOWED = [duplicates, failed_delivered_late, failed_never_delivered, call_just_inside]


class CheckerTest(unittest.TestCase):
    def test_good_round_passes(self):
        rc, failed, out = run_check(good_round())
        self.assertEqual((rc, failed), (0, set()), out)
        self.assertIn("acknowledged 6 (1 queued offline), failed 1", out)

    def test_each_fault_fails_its_own_check(self):
        for mutate, name in CAUGHT:
            with self.subTest(mutate.__name__):
                r = good_round()
                mutate(r)
                rc, failed, out = run_check(r)
                self.assertEqual((rc, failed), (1, {name}), out)

    def test_what_faults_legitimately_cause_passes(self):
        for mutate in ALLOWED:
            with self.subTest(mutate.__name__):
                r = good_round()
                mutate(r)
                rc, failed, out = run_check(r)
                self.assertEqual((rc, failed), (0, set()), out)

    def test_duplicates_are_counted(self):
        r = good_round()
        duplicates(r)
        _, _, out = run_check(r)
        self.assertIn("duplicates 3", out)


if __name__ == "__main__":
    unittest.main()
