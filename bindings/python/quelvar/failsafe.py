# SPDX-License-Identifier: Apache-2.0
"""The fail-safe client: reconnects by itself, and makes its subscriptions again after a lost login.

    import quelvar

    def on_state(old, new, reason):
        print(old.name, "->", new.name, reason.code, "(again)" if reason.login_after_loss else "")

    with quelvar.FailsafeClient(host="127.0.0.1", port=7607, state_listener=on_state) as client:
        client.connect()
        client.subscribe("news", lambda key, content, qos: print(content))
        client.publish("news", b"hello")

It wraps libquelvar's QuelvarAccess (QuelvarAccess.h) through ctypes: it pings the broker while
logged in, notices a lost connection and logs in again every "dispatch/connection/delay"
milliseconds with the QoS of the last connect(). While it is not logged in, calls fail at once with
QuelvarError("communication.noConnection"); with an offline queue, publish() stores the message
instead and returns "<qos><state id='OK' info='QUEUED'/></qos>", and the stored messages go out,
in order, after the next login.

With resubscribe=True (the default here, as in nats-py; the C library's default is false) every
subscription that succeeded is made again after each login that follows a lost one, before the
state listener hears of LOGGEDINALIVE; its callback keeps receiving the updates and the id of its
first answer stays valid for unsubscribe(). A broker that keeps its sessions needs
resubscribe=False, or it gets each subscription twice.

A refused login (wrong password: "user.security.authentication.accessDenied") or a refused connect
QoS moves the client to DEAD once, with that error, instead of polling; connect() again with other
credentials starts over.

Threads: update callbacks and the state listener run on the library's threads (the listener on
the thread whose call caused the change: yours, or the library's timer thread), never under a
library lock; they may call the client, but must not close() it.
"""

import concurrent.futures
import ctypes
import enum
import json
import threading
import time
import weakref
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from . import _outcomes
from ._library import untyped as _untyped
from ._records import _content_bytes, _raise_refusal
from . import (
    DEFAULT_QOS,
    Content,
    Message,
    MessageSpec,
    QuelvarError,
    Text,
    UpdateCallback,
    _MsgUnit,
    _MsgUnitArr,
    _Routes,
    _connect_qos,
    _decode,
    _handle_update,
    _key_arg,
    _key_xml,
    _live_clients,
    _log,
    _message_unit,
    _multi_threaded,
    _properties_xml,
    _settings_args,
    _subscribe_qos,
    _text,
    _with_elements,
    _hostlog,
    load_library,
)

__all__ = ["FailsafeClient", "State", "StateListener", "StateReason"]


class State(enum.IntEnum):
    """The connection states of the fail-safe client (QVCONSTATE)."""

    UNDEF = -1  # created, never connected
    SOCKALIVE = 0  # a connection is open, not yet logged in
    POLLING = 1  # the connection was lost; logging in again every delay milliseconds
    DEAD = 2  # given up: a refused login, or a loss without fail-safe mode ("retries" 0)
    LOGGEDINALIVE = 3  # logged in


class StateReason:
    """Why the state changed: the error of the call that caused it (code "" for a success).

    login_after_loss: for SOCKALIVE and LOGGEDINALIVE, whether this login follows a lost one.
    A LOGGEDINALIVE with a code names subscriptions that could not be made again.
    """

    __slots__ = ("code", "message", "remote", "login_after_loss")

    def __init__(self, code: str, message: str, remote: bool, login_after_loss: bool) -> None:
        self.code = code
        self.message = message
        self.remote = remote
        self.login_after_loss = login_after_loss

    @property
    def error(self) -> Optional[QuelvarError]:
        """The error as a QuelvarError, None when the change was caused by a success."""
        return QuelvarError(self.code, self.message, self.remote) if self.code else None

    def __repr__(self) -> str:
        return "StateReason(code=%r, message=%r, remote=%r, login_after_loss=%r)" % (
            self.code,
            self.message,
            self.remote,
            self.login_after_loss,
        )


# listener(old_state, new_state, reason)
StateListener = Callable[[State, State, StateReason], None]

# ---- C records of QuelvarAccess.h ----------------------------------------------------------------

_P = ctypes.c_void_p


class _CException(ctypes.Structure):
    _fields_ = [("remote", ctypes.c_int), ("errorCode", ctypes.c_char * 56), ("message", ctypes.c_char * 1024)]


class _ConnectionChange(ctypes.Structure):
    _fields_ = [("exception", _CException), ("loginAfterLoss", ctypes.c_bool)]


