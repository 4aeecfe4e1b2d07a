#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the records of one chaos round (tests/chaos/chaos.py) and prints its report.

Fails on: a publish that returned success (sent, or stored in an offline queue) whose message no
subscriber received; first deliveries of one publisher's acknowledged messages out of order at a
subscriber; a call that returned later than its time-out plus 1 s; a client that crashed, hung or
could not log in; a broker that died without being killed; descriptor or thread growth between
before getQuelvarAccess and after freeQuelvarAccess; a password or secret session id in any log.
Reports duplicates (at-least-once allows them), reconnect times, the time from a partition's end to
publishing again, and throughput under delay.

    check.py WORKDIR
"""
import glob
import json
import os
import statistics
import sys

PUB_PING_MS, PUB_DELAY_MS = 500, 300
LATE_SLACK_US = 1000000


def read_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return None


def summary(path):
    out = {}
    for line in read_lines(path) or []:
        k, _, v = line.partition(" ")
        out[k] = v
    return out


def median(values):
    return statistics.median(values) if values else None


def fmt_ms(us):
    return "-" if us is None else "%.0f ms" % (us / 1000.0)


def main(work):
    failures, report = [], []
    checks = {}

    def check(name, ok, detail=""):
        checks[name] = ok
        if not ok:
            failures.append("%s: %s" % (name, detail))

    with open(os.path.join(work, "exits.json")) as f:
        meta = json.load(f)
    exits, problems = meta["exits"], meta["problems"]
    faults = [json.loads(l) for l in read_lines(os.path.join(work, "faults.jsonl")) or [] if l.strip()]

    # ---- publishers ----
    pubs = {}
    late = []
    for rec in sorted(glob.glob(os.path.join(work, "P*.rec"))):
        name = os.path.basename(rec)[:-4]
        calls = []
        for line in read_lines(rec) or []:
            f = line.split()
            if len(f) != 6 or f[0] != "P":
                continue
            calls.append({"seq": int(f[1]), "t0": int(f[2]), "dur": int(f[3]), "result": f[4], "code": f[5]})
        s = summary(rec + ".summary")
        timeout_ms = int(s.get("responseTimeoutMs", "0") or 0)
        for c in calls:
            if timeout_ms > 0 and c["dur"] > timeout_ms * 1000 + LATE_SLACK_US:
                late.append("%s seq %d took %d ms (time-out %d ms)" % (name, c["seq"], c["dur"] // 1000, timeout_ms))
        pubs[name] = {"calls": calls, "summary": s}

    # ---- subscribers ----
    first = {}  # (pub, seq) -> (subscriber, time, index in that subscriber's stream)
    count = {}
    malformed = []
    streams = {}
    for rec in sorted(glob.glob(os.path.join(work, "S*.rec"))):
        sub = os.path.basename(rec)[:-4]
        stream = []
        for line in read_lines(rec) or []:
            f = line.split()
            if len(f) != 4 or f[0] != "R" or not f[2].isdigit():
                malformed.append("%s: %r" % (sub, line))
                continue
            key = (f[1], int(f[2]))
            t = int(f[3])
            count[key] = count.get(key, 0) + 1
            if key not in first or t < first[key][1]:
                first[key] = (sub, t)
            stream.append((key, t))
        streams[sub] = stream

    acked, lost, sent_total, failed_total, delivered_failed = 0, [], 0, 0, 0
    queued_total = 0
    for name, p in pubs.items():
        for c in p["calls"]:
            sent_total += 1
            key = (name, c["seq"])
            if c["result"] in ("ok", "queued"):
                acked += 1
                queued_total += c["result"] == "queued"
                if key not in count:
                    lost.append("%s seq %d (%s at %d)" % (name, c["seq"], c["result"], c["t0"]))
            else:
                failed_total += 1
                if key in count:
                    delivered_failed += 1
    undrained = [n for n, p in pubs.items() if p["summary"].get("drained") == "0"]
    check("acknowledged messages lost", not lost, "%d: %s%s" % (
        len(lost), "; ".join(lost[:10]),
        " (offline queue not seen empty at the end: %s)" % ", ".join(undrained) if undrained else ""))
    check("deliveries that no publisher sent", not malformed, "; ".join(malformed[:5]))
    unknown = [k for k in count if k[0] not in pubs or k[1] > len(pubs[k[0]]["calls"])]
    check("deliveries of messages never published", not unknown, str(unknown[:5]))

    # Order: per subscriber, the acknowledged messages of one publisher whose first delivery was there
    # arrive in the order they were published.
    ack_set = {(n, c["seq"]) for n, p in pubs.items() for c in p["calls"] if c["result"] in ("ok", "queued")}
    disorder = []
    for sub, stream in streams.items():
        last = {}
        seen = set()
        for key, t in stream:
            if key in seen:
                continue
            seen.add(key)
            if key not in ack_set or first.get(key, (None,))[0] != sub:
                continue
            pub, seq = key
            if pub in last and seq < last[pub]:
                disorder.append("%s got %s seq %d after seq %d" % (sub, pub, seq, last[pub]))
            last[pub] = max(seq, last.get(pub, 0))
    check("order violations among first deliveries", not disorder, "; ".join(disorder[:10]))
    check("calls past their time-out + 1 s", not late, "; ".join(late[:10]))

    # ---- processes ----
    crashed = []
    for n, rc in exits.items():
        if rc != 0:
            crashed.append("%s: %s" % (n, rc if isinstance(rc, str) else "exit code %s" % rc))
    crashed += problems
    check("crashed or hung processes", not crashed, "; ".join(crashed))

    growth = []
    for summ in sorted(glob.glob(os.path.join(work, "*.rec.summary"))):
        s = summary(summ)
        try:
            fd = int(s["fdsAfter"]) - int(s["fdsBefore"])
            th = int(s["threadsAfter"]) - int(s["threadsBefore"])
        except (KeyError, ValueError):
            growth.append("%s: no counts" % s.get("id", summ))
            continue
        if fd > 0 or th > 0:
            growth.append("%s: %+d descriptors, %+d threads" % (s["id"], fd, th))
    missing = [n for n in meta["clients"] if not os.path.exists(os.path.join(work, n + ".rec.summary"))]
    growth += ["%s: no summary written" % n for n in missing]
    check("descriptor or thread growth", not growth, "; ".join(growth))

    # ---- secrets ----
    secrets = set()
    for path in glob.glob(os.path.join(work, "*.secret")):
        for line in read_lines(path) or []:
            if len(line.strip()) >= 8:
                secrets.add(line.strip())
    leaks = []
    for path in sorted(glob.glob(os.path.join(work, "*.log"))):
        with open(path, errors="replace") as f:
            text = f.read()
        for s in secrets:
            if s in text:
                leaks.append("%s shows a secret (%s...)" % (os.path.basename(path), s[:4]))
    check("secrets in logs", not leaks and len(secrets) > 0, "; ".join(leaks) or "no secrets were recorded")

    # ---- figures ----
    dups = sum(c - 1 for c in count.values() if c > 1)
    report.append("publishes %d: acknowledged %d (%d queued offline), failed %d (of which delivered anyway %d)"
                  % (sent_total, acked, queued_total, failed_total, delivered_failed))
    report.append("messages received %d, duplicates %d" % (sum(count.values()), dups))
    times = [c["t0"] for p in pubs.values() for c in p["calls"]]
    if times and max(times) > min(times):
        span = (max(times) - min(times)) / 1e6
        report.append("throughput under faults: %.0f acknowledged publishes/s over %.0f s (%d publishers, paced)"
                      % (acked / span, span, len(pubs)))
    longest = max((c["dur"], n) for n, p in pubs.items() for c in p["calls"]) if sent_total else (0, "-")
    report.append("longest publish call %s (%s)" % (fmt_ms(longest[0]), longest[1]))

    reconnects = []
    for st in glob.glob(os.path.join(work, "P*.rec.state")):
        lost_at = None
        for line in read_lines(st) or []:
            f = line.split()
            if f[0] != "STATE" or len(f) != 5:
                continue
            if f[2] == "POLLING" and lost_at is None:
                lost_at = int(f[4])
            elif f[2] == "LOGGEDINALIVE" and lost_at is not None:
                reconnects.append(int(f[4]) - lost_at)
                lost_at = None
    report.append("reconnects %d: median %s, max %s (loss noticed to logged in again)"
                  % (len(reconnects), fmt_ms(median(reconnects)), fmt_ms(max(reconnects) if reconnects else None)))

    # Time from a partition's end to the login again, for every publisher that the partition had
    # logged out (from then on the offline queue's backlog and new publishes flow), and to the first
    # publish the broker answered directly, which comes once that backlog is through.
    transitions = {}
    for name in pubs:
        tr = []
        for line in read_lines(os.path.join(work, name + ".rec.state")) or []:
            f = line.split()
            if len(f) == 5 and f[0] == "STATE":
                tr.append((int(f[4]), f[2]))
        transitions[name] = tr
    relogin, direct = [], []
    for f in faults:
        if f["kind"] not in ("cut-broker", "cut-client", "one-way"):
            continue
        end = f["end_us"]
        for name, p in pubs.items():
            before = [st for t, st in transitions[name] if t <= end]
            if not before or before[-1] == "LOGGEDINALIVE":
                continue
            back = [t for t, st in transitions[name] if t > end and st == "LOGGEDINALIVE"]
            if back:
                relogin.append(back[0] - end)
            answered = [c["t0"] + c["dur"] for c in p["calls"] if c["result"] == "ok" and c["t0"] + c["dur"] > end]
            if answered:
                direct.append(min(answered) - end)
    target = (PUB_PING_MS + PUB_DELAY_MS) * 1000
    med = median(relogin)
    report.append("partition end to logged in again: %d cases, median %s, max %s (target <= pingInterval + delay"
                  " = %s: %s); to the first publish answered directly (after the offline backlog): median %s"
                  % (len(relogin), fmt_ms(med), fmt_ms(max(relogin) if relogin else None), fmt_ms(target),
                     "met" if med is not None and med <= target else ("no case" if med is None else "NOT met"),
                     fmt_ms(median(direct))))
    try:
        with open(os.path.join(work, "throughput.json")) as f:
            rates = json.load(f)
        report.append("throughput of one publisher (synchronous publish): %.0f/s plain, %.1f/s under 50 +- 20 ms"
                      " delay each way: x %.3f" % (rates["plain"], rates["delayed"],
                                                  rates["delayed"] / rates["plain"] if rates["plain"] else 0))
        if "plainAsync" in rates and "delayedAsync" in rates:
            report.append("throughput of one publisher (publishAsync, a stream in flight): %.0f/s plain, %.1f/s"
                          " under the delay: x %.3f" % (rates["plainAsync"], rates["delayedAsync"],
                                                       rates["delayedAsync"] / rates["plainAsync"]
                                                       if rates["plainAsync"] else 0))
    except (OSError, KeyError, ValueError):
        report.append("throughput: not measured")
    kinds = {}
    for f in faults:
        kinds[f["kind"]] = kinds.get(f["kind"], 0) + 1
    report.append("faults applied %d: %s" % (len(faults), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))

    for line in report:
        print("chaos: " + line)
    for name, ok in checks.items():
        print("chaos: [%s] %s" % ("ok" if ok else "FAIL", name))
    for f in failures:
        print("chaos: FAILED " + f)
    npass = sum(1 for ok in checks.values() if ok)
    print("chaos: %d passed, %d failed" % (npass, len(checks) - npass))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
