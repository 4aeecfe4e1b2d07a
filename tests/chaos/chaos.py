#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""One chaos round: brokers on their own network hosts, real delay, loss, partitions, kills and
stalls, fail-safe publishers and subscribers, then a check that nothing acknowledged was lost.

Run through scripts/chaos.sh (as root). The topology lives in network namespaces that this run
makes and removes again (also after a failure or Ctrl-C):

    qvch<PID>-b1   10.231.0.1   quelvar-broker, subscriber S1 (over its own loopback)
    qvch<PID>-b2   10.231.0.2   quelvar-broker, subscriber S2
    qvch<PID>-b3   10.231.0.3   quelvar-broker, subscriber S3
    qvch<PID>-cl   10.231.0.10  the publishers and the throughput probe
    qvch<PID>-sw   the bridge joining them; b1's link can be switched through vde_switch and
                   wirefilter (delay and jitter; this kernel has no netem)

Each broker keeps its own topics, so every broker has a subscriber of its own, subscribed to all
topics, and a publish counts as delivered when any subscriber received it. The subscribers talk to
their broker over loopback, out of reach of the network faults; a broker that is killed comes back
behind a gate that refuses the client host until its subscriber has subscribed again, so a message
acknowledged by a broker always has a subscriber there.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

PREFIX = "qvch"
SUBNET = "10.231.0"
BROKER_PORT = 7607
BROKERS = ["b1", "b2", "b3"]
HOST_IP = {"b1": SUBNET + ".1", "b2": SUBNET + ".2", "b3": SUBNET + ".3", "cl": SUBNET + ".10"}
TOPICS = ["chaos.alpha", "chaos.beta"]
PUBLISHERS = ["P1", "P2", "P3", "P4", "P5"]
# P5 publishes with publishAsync, so a stream of answers is in flight when the faults strike.
ASYNC_PUBLISHERS = {"P5"}
DELAY_SPEC = (50, 20)  # ms, +- ms on each direction of b1's link

# Client settings. The publishers' response time-out bounds every call; the subscribers' is long
# so that a stalled broker never ends their session (they must stay subscribed).
PUB_PING_MS, PUB_DELAY_MS, PUB_TIMEOUT_MS = 500, 300, 3000
SUB_PING_MS, SUB_DELAY_MS, SUB_TIMEOUT_MS = 500, 200, 60000

FAULT_KINDS = ["delay", "loss", "cut-broker", "cut-client", "one-way", "kill", "stall"]
PARTITIONS = {"cut-broker", "cut-client", "one-way"}


class Skip(Exception):
    pass


def now_us():
    return time.time_ns() // 1000


def log(msg):
    print("chaos: " + msg, flush=True)


def run(cmd, check=True, input=None):
    r = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr.strip()))
    return r