class _Key(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p)]


class _Qos(ctypes.Structure):
    _fields_ = [("qos", ctypes.c_char_p)]


class _ReturnQos(ctypes.Structure):
    _fields_ = [("isOk", _P), ("returnQos", _P)]


class _ReturnQosArr(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint32), ("returnQosArr", ctypes.POINTER(_ReturnQos))]


_EXC = ctypes.POINTER(_CException)
_RQ = ctypes.POINTER(_ReturnQos)
_RQA = ctypes.POINTER(_ReturnQosArr)
_UNIT = ctypes.POINTER(_MsgUnit)
_ARR = ctypes.POINTER(_MsgUnitArr)
_KEY = ctypes.POINTER(_Key)
_QOS = ctypes.POINTER(_Qos)

_UPDATE_FP = ctypes.CFUNCTYPE(ctypes.c_bool, _ARR, _P, _EXC)
_LISTENER_FP = ctypes.CFUNCTYPE(None, _P, ctypes.c_int, ctypes.c_int, ctypes.POINTER(_ConnectionChange), _P)
_DONE_FP = ctypes.CFUNCTYPE(None, _P, _RQ, _EXC)

# The operations, members of struct QuelvarAccess, in the order of the header.
_OPERATIONS = {
    "registerConnectionListener": ctypes.CFUNCTYPE(None, _P, _LISTENER_FP, _P),
    "connect": ctypes.CFUNCTYPE(_RQ, _P, _QOS, _UPDATE_FP, _EXC),
    "disconnect": ctypes.CFUNCTYPE(ctypes.c_bool, _P, _QOS, _EXC),
    "publish": ctypes.CFUNCTYPE(_RQ, _P, _UNIT, _EXC),
    "publishArr": ctypes.CFUNCTYPE(_RQA, _P, _ARR, _EXC),
    "publishOneway": ctypes.CFUNCTYPE(None, _P, _ARR, _EXC),
    "subscribe": ctypes.CFUNCTYPE(_RQ, _P, _KEY, _QOS, _EXC),
    "unSubscribe": ctypes.CFUNCTYPE(_RQA, _P, _KEY, _QOS, _EXC),
    "erase": ctypes.CFUNCTYPE(_RQA, _P, _KEY, _QOS, _EXC),
    "get": ctypes.CFUNCTYPE(_ARR, _P, _KEY, _QOS, _EXC),
    "ping": ctypes.CFUNCTYPE(_RQ, _P, _QOS, _EXC),
    "publishAsync": ctypes.CFUNCTYPE(ctypes.c_bool, _P, _UNIT, _DONE_FP, _P, _EXC),
    "flush": ctypes.CFUNCTYPE(ctypes.c_bool, _P, ctypes.c_long, _EXC),
    "statistics": ctypes.CFUNCTYPE(_P, _P, _EXC),
}


class _QuelvarAccess(ctypes.Structure):
    # struct QuelvarAccess; members are only ever appended, so this prefix stays valid.
    _fields_ = [
        ("argc", ctypes.c_int),
        ("argv", _P),
        ("props", _P),
        ("userObject", _P),
        ("connectQos", _P),
        ("connectReturnQos", _P),
        ("registerConnectionListener", _P),
        ("userFp", _P),
        ("connect", _P),
        ("disconnect", _P),
        ("publish", _P),
        ("publishArr", _P),
        ("publishOneway", _P),
        ("subscribe", _P),
        ("unSubscribe", _P),
        ("erase", _P),
        ("get", _P),
        ("ping", _P),
        ("isConnected", _P),
        ("logLevel", ctypes.c_int),
        ("log", _P),
        ("logUserP", _P),
        ("connectionP", _P),
        ("pingPollTimer", _P),
        ("connectionListenerCbFp", _P),
        ("connectionListenerUserData", _P),
        ("clientsUpdateFp", _P),
        ("pingInterval", ctypes.c_long),
        ("retries", ctypes.c_long),
        ("delay", ctypes.c_long),
        ("connnectionState", ctypes.c_int),
        ("isShutdown", ctypes.c_bool),
        ("internalP", _P),
        ("publishAsync", _P),
        ("flush", _P),
        ("statistics", _P),
        ("registerStatisticsListener", _P),
    ]


_declared = False
_declare_lock = threading.Lock()


