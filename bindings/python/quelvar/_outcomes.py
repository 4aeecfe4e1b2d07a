# SPDX-License-Identifier: Apache-2.0
"""The futures of one client's publish_async, completed in batches by one thread of this package.

The library collects the outcomes in a completion queue of its own; the thread here takes all that
have arrived with one call, then completes their futures under one lock with one wake-up. A stream
of publish_async calls costs a few microseconds of Python per message, and most of that is the
future: a plain concurrent.futures.Future makes a Condition (and its lock) per message and takes
and wakes it again to complete. The futures here are concurrent.futures.Future objects that share
their client's Condition instead, so making one only fills in its fields.
"""

import concurrent.futures
import concurrent.futures._base as _fb
import ctypes
import itertools
import logging
import os
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

_log = logging.getLogger("quelvar")

_PENDING, _FINISHED = _fb.PENDING, _fb.FINISHED
_CANCELLED, _RUNNING = _fb.CANCELLED, _fb.RUNNING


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


class PublishFuture(concurrent.futures.Future):  # type: ignore[type-arg]
    """The future of one publish_async: a concurrent.futures.Future whose Condition is its client's.

    A shared Condition is woken for every batch, not only for this future, so the waits here loop
    until this future is done (the base class would take any wake-up for its own and report a
    time-out). Each client has a subclass of its own with the Condition as a class attribute.
    """

    _condition: threading.Condition
    _result = None
    _exception = None
    _state = _PENDING

    def __init__(self) -> None:  # pylint: disable=super-init-not-called
        # The base class's __init__ would make a Condition; everything else it sets is above.
        self._waiters: List[Any] = []
        self._done_callbacks: List[Any] = []

    def _wait(self, timeout: Optional[float]) -> None:
        with self._condition:
            self._condition.wait_for(self.done, timeout)

    def result(self, timeout: Optional[float] = None) -> Any:
        if self._state == _FINISHED and self._exception is None:
            return self._result
        self._wait(timeout)
        return super().result(0)

    def exception(self, timeout: Optional[float] = None) -> Optional[BaseException]:
        if self._state != _FINISHED:
            self._wait(timeout)
        return super().exception(0)


class _Progress:
    """The Condition of a client's futures, and how many outcomes the thread has handed to their
    futures (seen: guarded by cond)."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.seen = 0


def _settle(
    tokens: List[int],
    failed: bytes,
    texts: List[str],
    waiting: Dict[int, Any],
    progress: _Progress,
    error: Callable[[str, str, bool], Exception],
) -> None:
    """Completes one batch: every future's state under one hold of the lock, one wake-up for all,
    then the done-callbacks with the lock released (they may publish, flush or wait)."""
    called: List[Any] = []
    pop = waiting.pop
    pending, finished = _PENDING, _FINISHED
    with progress.cond:
        try:
            for token, bad, text in zip(tokens, failed, texts):
                future = pop(token, None)
                if future is None:
                    continue
                state = future._state
                if state != pending:
                    if state == _CANCELLED:
                        # Cancelled by the application: tell those that wait for it (it is done now).
                        future.set_running_or_notify_cancel()
                        continue
                    if state != _RUNNING:
                        continue  # completed by the application itself
                if bad:
                    code, _, message = text.partition("\n")
                    future._exception = error(code or "resource.outOfMemory", message, bad == 2)
                    future._state = finished
                    for waiter in future._waiters:
                        waiter.add_exception(future)
                else:
                    future._result = text or None
                    future._state = finished
                    if future._waiters:
                        for waiter in future._waiters:
                            waiter.add_result(future)
                if future._done_callbacks:
                    called.append(future)
        finally:
            # Counted whatever happened above, so that no flush waits for this batch for ever.
            progress.seen += len(tokens)
            progress.cond.notify_all()
    for future in called:
        future._invoke_callbacks()  # logs what a callback raises, as the base class does


def _batch_scheduling() -> None:
    """Asks Linux not to let this thread preempt the one running when its outcomes arrive.

    Woken for the first outcome of each batch, the thread would otherwise take the CPU from the
    publishing thread at once, on a busy CPU after only a few outcomes, and pay two thread
    switches and a hand-over of the interpreter lock per handful of messages. As a batch thread
    it runs when the CPU is free or the running thread's turn is over, with the outcomes of a
    whole turn in one take. On an idle CPU it still runs at once.
    """
    try:
        os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))  # 0: this thread
    except (AttributeError, OSError):
        pass  # not Linux, or refused: the default policy only costs time


def _drain(lib: Any, queue: int, waiting: Dict[int, Any], progress: _Progress, error: Callable[[str, str, bool], Exception]) -> None:
    _batch_scheduling()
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
            # One decoding for the whole batch: the texts are separated by zero bytes, which UTF-8
            # keeps as they are.
            texts = _decode(ctypes.string_at(b.texts, b.textsSize)).split("\0")
        finally:
            lib.quelvarUnmanagedFreeCompletions(batch)
        try:
            _settle(tokens, failed, texts, waiting, progress, error)
        except Exception:  # nothing may end the thread while the client lives
            _log.exception("publish_async outcome")


def publish(stream: Tuple[Any, ...], key: bytes, content: bytes, size: int, qos: bytes) -> Optional[Any]:
    """One message through a client's stream (future class, next token, waiting futures, lean call,
    client, queue): its future, or None when the library refused it (the reason then waits in
    quelvarUnmanagedTakeRefusal for this thread)."""
    Future, next_token, waiting, lean, xa, queue = stream
    future = Future()
    token = next_token() & 0xFFFFFFFF
    waiting[token] = future
    if lean(xa, key, content, size, qos, queue, token):
        return future
    del waiting[token]
    return None


def after_flush(
    outcomes: Optional["Outcomes"], timeout_millis: int, started: float, error: Callable[[str, str, bool], Exception]
) -> None:
    """The rest of a flush that returned: waits until its outcomes have reached their futures, within
    what is left of timeout_millis (0 or less: no limit) since started (time.monotonic())."""
    if outcomes is None:
        return
    left = None if timeout_millis <= 0 else max(0.0, timeout_millis / 1000.0 - (time.monotonic() - started))
    if not outcomes.wait_handed_over(left):
        raise error(
            "communication.responseTimeout", "flush: not every outcome reached its future in %d ms" % timeout_millis, False
        )


class Outcomes:
    """The completion queue of one client, its waiting futures and the thread that completes them."""

    def __init__(self, lib: Any, error: Callable[[str, str, bool], Exception]) -> None:
        self._lib = lib
        self.queue = lib.quelvarUnmanagedCompletionQueueCreate()
        if not self.queue:
            raise error("resource.outOfMemory", "Creating the completion queue failed", False)
        self.queue_arg = ctypes.c_void_p(self.queue)  # for functions called without argument types
        self.waiting: Dict[int, Any] = {}  # token -> future; dict operations are atomic
        self.tokens = itertools.count(1)
        self._progress = _Progress()
        self.Future = type("PublishFuture", (PublishFuture,), {"_condition": self._progress.cond})
        # The thread refers to neither the client nor this object, so dropping both still ends it
        # through close().
        self._thread = threading.Thread(
            target=_drain,
            args=(lib, self.queue, self.waiting, self._progress, error),
            name="quelvar-outcomes",
            daemon=True,
        )
        self._thread.start()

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
