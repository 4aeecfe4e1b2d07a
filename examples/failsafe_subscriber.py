# SPDX-License-Identifier: Apache-2.0
"""failsafe_subscriber.py: subscribes to one topic through quelvar.FailsafeClient and prints every
update and every change of the connection state. Restart the broker while it runs: the client logs
in again by itself and subscribes again before it reports the new login, so the callback keeps
getting the updates.

    python3 examples/failsafe_subscriber.py [--port PORT] [--count N]

It subscribes to the oid "failsafe.demo" on 127.0.0.1 and ends after N updates (default: Ctrl-C).
"""

import argparse
import threading

import quelvar


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7607)
    parser.add_argument("--count", type=int, default=0, help="updates to wait for (0: until Ctrl-C)")
    options = parser.parse_args()

    enough = threading.Event()
    received = []

    def on_state(old: quelvar.State, new: quelvar.State, reason: quelvar.StateReason) -> None:
        again = " (again)" if reason.login_after_loss else ""
        error = " " + reason.code if reason.code else ""
        print("[state] %s -> %s%s%s" % (old.name, new.name, again, error), flush=True)

    def on_update(key: str, content: bytes, qos: str) -> None:
        print("[update] %s" % content.decode("utf-8", "replace"), flush=True)
        received.append(content)
        if options.count and len(received) >= options.count:
            enough.set()

    settings = {"logLevel": "ERROR", "dispatch/connection/pingInterval": 500, "dispatch/connection/delay": 200}
    with quelvar.FailsafeClient(host=options.host, port=options.port, settings=settings, state_listener=on_state) as client:
        client.connect("<qos/>")  # no credentials: the broker decides
        client.subscribe("failsafe.demo", on_update)
        print("[subscribed] failsafe.demo", flush=True)
        try:
            while not enough.wait(0.1):
                pass
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