def _library() -> ctypes.CDLL:
    """The library with the prototypes of the fail-safe client's functions declared."""
    global _declared
    lib = load_library()
    with _declare_lock:
        if not _declared:
            for name, restype, argtypes in (
                ("getQuelvarAccess", _P, [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]),
                ("freeQuelvarAccess", None, [_P]),
                ("freeQuelvarReturnQos", None, [_RQ]),
                ("freeQuelvarReturnQosArr", None, [_RQA]),
                ("freeMsgUnitArr", None, [_ARR]),
                ("strcpyAlloc", _P, [ctypes.c_char_p]),
            ):
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _declared = True
    return lib


def _record_text(raw: bytes) -> str:
    return _decode(raw.split(b"\0", 1)[0])


def _fill_record(exc: "_CException", code: str, message: str) -> None:
    exc.errorCode = _text(code)[:55]
    exc.message = _text(message)[:1023]


# Callbacks of closed clients: the library may still be leaving one, so they are never released.
_retired: List[Any] = []


def _broker_list(servers: Union[str, Sequence[str]]) -> str:
    return servers if isinstance(servers, str) else ",".join(str(s) for s in servers)


class FailsafeClient:
    """A client that logs in again by itself after the broker went away.

    host, port, settings and on_update as for Client. resubscribe: make the subscriptions again
    after a lost login (setting "dispatch/connection/resubscribe"). state_listener: called as
    state_listener(old, new, reason) for every change of the connection state (see
    on_state_change). servers: brokers to use in turn ("host:port" texts, or one text of them
    separated by commas; "dispatch/connection/servers"), servers_randomize: start at a random one.
    offline_queue: path of an SQLite file that keeps what publish() gets while not logged in
    ("dispatch/connection/offlineQueue"), with offline_queue_max_entries and
    offline_queue_max_bytes as its limits. A keyword argument wins over the same key in settings.
    """

    def __init__(
        self,
        host: Optional[str] = None,
        port: Optional[int] = None,
        settings: Optional[Mapping[str, Any]] = None,
        on_update: Optional[UpdateCallback] = None,
        *,
        resubscribe: bool = True,
        state_listener: Optional[StateListener] = None,
        servers: Optional[Union[str, Sequence[str]]] = None,
        servers_randomize: Optional[bool] = None,
        offline_queue: Optional[str] = None,
        offline_queue_max_entries: Optional[int] = None,
        offline_queue_max_bytes: Optional[int] = None,
    ) -> None:
        self._lib = _library()
        given: Dict[str, Any] = {"dispatch/connection/resubscribe": bool(resubscribe)}
        for key, value in (
            ("dispatch/connection/servers", _broker_list(servers) if servers is not None else None),
            ("dispatch/connection/serversRandomize", servers_randomize),
            ("dispatch/connection/offlineQueue", offline_queue),
            ("dispatch/connection/offlineQueueMaxEntries", offline_queue_max_entries),
            ("dispatch/connection/offlineQueueMaxBytes", offline_queue_max_bytes),
        ):
            if value is not None:
                given[key] = value
        for key, value in (settings or {}).items():
            given.setdefault(str(key).lstrip("-"), value)
        args, texts = _settings_args(host, port, given)
        # The C object borrows the vector for its whole life.
        self._args = [a.encode("utf-8") for a in args]
        self._argv = (ctypes.c_char_p * len(self._args))(*self._args)
        self._xa = self._lib.getQuelvarAccess(len(self._args), self._argv)
        if not self._xa:
            raise QuelvarError("resource.outOfMemory", "Creating the fail-safe client failed")
        self._record = ctypes.cast(self._xa, ctypes.POINTER(_QuelvarAccess)).contents
        _hostlog.forward_to_logging(self._lib, self._record)  # its lines go to the "quelvar" logger
        self._ops = {name: ctypes.cast(getattr(self._record, name), kind) for name, kind in _OPERATIONS.items()}
        self._on_update = on_update
        self._routes = _Routes(_multi_threaded(texts))
        self._listener = state_listener
        self._state = State.UNDEF
        self._close_lock = threading.Lock()  # also guards _outcomes
        # publish_async: the outcome queue and its thread (made on first use), the lean call (see
        # Client) and what it needs, read in one tuple; None before and after close().
        self._outcomes: Optional[_outcomes.Outcomes] = None
        self._publish_lean = _untyped(self._lib, "quelvarUnmanagedFailsafePublishQueued")
        self._stream: Optional[Tuple[Any, ...]] = None
        self._key_texts: Dict[Text, bytes] = {}  # key -> its XML, for repeated keys of a stream
        # The callbacks refer to the client weakly, so a closed one keeps nothing else alive.
        ref = weakref.ref(self)

        def update(arr: Any, _inner: Optional[int], exc: Any) -> bool:
            client = ref()
            return client._update(arr, exc) if client is not None else False

        def state(_xa: Optional[int], old: int, new: int, change: Any, _ud: Optional[int]) -> None:
            client = ref()
            if client is not None:
                client._changed(old, new, change)

        self._update_fp = _UPDATE_FP(update)
        self._listener_fp = _LISTENER_FP(state)
        self._ops["registerConnectionListener"](self._xa, self._listener_fp, None)
        _live_clients.add(self)

    # ---- lifecycle ----

    def __enter__(self) -> "FailsafeClient":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        try:
            if self._xa and self._state == State.LOGGEDINALIVE:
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
        """Stops reconnecting and releases the client (without logging out); safe to call twice.

        Not from the state listener or an update callback of this client."""
        with self._close_lock:
            xa, self._xa = self._xa, None
            self._stream = None
            outcomes, self._outcomes = self._outcomes, None
        if xa:
            # The free completes every message still pending, so their futures are done below.
            self._lib.freeQuelvarAccess(xa)
            _retired.extend((self._update_fp, self._listener_fp))
        if outcomes is not None:
            outcomes.close()

    def _handle(self) -> int:
        xa = self._xa
        if not xa:
            raise QuelvarError("user.illegalArgument", "The client has been closed")
        return xa

    def _call(self, name: str, *args: Any) -> Any:
        """The operation name(xa, *args, exception); raises QuelvarError for a reported error."""
        exc = _CException()
        result = self._ops[name](self._handle(), *args, ctypes.byref(exc))
        if exc.errorCode:
            self._release(result)
            raise QuelvarError(_record_text(exc.errorCode), _record_text(exc.message), exc.remote != 0)
        return result

    def _release(self, result: Any) -> None:
        if not result or not hasattr(result, "contents"):
            return
        if isinstance(result, _RQ):
            self._lib.freeQuelvarReturnQos(result)
        elif isinstance(result, _RQA):
            self._lib.freeQuelvarReturnQosArr(result)
        elif isinstance(result, _ARR):
            self._lib.freeMsgUnitArr(result)

    def _take_one(self, result: Any) -> Optional[str]:
        if not result:
            return None
        try:
            text = result.contents.returnQos
            return _decode(ctypes.string_at(text)) if text else None
        finally:
            self._lib.freeQuelvarReturnQos(result)

    def _take_list(self, result: Any) -> List[str]:
        if not result:
            return []
        try:
            arr = result.contents
            return [
                _decode(ctypes.string_at(arr.returnQosArr[i].returnQos)) if arr.returnQosArr[i].returnQos else ""
                for i in range(arr.len)
            ]
        finally:
            self._lib.freeQuelvarReturnQosArr(result)

    # ---- state ----

    @property
    def state(self) -> State:
        """The state the listener was last told of (UNDEF before the first connect)."""
        return self._state

    def on_state_change(self, listener: Optional[StateListener]) -> None:
        """Replaces the state listener (None removes it): listener(old, new, reason), where old and
        new are State values and reason a StateReason. Runs on library threads, one call at a
        time and in the order of the changes; an exception it raises is logged."""
        self._listener = listener

    def _changed(self, old: int, new: int, change: Any) -> None:
        # Runs on a library thread; nothing may escape into the C caller.
        try:
            c = change.contents if change else None
            e = c.exception if c is not None else None
            reason = StateReason(
                _record_text(e.errorCode) if e is not None else "",
                _record_text(e.message) if e is not None else "",
                e is not None and e.remote != 0,
                bool(c.loginAfterLoss) if c is not None else False,
            )
            self._state = State(new)
            listener = self._listener
            if listener is not None:
                listener(State(old), State(new), reason)
        except BaseException:
            _log.exception("the state listener failed")

    # ---- operations ----

    def connect(
        self,
        qos: Optional[Text] = None,
        *,
        user: Optional[str] = None,
        password: Optional[str] = None,
        client_properties: Optional[Mapping[str, Any]] = None,
    ) -> Optional[str]:
        """Logs in and remembers the QoS for every later login; returns the connect return QoS.

        "<qos/>" logs in with no credentials (the broker decides); user=, password= and
        client_properties= build the QoS as Client.connect does. When the broker cannot be
        reached this raises QuelvarError, and the client keeps trying in the background."""
        q = _Qos(_text(_connect_qos(load_library(), qos, user, password, client_properties)))
        return self._take_one(self._call("connect", ctypes.byref(q), self._update_fp))

    def disconnect(self, qos: Text = DEFAULT_QOS) -> bool:
        """Logs out and stops pinging; the remembered subscriptions are forgotten."""
        q = _Qos(_text(qos))
        return bool(self._call("disconnect", ctypes.byref(q)))

    def is_connected(self) -> bool:
        """Whether the client is logged in now."""
        return bool(self._xa) and self._state == State.LOGGEDINALIVE

    def ping(self, qos: Text = DEFAULT_QOS) -> Optional[str]:
        q = _Qos(_text(qos))
        return self._take_one(self._call("ping", ctypes.byref(q)))

    def statistics(self) -> Dict[str, Any]:
        """Counters summed over every connection this client made (with "reconnects"), the
        connection state and the round-trip percentiles, as a dict."""
        address = self._call("statistics")
        if not address:
            return {}
        try:
            return json.loads(_decode(ctypes.string_at(address)))
        finally:
            load_library().quelvarFree(address)

    _unit = staticmethod(_message_unit)

    def _units(self, messages: Iterable[MessageSpec], keep: List[Any]) -> "_MsgUnitArr":
        units = [self._unit(*(tuple(m) + (DEFAULT_QOS,))[:3], keep) for m in messages]
        array = (_MsgUnit * max(len(units), 1))(*units)
        keep.append(array)
        arr = _MsgUnitArr()
        arr.len = len(units)
        arr.msgUnitArr = ctypes.cast(array, ctypes.POINTER(_MsgUnit))
        return arr

    def publish(
        self,
        key: Optional[Text] = None,
        content: Content = None,
        qos: Text = DEFAULT_QOS,
        *,
        oid: Optional[str] = None,
        client_properties: Optional[Mapping[str, Any]] = None,
    ) -> Optional[str]:
        """Publishes one message; returns the return QoS (with an offline queue, while not logged
        in: "<qos><state id='OK' info='QUEUED'/></qos>"). oid= and client_properties= as for
        Client.publish."""
        lib = load_library()
        keep: List[Any] = []
        qos = _with_elements(qos, _properties_xml(lib, client_properties))
        unit = self._unit(_key_arg(lib, key, oid), content, qos, keep)
        return self._take_one(self._call("publish", ctypes.byref(unit)))

    def publish_many(self, messages: Iterable[MessageSpec]) -> List[str]:
        """Publishes (key, content[, qos]) tuples in one request; one return QoS each."""
        keep: List[Any] = []
        arr = self._units(messages, keep)
        return self._take_list(self._call("publishArr", ctypes.byref(arr)))

    def publish_oneway(self, messages: Iterable[MessageSpec]) -> None:
        """Sends (key, content[, qos]) tuples without waiting for an answer."""
        keep: List[Any] = []
        arr = self._units(messages, keep)
        self._call("publishOneway", ctypes.byref(arr))

    def publish_async(
        self, key: Text, content: Content, qos: Text = DEFAULT_QOS, oneway: bool = False
    ) -> "concurrent.futures.Future[Optional[str]]":
        """As Client.publish_async; fails at once while not logged in (the offline queue is not
        used), and a lost connection fails the futures of the messages still pending on it."""
        try:
            key_text = self._key_texts[key]
        except KeyError:
            key_text = _text(_key_xml(key)) or b""
            if len(self._key_texts) < 4096:
                self._key_texts[key] = key_text
        if content.__class__ is not bytes:
            content = _content_bytes(content)
        qos_b = _text(qos if qos is not None else DEFAULT_QOS)
        size = len(content)
        if size > 0x7FFFFFFF:
            raise QuelvarError("user.illegalArgument", "The message of publishAsync() is too large to send")
        stream = self._stream
        if stream is None or oneway:
            stream = self._start_stream(key_text, content, qos_b, oneway)
            if stream is None:
                future: "concurrent.futures.Future[Optional[str]]" = concurrent.futures.Future()
                future.set_result(None)  # oneway
                return future
        published = _outcomes.publish(stream, key_text, content, size, qos_b)
        if published is None:
            self._raise_refusal()
        return published

    def _start_stream(self, key: bytes, content: bytes, qos: bytes, oneway: bool) -> Optional[Tuple[Any, ...]]:
        """Sends a oneway message (None), or starts the outcome thread for the first acknowledged
        message of the client and returns the stream it goes through."""
        xa = ctypes.c_void_p(self._handle())
        if oneway:
            if not self._publish_lean(xa, key, content, len(content), qos, None, 0):
                self._raise_refusal()
            return None
        with self._close_lock:
            if not self._xa:
                raise QuelvarError("user.illegalArgument", "The client has been closed")
            if self._outcomes is None:
                o = self._outcomes = _outcomes.Outcomes(self._lib, QuelvarError)
                self._stream = (o.Future, o.tokens.__next__, o.waiting, self._publish_lean, xa, o.queue_arg)
            return self._stream

    def _raise_refusal(self) -> None:
        self._handle()  # closed meanwhile: say so
        _raise_refusal(self._lib)

    def flush(self, timeout_millis: int = 0) -> None:
        """Waits until every message of publish_async is written and its future is done."""
        started = time.monotonic()
        self._call("flush", int(timeout_millis))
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
        """Subscribes; callback(key, content, qos) receives the updates of this subscription (also
        after a lost login, with resubscribe=True). Returns the subscribe return QoS. The keyword
        arguments are those of Client.subscribe."""
        lib = load_library()
        k = _Key(_text(_key_xml(_key_arg(lib, key, oid))))
        q = _Qos(_text(_subscribe_qos(lib, qos, initial_update, update_oneway, client_properties)))
        self._routes.subscribing(callback)
        ret: Optional[str] = None
        try:
            ret = self._take_one(self._call("subscribe", ctypes.byref(k), ctypes.byref(q)))
        finally:
            self._routes.subscribed(callback, ret)
        return ret

    def _list_call(self, name: str, key: Text, qos: Text) -> List[str]:
        k = _Key(_text(_key_xml(key)))
        q = _Qos(_text(qos))
        return self._take_list(self._call(name, ctypes.byref(k), ctypes.byref(q)))

    def unsubscribe(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[str]:
        """Removes subscriptions (key: the topic, or a subscription id; or oid=); one return QoS each."""
        texts = self._list_call("unSubscribe", _key_arg(load_library(), key, oid), qos)
        self._routes.unsubscribed(texts)
        return texts

    def erase(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[str]:
        """Erases topics (key, or oid=); one return QoS per erased topic."""
        return self._list_call("erase", _key_arg(load_library(), key, oid), qos)

    def get(self, key: Optional[Text] = None, qos: Text = DEFAULT_QOS, *, oid: Optional[str] = None) -> List[Message]:
        """The current messages of the topics the key (or oid=) selects, as a list of Message."""
        k = _Key(_text(_key_xml(_key_arg(load_library(), key, oid))))
        q = _Qos(_text(qos))
        result = self._call("get", ctypes.byref(k), ctypes.byref(q))
        if not result:
            return []
        try:
            arr = result.contents
            out: List[Message] = []
            for i in range(arr.len):
                u = arr.msgUnitArr[i]
                out.append(
                    Message(
                        _decode(ctypes.string_at(u.key)) if u.key else "",
                        ctypes.string_at(u.content, u.contentLen) if u.content else b"",
                        _decode(ctypes.string_at(u.qos)) if u.qos else "",
                    )
                )
            return out
        finally:
            self._lib.freeMsgUnitArr(result)

    # ---- updates (library threads) ----

    def _update(self, arr: Any, exc: Any) -> bool:
        # Runs on a library thread; nothing may escape into the C caller.
        try:
            units = arr.contents
            for i in range(units.len):
                u = units.msgUnitArr[i]
                qos_text = _decode(ctypes.string_at(u.qos)) if u.qos else ""
                key_text = _decode(ctypes.string_at(u.key)) if u.key else ""
                data = ctypes.string_at(u.content, u.contentLen) if u.content and u.contentLen > 0 else b""
                returned, error = _handle_update(self._routes.route(qos_text, self._on_update), key_text, data, qos_text)
                if error is not None:
                    _fill_record(exc.contents, error[0], error[1])
                    return False
                if returned is not None:
                    # Released with the array by the library, so it comes from its allocator.
                    answer = self._lib.strcpyAlloc(_text(returned))
                    if not answer:
                        _fill_record(exc.contents, "resource.outOfMemory", "No memory for the return QoS")
                        return False
                    load_library().quelvarFree(u.responseQos)
                    u.responseQos = answer
            return True
        except BaseException as e:
            try:
                _fill_record(exc.contents, "user.update.error", "%s: %s" % (type(e).__name__, e))
            except BaseException:
                pass
            return False