class Round:
    def __init__(self, args):
        self.args = args
        self.id = "%s%d" % (PREFIX, os.getpid())
        self.ns = {h: "%s-%s" % (self.id, h) for h in ["sw", "b1", "b2", "b3", "cl"]}
        self.work = os.path.abspath(args.workdir)
        self.vde_dir = "/tmp/%s-vde" % self.id
        self.procs = {}  # name -> Popen (clients, brokers)
        self.pgroups = []  # process groups of the delay path (wirefilter) to end at cleanup
        self.vde_pidfile = os.path.join(self.work, "vde_switch.pid")
        self.made_ns = []
        self.broker_expected_down = set()
        self.faults = []
        self.rng = random.Random(args.seed)
        self.secrets = {}

    # ---------- processes ----------
    def ns_cmd(self, host, cmd):
        return ["ip", "netns", "exec", self.ns[host]] + cmd

    def nft(self, host, script):
        run(self.ns_cmd(host, ["nft", "-f", "-"]), input=script)

    def nft_drop_table(self, host, table):
        run(self.ns_cmd(host, ["nft", "delete", "table", "inet", table]), check=False)

    def spawn(self, name, host, cmd, env=None, logname=None):
        logf = open(os.path.join(self.work, logname or (name + ".log")), "ab")
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.Popen(self.ns_cmd(host, cmd), stdin=subprocess.DEVNULL, stdout=logf,
                             stderr=subprocess.STDOUT, env=e)
        logf.close()
        self.procs[name] = p
        return p

    # ---------- topology ----------
    def check_prerequisites(self):
        if os.geteuid() != 0:
            raise Skip("needs root (network namespaces and nftables)")
        for tool, pkg in [("ip", "iproute2"), ("nft", "nftables"), ("vde_switch", "vde-switch"),
                          ("wirefilter", "vde-wirefilter"), ("setsid", "util-linux")]:
            if shutil.which(tool) is None:
                raise Skip("missing program %s (Debian package %s)" % (tool, pkg))
        if not os.path.exists("/dev/net/tun"):
            raise Skip("missing kernel feature: /dev/net/tun (tap devices for the delay link)")
        for b in (self.args.broker, self.args.client):
            if not os.access(b, os.X_OK):
                raise Skip("missing program %s (build the project first)" % b)
        probe = "%s-probe" % self.id
        r = run(["ip", "netns", "add", probe], check=False)
        if r.returncode != 0:
            raise Skip("missing kernel feature: network namespaces (%s)" % r.stderr.strip())
        try:
            r = run(["ip", "netns", "exec", probe, "nft", "-f", "-"], check=False,
                    input="table inet probe {\n chain c { type filter hook input priority 0; }\n}\n")
            if r.returncode != 0:
                raise Skip("missing kernel feature: nf_tables (%s)" % r.stderr.strip())
        finally:
            run(["ip", "netns", "delete", probe], check=False)

    def remove_stale(self):
        """Namespaces of an earlier round whose process is gone (a round killed with SIGKILL)."""
        r = run(["ip", "netns", "list"], check=False)
        for line in r.stdout.splitlines():
            name = line.split()[0] if line.split() else ""
            m = re.match(r"^%s(\d+)-(sw|b1|b2|b3|cl|probe)$" % PREFIX, name)
            if m and not os.path.exists("/proc/%s" % m.group(1)):
                run(["ip", "netns", "delete", name], check=False)

    def setup(self):
        sw = self.ns["sw"]
        for h in ["sw", "b1", "b2", "b3", "cl"]:
            run(["ip", "netns", "add", self.ns[h]])
            self.made_ns.append(self.ns[h])
            run(self.ns_cmd(h, ["ip", "link", "set", "lo", "up"]))
        # ageing_time 0: the bridges flood like hubs, so moving b1's port between the plain and the
        # delayed path never leaves a stale forwarding entry behind.
        for br in ["br0", "bdelay"]:
            run(self.ns_cmd("sw", ["ip", "link", "add", br, "type", "bridge", "ageing_time", "0"]))
            run(self.ns_cmd("sw", ["ip", "link", "set", br, "up"]))
        macs = {}
        for h in ["b1", "b2", "b3", "cl"]:
            run(["ip", "-n", self.ns[h], "link", "add", "eth0", "type", "veth", "peer", "name", "p" + h,
                 "netns", sw])
            run(["ip", "-n", self.ns[h], "addr", "add", HOST_IP[h] + "/24", "dev", "eth0"])
            run(["ip", "-n", self.ns[h], "link", "set", "eth0", "up"])
            run(["ip", "-n", sw, "link", "set", "p" + h, "master", "br0", "up"])
            out = run(["ip", "-n", self.ns[h], "-j", "link", "show", "eth0"]).stdout
            macs[h] = json.loads(out)[0]["address"]
        # Static neighbours: packet loss must not turn into address resolution failures.
        for h in macs:
            for o in macs:
                if o != h:
                    run(["ip", "-n", self.ns[h], "neigh", "replace", HOST_IP[o], "lladdr", macs[o], "dev", "eth0",
                         "nud", "permanent"])
        # The delay path of b1: tap A on its own bridge (where b1's port goes while delayed), tap B on
        # the network's bridge, vde_switch on A and wirefilter between the switch and B.
        for tap, br in [("tapa", "bdelay"), ("tapb", "br0")]:
            run(self.ns_cmd("sw", ["ip", "tuntap", "add", tap, "mode", "tap"]))
            run(self.ns_cmd("sw", ["ip", "link", "set", tap, "master", br, "up"]))
        vlog = os.path.join(self.work, "vde_switch.log")
        run(self.ns_cmd("sw", ["sh", "-c", "vde_switch --daemon --hub --tap tapa --sock %s --pidfile %s "
                                           "</dev/null >%s 2>&1" % (self.vde_dir, self.vde_pidfile, vlog)]))
        deadline = time.time() + 10
        while not os.path.exists(os.path.join(self.vde_dir, "ctl")) and time.time() < deadline:
            time.sleep(0.05)
        wpid = os.path.join(self.work, "wirefilter.pgid")
        wlog = os.path.join(self.work, "wirefilter.log")
        run(self.ns_cmd("sw", ["sh", "-c", "setsid -f sh -c 'echo $$ >%s; sleep infinity | wirefilter -v %s:tap://tapb "
                                           "-d %d+%d' </dev/null >%s 2>&1"
                               % (wpid, self.vde_dir, DELAY_SPEC[0], DELAY_SPEC[1], wlog)]))
        deadline = time.time() + 10
        while not os.path.exists(wpid) and time.time() < deadline:
            time.sleep(0.05)
        with open(wpid) as f:
            self.pgroups.append(int(f.read().strip()))

    def set_delay(self, on):
        run(["ip", "-n", self.ns["sw"], "link", "set", "pb1", "master", "bdelay" if on else "br0"])

    def cleanup(self):
        for name, p in list(self.procs.items()):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    p.kill()
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        for pg in self.pgroups:
            try:
                os.killpg(pg, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            with open(self.vde_pidfile) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for ns in reversed(self.made_ns):
            run(["ip", "netns", "delete", ns], check=False)
        self.made_ns = []
        shutil.rmtree(self.vde_dir, ignore_errors=True)

    # ---------- brokers and clients ----------
    def start_broker(self, b):
        p = self.spawn("broker-" + b, b, [self.args.broker, "--host", "0.0.0.0", "--port", str(BROKER_PORT),
                                           "--users", os.path.join(self.work, "users"), "--node-id", b],
                       logname="broker-%s.log" % b)
        # The log file is shared by all lives of the broker: wait for this life's listening line.
        path = os.path.join(self.work, "broker-%s.log" % b)
        deadline = time.time() + 15
        want = self.broker_lives.get(b, 0) + 1
        while time.time() < deadline:
            with open(path, errors="replace") as f:
                if f.read().count("quelvar-broker listening on") >= want:
                    self.broker_lives[b] = want
                    return p
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("broker %s did not start (see %s)" % (b, path))

    def client_settings(self, host, port, ping, delay, timeout):
        return ["-dispatch/connection/plugin/socket/hostname", host,
                "-dispatch/connection/plugin/socket/port", str(port),
                "-dispatch/connection/plugin/socket/responseTimeout", str(timeout),
                "-dispatch/connection/pingInterval", str(ping),
                "-dispatch/connection/delay", str(delay),
                "-logLevel", "INFO"]

    def start_subscriber(self, b):
        name = "S" + b[1:]
        out = os.path.join(self.work, name + ".rec")
        cmd = [self.args.client, "sub", "--id", name, "--topics", ",".join(TOPICS), "--out", out,
               "--max-seconds", str(self.args.seconds + 300), "--"]
        cmd += self.client_settings("127.0.0.1", BROKER_PORT, SUB_PING_MS, SUB_DELAY_MS, SUB_TIMEOUT_MS)
        cmd += ["-dispatch/callback/plugin/socket/multiThreaded", "false"]
        self.spawn(name, b, cmd, env={"CHAOS_PASSWD": self.secrets[name]})

    def subscribed_count(self, b):
        path = os.path.join(self.work, "S%s.rec.state" % b[1:])
        try:
            with open(path) as f:
                return sum(1 for line in f if line.startswith("SUBSCRIBED "))
        except OSError:
            return 0

    def wait_subscribed(self, b, more_than, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.subscribed_count(b) > more_than:
                return True
            time.sleep(0.05)
        return False

    def publisher_cmd(self, i, name, mode, extra):
        home = BROKERS[i % 3]
        order = BROKERS[i % 3:] + BROKERS[:i % 3]
        servers = ",".join("%s:%d" % (HOST_IP[b], BROKER_PORT) for b in order)
        out = os.path.join(self.work, name + ".rec")
        cmd = [self.args.client, mode, "--id", name, "--topic", TOPICS[i % len(TOPICS)], "--out", out] + extra
        cmd += ["--"] + self.client_settings(HOST_IP[home], BROKER_PORT, PUB_PING_MS, PUB_DELAY_MS, PUB_TIMEOUT_MS)
        # Several brokers and an offline queue, read by clients that know these settings; a client
        # without them keeps to its home broker and refuses publishes while disconnected.
        # A broker cut off must not hold a poll for the default ten seconds before the next is tried.
        cmd += ["-dispatch/connection/plugin/socket/connectTimeout", "1000"]
        cmd += ["-dispatch/connection/servers", servers,
                "-dispatch/connection/offlineQueue", os.path.join(self.work, name + ".queue.db")]
        return cmd

    def bench(self, label, use_async=False):
        name = "B1"
        cmd = [self.args.client, "bench", "--id", name, "--topic", "chaos.probe", "--seconds",
               str(self.args.bench_seconds), "--async", "1" if use_async else "0", "--"]
        cmd += self.client_settings(HOST_IP["b1"], BROKER_PORT, PUB_PING_MS, PUB_DELAY_MS, PUB_TIMEOUT_MS)
        e = dict(os.environ)
        e["CHAOS_PASSWD"] = self.secrets[name]
        r = subprocess.run(self.ns_cmd("cl", cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=e, text=True, timeout=self.args.bench_seconds + 60)
        with open(os.path.join(self.work, "bench-%s.log" % label), "w") as f:
            f.write(r.stdout)
        m = re.search(r"^benchRate ([0-9.]+)$", r.stdout, re.M)
        if r.returncode != 0 or not m:
            raise RuntimeError("throughput probe (%s) failed, see bench-%s.log" % (label, label))
        return float(m.group(1))

    # ---------- faults ----------
    def draw_faults(self):
        """The schedule: every kind once in a shuffled order, then random kinds, until the round's time
        is used up. Only the schedule comes from the seed; the system's timing does not."""
        kinds = FAULT_KINDS[:]
        self.rng.shuffle(kinds)
        plan, t = [], 0.0
        while t < self.args.seconds:
            kind = kinds.pop(0) if kinds else self.rng.choice(FAULT_KINDS)
            f = {"kind": kind}
            if kind == "delay":
                f["target"], f["seconds"] = "b1", self.rng.uniform(4, 8)
            elif kind == "loss":
                f["target"], f["seconds"], f["percent"] = self.rng.choice(BROKERS), self.rng.uniform(4, 8), \
                    self.rng.randint(5, 25)
            elif kind in ("cut-broker",):
                f["target"], f["seconds"] = self.rng.choice(BROKERS), self.rng.uniform(2, 6)
            elif kind == "cut-client":
                f["target"], f["seconds"] = "cl", self.rng.uniform(2, 6)
            elif kind == "one-way":
                f["target"], f["seconds"] = self.rng.choice(BROKERS), self.rng.uniform(2, 6)
                f["direction"] = self.rng.choice(["to-broker", "from-broker"])
            elif kind == "kill":
                f["target"], f["seconds"] = self.rng.choice(BROKERS), self.rng.uniform(0.5, 2)
            elif kind == "stall":
                f["target"], f["seconds"] = self.rng.choice(BROKERS), self.rng.uniform(2, 5)
            f["gap"] = self.rng.uniform(1.5, 3)
            f["seconds"] = round(f["seconds"], 2)
            f["gap"] = round(f["gap"], 2)
            plan.append(f)
            t += f["seconds"] + f["gap"]
        return plan

    def apply_fault(self, f):
        kind, target = f["kind"], f["target"]
        if kind == "delay":
            self.set_delay(True)
        elif kind == "loss":
            p = f["percent"]
            self.nft(target, "table inet qvfault {\n"
                             " chain qin { type filter hook input priority 0; iifname \"eth0\" numgen random mod 100 < %d drop; }\n"
                             " chain qout { type filter hook output priority 0; oifname \"eth0\" numgen random mod 100 < %d drop; }\n"
                             "}\n" % (p, p))
        elif kind in ("cut-broker", "cut-client"):
            self.nft(target, "table inet qvfault {\n"
                             " chain qin { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                             " chain qout { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
                             "}\n")
        elif kind == "one-way":
            ip = HOST_IP[target]
            if f["direction"] == "to-broker":
                rule = "chain qout { type filter hook output priority 0; ip daddr %s drop; }" % ip
            else:
                rule = "chain qin { type filter hook input priority 0; ip saddr %s drop; }" % ip
            self.nft("cl", "table inet qvfault {\n %s\n}\n" % rule)
        elif kind == "kill":
            self.broker_expected_down.add(target)
            p = self.procs["broker-" + target]
            p.kill()
            p.wait(timeout=30)
            # Until its subscriber is back, the new life refuses the client host.
            self.nft(target, "table inet qvgate {\n chain qin { type filter hook input priority -10; "
                             "iifname \"eth0\" tcp dport %d reject with tcp reset; }\n}\n" % BROKER_PORT)
        elif kind == "stall":
            os.kill(self.procs["broker-" + target].pid, signal.SIGSTOP)

    def heal_fault(self, f):
        kind, target = f["kind"], f["target"]
        if kind == "delay":
            self.set_delay(False)
        elif kind in ("loss", "cut-broker", "cut-client"):
            self.nft_drop_table(target, "qvfault")
        elif kind == "one-way":
            self.nft_drop_table("cl", "qvfault")
        elif kind == "kill":
            before = self.subscribed_count(target)
            self.start_broker(target)
            self.broker_expected_down.discard(target)
            if not self.wait_subscribed(target, before):
                self.problems.append("subscriber on %s did not subscribe again within 30 s after the broker's restart"
                                     % target)
            f["gate_open_us"] = now_us()
            self.nft_drop_table(target, "qvgate")
        elif kind == "stall":
            os.kill(self.procs["broker-" + target].pid, signal.SIGCONT)

    def run_faults(self):
        plan = self.draw_faults()
        log("fault plan: " + ", ".join("%s%s %.1fs" % (f["kind"], "@" + f["target"], f["seconds"]) for f in plan))
        with open(os.path.join(self.work, "faults.jsonl"), "w") as fl:
            for f in plan:
                if self.crashed():
                    break
                f["start_us"] = now_us()
                self.apply_fault(f)
                time.sleep(f["seconds"])
                self.heal_fault(f)
                f["end_us"] = now_us()
                fl.write(json.dumps(f) + "\n")
                fl.flush()
                self.faults.append(f)
                time.sleep(f["gap"])

    def crashed(self):
        for name, p in self.procs.items():
            if p.poll() is not None and not (name.startswith("broker-") and name[7:] in self.broker_expected_down):
                return True
        return False

    # ---------- the round ----------
    def main(self):
        self.problems = []
        self.broker_lives = {}
        self.check_prerequisites()
        if os.path.isdir(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.work)
        self.remove_stale()
        log("seed %d (replay the same fault plan: CHAOS_SEED=%d scripts/chaos.sh %d); logs in %s"
            % (self.args.seed, self.args.seed, self.args.seconds, self.work))
        for name in ["S1", "S2", "S3", "B1"] + PUBLISHERS:
            self.secrets[name] = os.urandom(12).hex()
        with open(os.path.join(self.work, "users"), "w") as f:
            for name, pw in self.secrets.items():
                f.write("%s:%s\n" % (name, pw))
        with open(os.path.join(self.work, "passwords.secret"), "w") as f:
            f.write("\n".join(self.secrets.values()) + "\n")
        self.setup()
        for b in BROKERS:
            self.start_broker(b)
        for b in BROKERS:
            self.start_subscriber(b)
        for b in BROKERS:
            if not self.wait_subscribed(b, 0):
                raise RuntimeError("subscriber on %s did not subscribe (see S%s.log)" % (b, b[1:]))

        rates = {}
        rates["plain"] = self.bench("plain")
        rates["plainAsync"] = self.bench("plain-async", True)
        self.set_delay(True)
        try:
            rates["delayed"] = self.bench("delayed")
            rates["delayedAsync"] = self.bench("delayed-async", True)
        finally:
            self.set_delay(False)
        with open(os.path.join(self.work, "throughput.json"), "w") as f:
            json.dump(rates, f)

        for i, name in enumerate(PUBLISHERS):
            mode = "apub" if name in ASYNC_PUBLISHERS else "pub"
            self.spawn(name, "cl", self.publisher_cmd(i, name, mode, [
                "--interval-ms", "20", "--max-seconds", str(self.args.seconds + 120), "--drain-seconds", "30"]),
                env={"CHAOS_PASSWD": self.secrets[name]})
        time.sleep(1)
        self.run_faults()
        time.sleep(self.args.settle)

        # Publishers first (they drain and log out), then the subscribers, then the brokers.
        exits = {}
        stop_clients = [n for n in PUBLISHERS] + ["S1", "S2", "S3"]
        for group, grace in ((PUBLISHERS, 90), (["S1", "S2", "S3"], 60)):
            if group[0] == "S1":
                time.sleep(2)
            for n in group:
                if self.procs[n].poll() is None:
                    self.procs[n].send_signal(signal.SIGTERM)
            deadline = time.time() + grace
            for n in group:
                try:
                    exits[n] = self.procs[n].wait(timeout=max(0.1, deadline - time.time()))
                except subprocess.TimeoutExpired:
                    exits[n] = "hung"
                    self.procs[n].kill()
                    self.procs[n].wait(timeout=30)
        for b in BROKERS:
            p = self.procs["broker-" + b]
            exits["broker-" + b] = "crashed (%s)" % p.returncode if p.poll() is not None else 0
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    exits["broker-" + b] = "hung at stop"
        with open(os.path.join(self.work, "exits.json"), "w") as f:
            json.dump({"exits": exits, "problems": self.problems, "clients": stop_clients}, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("seconds", type=int, nargs="?", default=60, help="length of the fault phase")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--broker", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--bench-seconds", type=int, default=4)
    ap.add_argument("--settle", type=float, default=4.0)
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    r = Round(args)

    def on_signal(sig, frame):
        raise KeyboardInterrupt()

    # Also SIGINT: started in the background by a script, Python would otherwise inherit it ignored.
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        r.main()
    except Skip as s:
        print("chaos: SKIPPED: %s" % s, flush=True)
        return 0
    except KeyboardInterrupt:
        log("interrupted; removing what the round made")
        return 130
    except Exception as e:  # the round could not be carried out: that is a failure, not a skip
        log("round failed: %s" % e)
        return 1
    finally:
        r.cleanup()
    here = os.path.dirname(os.path.abspath(__file__))
    return subprocess.call([sys.executable, os.path.join(here, "check.py"), r.work])


if __name__ == "__main__":
    sys.exit(main())
