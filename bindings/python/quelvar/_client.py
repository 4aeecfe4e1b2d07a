# SPDX-License-Identifier: Apache-2.0
"""Client: the full client of the flat binding (one connection, no reconnect)."""

import atexit
import concurrent.futures
import ctypes
import json
import logging
import os
import threading
import time
import weakref
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from . import _hostlog, _library, _outcomes
from ._library import _P, load_library
from ._qos import _connect_qos, _key_arg, _properties_xml, _subscribe_qos, _with_elements
from ._records import (
    DEFAULT_QOS,
    UPDATE_ERROR_CODE,
    UPDATE_NO_HANDLER_CODE,
    Content,
    Message,
    MessageSpec,
    QuelvarError,
    Text,
    UpdateCallback,
    _BadUpdateReturn,
    _Exception,
    _MsgUnit,
    _MsgUnitArr,
    _StringArr,
    _SUBSCRIBE_ID,
    _SUBSCRIPTION_ID,
    _UPDATE_FP,
    _content_bytes,
    _decode,
    _key_xml,
    _message_unit,
    _unit_array,
    _raise_if_error,
    _raise_refusal,
    _take_text,
    _text,
)

_log = logging.getLogger("quelvar")
_DEFAULT_QOS_BYTES = DEFAULT_QOS.encode("ascii")

class _Routes:
    """Which callable receives an update: by the subscription id its QoS names.

    subscribe() registers its callable before the call (the first update can overtake the answer
    that names its id) and files it under the id once the answer is there.
    """

    def __init__(self, multi_threaded: bool) -> None:
        self._multi_threaded = multi_threaded
        self._by_id: Dict[str, UpdateCallback] = {}  # subscription id -> callable; guarded by _cond
        self._pending: List[UpdateCallback] = []  # guarded by _cond; callables still waiting for their answer
        self._cond = threading.Condition()

    def subscribing(self, callback: Optional[UpdateCallback]) -> None:
        with self._cond:
            if callback is not None:
                self._pending.append(callback)

    def subscribed(self, callback: Optional[UpdateCallback], answer: Optional[str]) -> None:
        """After subscribe() (answer None when it failed)."""
        with self._cond:
            if callback is not None:
                self._pending.remove(callback)
                match = _SUBSCRIBE_ID.search(answer or "")
                if match:
                    self._by_id[match.group(2)] = callback
            self._cond.notify_all()

    def unsubscribed(self, answers: Iterable[str]) -> None:
        with self._cond:
            for text in answers:
                match = _SUBSCRIBE_ID.search(text)
                if match:
                    self._by_id.pop(match.group(2), None)

    def route(self, qos: str, fallback: Optional[UpdateCallback]) -> Optional[UpdateCallback]:
        match = _SUBSCRIPTION_ID.search(qos)
        sub_id = match.group(1) if match else None
        with self._cond:
            if sub_id is not None and sub_id not in self._by_id and self._pending and self._multi_threaded:
                # The first update of a subscription can overtake the subscribe answer that names
                # its id; wait for the answer (the callback thread is free to read it).
                self._cond.wait_for(lambda: sub_id in self._by_id or not self._pending, timeout=10)
            if sub_id is not None and sub_id in self._by_id:
                return self._by_id[sub_id]
            if len(self._pending) == 1 and sub_id not in self._by_id:
                return self._pending[0]
        return fallback


def _multi_threaded(given: Mapping[str, str]) -> bool:
    """Whether updates get threads of their own, looked up as the library does (settings, then
    environment; the long key wins over the short one)."""
    multi = "true"
    for key in ("plugin/socket/multiThreaded", "dispatch/callback/plugin/socket/multiThreaded"):
        multi = given.get(key, os.environ.get(key, multi))
    return multi not in ("false", "FALSE", "0")


