# SPDX-License-Identifier: Apache-2.0
"""The stand-in broker as a process of its own for the Python benchmarks, on a free port."""

import os
import re
import subprocess


def start_broker(binary):
    """Starts the broker with --port 0 (pinned to BROKER_CPUS when set); returns (process, port)."""
    cmd = [binary, "--port", "0"]
    cpus = os.environ.get("BROKER_CPUS")
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    match = re.search(r"listening on [^:\s]+:(\d+)", line)
    if not match:
        proc.kill()
        raise SystemExit("the broker reported no port: %r" % line)
    return proc, int(match.group(1))
