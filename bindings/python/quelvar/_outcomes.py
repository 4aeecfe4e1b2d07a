# SPDX-License-Identifier: Apache-2.0
"""The futures of one client's publish_async, completed in batches by one thread of this package.

The library collects the outcomes in a completion queue of its own; the thread here takes all that
have arrived with one call, then completes their futures. Entering Python once per batch instead of
once per message (a lock and an argument conversion each time) is what lets a stream of
publish_async calls run at the library's pace.
"""

import ctypes
import itertools
import logging
import threading
from typing import Any, Callable, Dict, Optional

_log = logging.getLogger("quelvar")


class Completions(ctypes.Structure):
    _fields_ = [
        ("count", ctypes.c_int32),
        ("tokens", ctypes.c_void_p),
        ("failed", ctypes.c_void_p),
        ("texts", ctypes.c_void_p),
        ("textsSize", ctypes.c_int64),
    ]


_P = ctypes.c_void_p
PROTOTYPES = {
    "quelvarUnmanagedCompletionQueueCreate": (_P, []),
    "quelvarUnmanagedCompletionQueueTake": (
        ctypes.c_int32,
        [_P, ctypes.c_int64, ctypes.POINTER(ctypes.POINTER(Completions))],
    ),
    "quelvarUnmanagedCompletionQueueReached": (ctypes.c_uint64, [_P]),
    "quelvarUnmanagedFreeCompletions": (None, [ctypes.POINTER(Completions)]),
    "quelvarUnmanagedCompletionQueueClose": (None, [_P]),
    "quelvarUnmanagedCompletionQueueFree": (None, [_P]),
}


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


class _Progress:
    """How many outcomes the thread has handed to their futures (guarded by cond)."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.seen = 0


def _drain(lib: Any, queue: int, waiting: Dict[int, Any], progress: _Progress, error: Callable[[str, str], Exception]) -> None:
    batch = ctypes.POINTER(Completions)()
    take = lib.quelvarUnmanagedCompletionQueueTake
    while True:
        n = take(queue, -1, ctypes.byref(batch))
        if n < 0:
            return
        if n == 0:
            continue
        b = batch.contents
        try:
            tokens = (ctypes.c_uint64 * n).from_address(b.tokens)[:]
            failed = ctypes.string_at(b.failed, n)
            texts = ctypes.string_at(b.texts, b.textsSize).split(b"\0")
        finally:
            lib.quelvarUnmanagedFreeCompletions(batch)
        for token, bad, text in zip(tokens, failed, texts):
            future = waiting.pop(token, None)
            if future is None:
                continue
            try:
                if bad:
                    code, _, message = text.partition(b"\n")
                    future.set_exception(error(_decode(code) or "resource.outOfMemory", _decode(message)))
                else:
                    future.set_result(_decode(text) if text else None)
            except Exception:  # a cancelled future, or a failing done-callback of the application
                _log.exception("publish_async outcome")
        with progress.cond:
            progress.seen += n
            progress.cond.notify_all()


class Outcomes:
    """The completion queue of one client, its waiting futures and the thread that completes them."""

    def __init__(self, lib: Any, error: Callable[[str, str], Exception]) -> None:
        self._lib = lib
        self.queue = lib.quelvarUnmanagedCompletionQueueCreate()
        if not self.queue:
            raise error("resource.outOfMemory", "Creating the completion queue failed")
        self._waiting: Dict[int, Any] = {}  # token -> future; dict operations are atomic
        self._tokens = itertools.count(1)
        self._progress = _Progress()
        # The thread refers to neither the client nor this object, so dropping both still ends it
        # through close().
        self._thread = threading.Thread(
            target=_drain,
            args=(lib, self.queue, self._waiting, self._progress, error),
            name="quelvar-outcomes",
            daemon=True,
        )
        self._thread.start()

    def add(self, future: Any) -> int:
        token = next(self._tokens)
        self._waiting[token] = future
        return token

    def discard(self, token: int) -> None:
        self._waiting.pop(token, None)

    def wait_handed_over(self, timeout: Optional[float]) -> bool:
        """Waits until every outcome that has reached the queue so far has reached its future.

        Called from a future's own done-callback (the thread itself) it does not wait.
        """
        if threading.current_thread() is self._thread:
            return True
        target = self._lib.quelvarUnmanagedCompletionQueueReached(self.queue)
        with self._progress.cond:
            return self._progress.cond.wait_for(lambda: self._progress.seen >= target, timeout)

    def close(self) -> None:
        """Ends the thread once every outcome is handed over; the client object must be freed first."""
        self._lib.quelvarUnmanagedCompletionQueueClose(self.queue)
        if threading.current_thread() is not self._thread:
            self._thread.join()
            self._lib.quelvarUnmanagedCompletionQueueFree(self.queue)
        # Closed from one of its own done-callbacks, the queue stays: the thread still reads it.
        self.queue = None