def _settings_args(host: Optional[str], port: Optional[int], settings: Optional[Mapping[str, Any]]) -> Tuple[List[str], Dict[str, str]]:
    """The argument vector of a client (program name first) and the settings given, as texts."""
    args = ["python-quelvar"]
    if host is not None:
        args += ["-dispatch/connection/plugin/socket/hostname", str(host)]
    if port is not None:
        args += ["-dispatch/connection/plugin/socket/port", str(int(port))]
    given: Dict[str, str] = {}
    for key, value in (settings or {}).items():
        key = str(key).lstrip("-")
        if isinstance(value, bool):
            value = "true" if value else "false"
        given[key] = str(value)
        args += ["-" + key, str(value)]
    # A library in a Python program writes nothing on standard output by itself.
    if "dispatch/callback/unmanaged/printUpdates" not in given:
        args += ["-dispatch/callback/unmanaged/printUpdates", "false"]
    return args, given


def _handle_update(handler: Optional[UpdateCallback], key: str, data: bytes, qos: str) -> Tuple[Optional[str], Optional[Tuple[str, str]]]:
    """Runs an update callback: (return QoS or None, None), or (None, (error code, message))."""
    try:
        if handler is None:
            raise QuelvarError(UPDATE_NO_HANDLER_CODE, "No callback for this update in the Python client")
        returned = handler(key, data, qos)
        if returned is not None and not isinstance(returned, str):
            # A repr sent as the return QoS would reach the broker as garbage: refuse it.
            raise _BadUpdateReturn(
                "the update callback %r returned %s; it must return a QoS text (str) or None"
                % (getattr(handler, "__qualname__", handler), type(returned).__name__)
            )
        return returned, None
    except BaseException as e:  # noqa: B902 - every failure becomes the update's answer
        if isinstance(e, _BadUpdateReturn):
            _log.error("%s", e)  # a fault of the program, not of one update: say so here too
        if isinstance(e, QuelvarError):
            return None, (e.code, e.message)
        name = "TypeError" if isinstance(e, _BadUpdateReturn) else type(e).__name__
        return None, (UPDATE_ERROR_CODE, "%s: %s" % (name, e))


class _KeepAlive:
    """Buffers handed to the library from update callbacks, kept until the library has copied them.

    The library copies what a callback returned (and the texts of its error record) on the same
    thread right after the callback returned, before that thread calls back again and before it
    ends. So one entry per native thread suffices: it is replaced by the thread's next callback,
    and dropped once the thread has ended.
    """

    _PRUNE_AT = 64

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._by_thread: Dict[int, Tuple[Any, ...]] = {}  # guarded by _lock
        self._prune_at = self._PRUNE_AT

    def hold(self, *buffers: Any) -> None:
        tid = threading.get_native_id()
        with self._lock:
            self._by_thread[tid] = buffers
            if len(self._by_thread) >= self._prune_at:
                self._prune(tid)

    def _prune(self, current: int) -> None:
        try:
            alive = {int(name) for name in os.listdir("/proc/self/task")}
        except (OSError, ValueError):
            alive = None  # no way to tell: keep everything (bounded by thread id reuse)
        if alive is not None:
            for tid in [t for t in self._by_thread if t != current and t not in alive]:
                del self._by_thread[tid]
        self._prune_at = max(self._PRUNE_AT, 2 * len(self._by_thread))

    def __len__(self) -> int:
        with self._lock:
            return len(self._by_thread)


# Update trampolines of clients that were closed. The library may still be leaving one (a callback
# that outlived the close), so they are never released; each is small.
_retired_trampolines: List[Any] = []
# Clients not yet closed: closed at interpreter exit, before the library's threads could call into
# a finalizing interpreter.
_live_clients: "weakref.WeakSet[Client]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for client in list(_live_clients):
        try:
            client.close()
        except Exception:
            pass


class Client:
    """One connection to the broker: a full client object of libquelvar.

    host, port: the broker's address (settings "dispatch/connection/plugin/socket/hostname" and
    ".../port"). settings: further settings as a mapping of keys (without the leading dash) to
    values, for example {"logLevel": "ERROR", "plugin/socket/responseTimeout": 10000}.
    on_update: called as on_update(key, content, qos) for updates that belong to no subscription
    made through subscribe() with a callback of its own.
    """

    def __init__(
        self,
        host: Optional[str] = None,
        port: Optional[int] = None,
        settings: Optional[Mapping[str, Any]] = None,
        on_update: Optional[UpdateCallback] = None,
        servers: Optional[Sequence[str]] = None,
    ) -> None:
        self._lib = load_library()
        args, given = _settings_args(host, port, settings)
        if servers is not None:
            args += ["-dispatch/connection/servers", ",".join(str(s) for s in servers)]
        argv = (ctypes.c_char_p * len(args))(*[a.encode("utf-8") for a in args])
        # The library copies the vector: argv may go once this returns.
        self._xa = self._lib.getQuelvarAccessUnparsedUnmanaged(len(args), argv)
        if not self._xa:
            raise QuelvarError("resource.outOfMemory", "Creating the client object failed")
        try:
            self._call(self._lib.quelvarUnmanagedSetLogging, _hostlog.LOG_LINE, None)
        except BaseException:
            xa, self._xa = self._xa, None
            self._lib.freeQuelvarAccessUnparsedUnmanaged(xa)
            raise
        self._on_update = on_update
        self._routes = _Routes(_multi_threaded(given))
        self._keep = _KeepAlive()
        self._close_lock = threading.Lock()  # also guards _outcomes
        # The futures of publish_async and the thread that completes them, made on first use.
        self._outcomes: Optional[_outcomes.Outcomes] = None
        self._key_texts: Dict[Text, bytes] = {}  # key -> its XML, for repeated keys of a stream
        self._publish_fn = self._lib.quelvarUnmanagedPublishQueued
        # Called without declared argument types, which ctypes converts at a price per argument:
        # pointers go as c_void_p objects, the texts as bytes and the rest as ints below 2^31.
        self._publish_lean = _library.untyped(self._lib, "quelvarUnmanagedPublishQueuedLean")
        # (future class, next token, waiting futures, lean call, client, queue) once publish_async
        # has started the outcome thread; None before and after close().
        self._stream: Optional[Tuple[Any, ...]] = None
        # The trampoline refers to the client weakly, so a retired one keeps nothing else alive.
        ref = weakref.ref(self)

        def trampoline(
            cb_session_id: Optional[bytes], key: Optional[bytes], content: Optional[int], size: int, qos: Optional[bytes], exc: Any
        ) -> Optional[int]:
            client = ref()
            return client._update(cb_session_id, key, content, size, qos, exc) if client is not None else None

        self._trampoline = _UPDATE_FP(trampoline)
        _live_clients.add(self)

    # ---- lifecycle ----

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        try:
            if self._xa and self.is_connected():
                self.disconnect()
        except QuelvarError:
            pass  # the connection is going away anyway
        finally:
            self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Releases the client object (closing its connection); safe to call twice."""
        with self._close_lock:
            xa, self._xa = self._xa, None
            self._stream = None
            outcomes, self._outcomes = self._outcomes, None
        if xa:
            # The free completes every message still pending, so their futures are done below.
            self._lib.freeQuelvarAccessUnparsedUnmanaged(xa)
            _retired_trampolines.append(self._trampoline)
        if outcomes is not None:
            outcomes.close()

    def _handle(self) -> int:
        xa = self._xa
        if not xa:
            raise QuelvarError("user.illegalArgument", "The client has been closed")
        return xa

    def _call(self, fn: Any, *args: Any, after: Sequence[Any] = ()) -> Any:
        """fn(xa, *args, exception, *after); raises QuelvarError for a reported error."""
        exc = _Exception()
        result = fn(self._handle(), *args, ctypes.byref(exc), *after)
        try:
            _raise_if_error(self._lib, exc)
        except QuelvarError:
            self._free_result(fn, result)
            raise
        return result

    def _free_result(self, fn: Any, result: Any) -> None:
        if not result:
            return
        if fn.restype is _P:
            self._lib.quelvarFree(result)
        elif fn.restype is not None and fn.restype is not ctypes.c_bool:
            self._lib.freeQosArr(result)

    # ---- operations ----

    def connect(
        self,
        qos: Optional[Text] = None,
        *,
        user: Optional[str] = None,
        password: Optional[str] = None,
        client_properties: Optional[Mapping[str, Any]] = None,
    ) -> Optional[str]:
        """Logs in with the connect QoS; returns the broker's connect return QoS.

        "<qos/>" logs in with no credentials (the broker decides), as in C and C++. user and
        password log in with the htpasswd security service, escaped (the QoS text is then built,
        and no qos may be given); client_properties adds one
        <clientProperty name='...'>...</clientProperty> per item.
        """
        qos = _connect_qos(self._lib, qos, user, password, client_properties)
        return _take_text(
            self._lib, self._call(self._lib.quelvarUnmanagedConnect, _text(qos), self._trampoline)
        )

    def disconnect(self, qos: Text = DEFAULT_QOS) -> bool:
        """Logs out; the client object stays until close()."""
        return bool(self._call(self._lib.quelvarUnmanagedDisconnect, _text(qos)))

    def is_connected(self) -> bool:
        xa = self._xa
        return bool(xa) and bool(self._lib.quelvarUnmanagedIsConnected(xa))

    def ping(self, qos: Text = DEFAULT_QOS) -> Optional[str]:
        return _take_text(self._lib, self._call(self._lib.quelvarUnmanagedPing, _text(qos)))

    def statistics(self) -> Dict[str, Any]:
        """What the client did since it was created: counters, the connection state and the
        round-trip percentiles (key "rttMicros"), as the library's JSON object parsed to a dict."""
        text = _take_text(self._lib, self._call(self._lib.quelvarUnmanagedStatistics))
        return json.loads(text) if text is not None else {}

    def _key(self, key: Optional[Text], oid: Optional[str]) -> Text:
        return _key_arg(self._lib, key, oid)

    _unit = staticmethod(_message_unit)

    def publish(
        self,
        key: Optional[Text] = None,
        content: Content = None,
        qos: Text = DEFAULT_QOS,
        *,
        oid: Optional[str] = None,
        client_properties: Optional[Mapping[str, Any]] = None,
    ) -> Optional[str]:
        """Publishes one message; content is bytes (str is sent as UTF-8). Returns the return QoS.

        oid= names the topic (escaped) instead of key; client_properties adds one
        <clientProperty> per item to the QoS.
        """
        keep = []
        qos = _with_elements(qos, _properties_xml(self._lib, client_properties))
        unit = self._unit(self._key(key, oid), content, qos, keep)
        return _take_text(self._lib, self._call(self._lib.quelvarUnmanagedPublish, ctypes.byref(unit)))

    def publish_many(self, messages: Iterable[MessageSpec]) -> List[str]:
        """Publishes (key, content[, qos]) tuples in one request; returns one return QoS each."""
        array, n = _unit_array(messages, self._key_bytes)
        arr = _MsgUnitArr()
        arr.len = n
        arr.msgUnitArr = ctypes.cast(array, ctypes.POINTER(_MsgUnit))
        result = self._call(self._lib.quelvarUnmanagedPublishArr, ctypes.byref(arr))
        if not result:
            return []
        try:
            qos = result.contents
            return [_decode(ctypes.string_at(text)) if text else "" for text in qos.qosArr[: qos.len]]
        finally:
            self._lib.freeQosArr(result)

    def publish_oneway(self, messages: Iterable[MessageSpec]) -> None:
        """Sends (key, content[, qos]) tuples without waiting for an answer."""
        array, n = _unit_array(messages, self._key_bytes)
        self._call(self._lib.quelvarUnmanagedPublishOneway, ctypes.cast(array, ctypes.POINTER(_MsgUnit)), n)

    def publish_async(
        self, key: Text, content: Content, qos: Text = DEFAULT_QOS, oneway: bool = False
    ) -> "concurrent.futures.Future[Optional[str]]":
        """Publishes one message without waiting for the broker; returns a concurrent.futures.Future.

        The message is copied into the library's write buffer, which goes out by itself (many
        messages per system call) or on flush(). The future's result is the broker's return QoS,
        or it holds the QuelvarError of a failure (a lost connection, a time-out, close() with
        the message pending, or the broker's refusal); the outcomes arrive in publishing order on
        one thread of this package ("quelvar-outcomes", started by the first such call), which
        completes them in batches. The futures are concurrent.futures.Future objects that share one
        Condition per client, so that a stream of them costs little; every standard way of
        waiting works on them (result, exception, wait, as_completed, add_done_callback,
        asyncio.wrap_future). With oneway=True nothing is asked of the broker: the future is done
        at once with None. Raises QuelvarError when the message is not taken over.
        """
        # The hot path of a stream: no ctypes record is built, the texts of a repeated key and of
        # the default QoS are encoded once, and what the call needs is read in one tuple.
        try:
            key_text = self._key_texts[key]
        except (KeyError, TypeError):
            key_text = self._key_text(key)
        if content.__class__ is not bytes:
            content = _content_bytes(content)
        if qos is DEFAULT_QOS:
            qos_b = _DEFAULT_QOS_BYTES
        else:
            qos_b = _text(qos if qos is not None else DEFAULT_QOS)
        stream = self._stream
        size = len(content)
        if stream is None or oneway or size > 0x7FFFFFFF:
            return self._publish_async_typed(key_text, content, qos_b, oneway)
        future = _outcomes.publish(stream, key_text, content, size, qos_b)
        if future is None:
            self._raise_lean_refusal()
        return future

    def _publish_async_typed(
        self, key: bytes, content: bytes, qos: bytes, oneway: bool
    ) -> "concurrent.futures.Future[Optional[str]]":
        """publish_async through the declared prototype: a oneway message, the first message of
        the client (which starts the outcome thread), or content beyond the lean call's 32 bits."""
        if oneway:
            self._publish_queued(key, content, qos, None, 0)
            future: "concurrent.futures.Future[Optional[str]]" = concurrent.futures.Future()
            future.set_result(None)
            return future
        outcomes = self._outcomes or self._start_outcomes()
        future = outcomes.Future()
        token = next(outcomes.tokens) & 0xFFFFFFFF
        outcomes.waiting[token] = future
        try:
            self._publish_queued(key, content, qos, outcomes.queue, token)
        except BaseException:
            outcomes.waiting.pop(token, None)
            raise
        return future

    def _key_bytes(self, key: Text) -> bytes:
        """The key's XML as bytes, from the cache of repeated keys when it is there."""
        try:
            return self._key_texts[key]
        except (KeyError, TypeError):
            return self._key_text(key)

    def _key_text(self, key: Text) -> bytes:
        key_text = _text(_key_xml(key)) or b""
        if len(self._key_texts) < 4096:
            try:
                self._key_texts[key] = key_text
            except TypeError:
                pass  # a key that cannot be hashed is encoded each time
        return key_text

    def _start_outcomes(self) -> "_outcomes.Outcomes":
        with self._close_lock:
            if not self._xa:
                raise QuelvarError("user.illegalArgument", "The client has been closed")
            if self._outcomes is None:
                o = self._outcomes = _outcomes.Outcomes(self._lib, QuelvarError)
                xa = ctypes.c_void_p(self._xa)
                self._stream = (o.Future, o.tokens.__next__, o.waiting, self._publish_lean, xa, o.queue_arg)
            return self._outcomes

    def _publish_queued(self, key: bytes, content: bytes, qos: Optional[bytes], queue: Any, token: int) -> None:
        exc = _Exception()
        if not self._publish_fn(self._handle(), key, content, len(content), qos, queue, token, exc):
            self._raise_refused(exc)

    def _raise_lean_refusal(self) -> None:
        self._handle()  # closed meanwhile: say so
        _raise_refusal(self._lib)

    def _raise_refused(self, exc: "_Exception") -> None:
        _raise_if_error(self._lib, exc)
        raise QuelvarError("user.internal", "publish_async was refused without a reason")

    def flush(self, timeout_millis: int = 0) -> None:
        """Waits until every message of publish_async is written and its future is done.

        timeout_millis 0 or less waits without limit; raises QuelvarError
        ("communication.responseTimeout" when the time ran out).
        """
        started = time.monotonic()
        self._call(self._lib.quelvarUnmanagedFlush, int(timeout_millis))
        _outcomes.after_flush(self._outcomes, timeout_millis, started, QuelvarError)

    def subscribe(
        self,
        key: Optional[Text] = None,
        callback: Optional[UpdateCallback] = None,
        qos: Text = DEFAULT_QOS,
        *,
        oid: Optional[str] = None,
        initial_update: Optional[bool] = None,
        update_oneway: Optional[bool] = None,
        client_properties: Optional[Mapping[str, Any]] = None,
    ) -> Optional[str]:
        """Subscribes; callback(key, content, qos) receives the updates of this subscription.

        Returns the subscribe return QoS. Without a callback the updates go to on_update.
        oid= names the topic (escaped) instead of key; initial_update=False leaves out the
        topic's current message (<initialUpdate>false</initialUpdate>), update_oneway=True asks
        for updates without an answer (<updateOneway>true</updateOneway>); client_properties adds
        one <clientProperty> per item.
        """
        key = self._key(key, oid)
        qos = _subscribe_qos(self._lib, qos, initial_update, update_oneway, client_properties)
        self._routes.subscribing(callback)
        ret: Optional[str] = None
        try:
            ret = _take_text(
                self._lib, self._call(self._lib.quelvarUnmanagedSubscribe, _text(_key_xml(key)), _text(qos))
            )
        finally:
            self._routes.subscribed(callback, ret)
        return ret

    def _array_call(self, fn: Any, key: Text, qos: Text) -> List[str]:
        size = ctypes.c_uint32(0)
        arr = ctypes.POINTER(_StringArr)()
        self._call(fn, _text(_key_xml(key)), _text(qos), after=(ctypes.byref(size), ctypes.byref(arr)))
        texts: List[str] = []
        if arr:
            try:
                for i in range(size.value):
                    texts.append(_take_text(self._lib, arr[i].str) or "")
            finally:
                self._lib.quelvarFree(ctypes.cast(arr, ctypes.c_void_p))
        return texts

    def unsubscribe(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[str]:
        """Removes subscriptions (key: the topic, or a subscription id; or oid=); one return QoS each."""
        texts = self._array_call(self._lib.quelvarUnmanagedUnSubscribe, self._key(key, oid), qos)
        self._routes.unsubscribed(texts)
        return texts

    def erase(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[str]:
        """Erases topics (key, or oid=); one return QoS per erased topic."""
        return self._array_call(self._lib.quelvarUnmanagedErase, self._key(key, oid), qos)

    def get(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[Message]:
        """The current messages of the topics the key (or oid=) selects, as a list of Message."""
        key = self._key(key, oid)
        size = ctypes.c_uint32(0)
        units = ctypes.POINTER(_MsgUnit)()
        self._call(
            self._lib.quelvarUnmanagedGet,
            _text(_key_xml(key)),
            _text(qos),
            after=(ctypes.byref(size), ctypes.byref(units)),
        )
        messages: List[Message] = []
        if not units:
            return messages
        try:
            for i in range(size.value):
                u = units[i]
                content = ctypes.string_at(u.content, u.contentLen) if u.content else b""
                messages.append(
                    Message(
                        _decode(ctypes.string_at(u.key)) if u.key else "",
                        content,
                        _decode(ctypes.string_at(u.qos)) if u.qos else "",
                    )
                )
        finally:
            for i in range(size.value):
                u = units[i]
                for address in (u.key, u.content, u.qos, u.responseQos):
                    if address:
                        self._lib.quelvarFree(address)
            self._lib.quelvarFree(ctypes.cast(units, ctypes.c_void_p))
        return messages

    # ---- updates (library threads) ----

    def _update(
        self,
        cb_session_id: Optional[bytes],
        key: Optional[bytes],
        content: Optional[int],
        size: int,
        qos: Optional[bytes],
        exc: Any,
    ) -> Optional[int]:
        # Runs on a library thread; nothing may escape into the C caller.
        try:
            qos_text = _decode(qos) if qos is not None else ""
            key_text = _decode(key) if key is not None else ""
            data = ctypes.string_at(content, size) if content and size > 0 else b""
            returned, error = _handle_update(self._routes.route(qos_text, self._on_update), key_text, data, qos_text)
            if error is not None:
                code_buf = ctypes.create_string_buffer(_text(error[0]))
                message_buf = ctypes.create_string_buffer(_text(error[1]))
                self._keep.hold(code_buf, message_buf)
                exc.contents.errorCode = ctypes.addressof(code_buf)
                exc.contents.message = ctypes.addressof(message_buf)
                return None
            if returned is None:
                self._keep.hold()
                return None
            buf = ctypes.create_string_buffer(_text(returned))
            self._keep.hold(buf)
            return ctypes.addressof(buf)
        except BaseException:
            return None
