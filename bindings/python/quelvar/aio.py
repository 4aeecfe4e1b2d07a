# SPDX-License-Identifier: Apache-2.0
"""An asyncio client of the Quelvar broker, on libquelvar's event client (QuelvarEventClient.h).

It starts no thread: the client's descriptor is watched with loop.add_reader/add_writer, its
deadlines with loop.call_later, and every request returns an awaitable (an asyncio.Future, or a
coroutine for subscribe and unsubscribe) that completes with its answer. Call them from a coroutine
running on the loop.

    import asyncio
    import quelvar.aio

    async def main():
        async with quelvar.aio.Client(host="127.0.0.1", port=7607) as client:
            await client.connect()
            await client.subscribe("news", lambda key, content, qos: print(content))
            await client.publish("news", b"hello")

    asyncio.run(main())

Errors raise quelvar.QuelvarError; a request that met the response time-out
("plugin/socket/responseTimeout") raises QuelvarTimeoutError, which is also an
asyncio.TimeoutError. Cancelling an awaiting task (asyncio.wait_for, task.cancel()) leaves the
request to finish on its own: its answer is dropped when it comes.

Update callbacks run on the loop, called as callback(key, content, qos). A plain function returns
None (the broker gets "<qos/>") or a return QoS text, and an exception it raises goes to the
broker as the update's error answer; a coroutine function is scheduled as a task and the update is
acknowledged at once. Use one client from one event loop.
"""

import asyncio
import ctypes
import inspect
import itertools
import logging
import re
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from . import (
    CONNECT_QOS,
    DEFAULT_QOS,
    UPDATE_ERROR_CODE,
    UPDATE_NO_HANDLER_CODE,
    Content,
    Message,
    QuelvarError,
    Text,
    _content_bytes,
    _decode,
    _key_xml,
    _MsgUnitArr,
    _SUBSCRIBE_ID,
    _SUBSCRIPTION_ID,
    _text,
    load_library,
)
from ._records import _MsgUnitIn

__all__ = ["Client", "QuelvarTimeoutError"]

_log = logging.getLogger("quelvar")

_READ = 1
_WRITE = 2
STATE_DISCONNECTED = 0
STATE_CONNECTING = 1
STATE_CONNECTED = 2

_OID = re.compile(r"oid=(['\"])(.*?)\1")


class QuelvarTimeoutError(QuelvarError, asyncio.TimeoutError):
    """No answer within the response time-out ("communication.responseTimeout")."""


class _Exc(ctypes.Structure):
    # QuelvarException as it is: the library fills the fixed fields.
    _fields_ = [("remote", ctypes.c_int), ("errorCode", ctypes.c_char * 56), ("message", ctypes.c_char * 1024)]


_EXCP = ctypes.POINTER(_Exc)


# MsgUnit with texts as bytes pointers, so a publish needs no casts; contentLen bounds the
# content, which may hold zero bytes.
_Unit = _MsgUnitIn

_P = ctypes.c_void_p
_DONE_FP = ctypes.CFUNCTYPE(None, _P, ctypes.c_char_p, _EXCP)
_GET_FP = ctypes.CFUNCTYPE(None, _P, ctypes.POINTER(_MsgUnitArr), _EXCP)
_UPDATE_FP = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.POINTER(_MsgUnitArr), _P, _EXCP)
_STATE_FP = ctypes.CFUNCTYPE(None, _P, ctypes.c_int, _EXCP)
_WATCH_FP = ctypes.CFUNCTYPE(None, _P, ctypes.c_int, ctypes.c_int, ctypes.c_long)
_DETACH_FP = ctypes.CFUNCTYPE(None, _P)

_PROTOTYPES = {
    "quelvarEventClientCreate": (_P, [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p), _EXCP]),
    "quelvarEventClientFree": (None, [_P]),
    "quelvarEventClientProcess": (None, [_P, ctypes.c_int]),
    "quelvarEventClientConnect": (ctypes.c_bool, [_P, ctypes.c_char_p, _UPDATE_FP, _P, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientPublish": (ctypes.c_bool, [_P, ctypes.POINTER(_Unit), _DONE_FP, _P, _EXCP]),
    "quelvarEventClientSubscribe": (ctypes.c_bool, [_P, ctypes.c_char_p, ctypes.c_char_p, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientUnsubscribe": (ctypes.c_bool, [_P, ctypes.c_char_p, ctypes.c_char_p, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientErase": (ctypes.c_bool, [_P, ctypes.c_char_p, ctypes.c_char_p, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientGet": (ctypes.c_bool, [_P, ctypes.c_char_p, ctypes.c_char_p, _GET_FP, _P, _EXCP]),
    "quelvarEventClientPing": (ctypes.c_bool, [_P, ctypes.c_char_p, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientDisconnect": (ctypes.c_bool, [_P, ctypes.c_char_p, _DONE_FP, _P, _EXCP]),
    "quelvarEventClientOnState": (None, [_P, _STATE_FP, _P]),
    "quelvarEventClientWatch": (ctypes.c_bool, [_P, _WATCH_FP, _DETACH_FP, _P, _EXCP]),
    "strcpyAlloc": (_P, [ctypes.c_char_p]),
    "freeMsgUnitArr": (None, [ctypes.POINTER(_MsgUnitArr)]),
}

_lib: Optional[ctypes.CDLL] = None


def _event_lib() -> ctypes.CDLL:
    global _lib
    if _lib is None:
        lib = load_library()
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = lib
    return _lib


def _error_of(exc: Any) -> QuelvarError:
    code = _decode(exc.errorCode)
    message = _decode(exc.message)
    kind = QuelvarTimeoutError if code == "communication.responseTimeout" else QuelvarError
    return kind(code, message, exc.remote != 0)


def _settings_args(host: Optional[str], port: Optional[int], settings: Optional[Mapping[str, Any]]) -> List[str]:
    args = ["python-quelvar-aio"]
    if host is not None:
        args += ["-dispatch/connection/plugin/socket/hostname", str(host)]
    if port is not None:
        args += ["-dispatch/connection/plugin/socket/port", str(int(port))]
    for key, value in (settings or {}).items():
        if isinstance(value, bool):
            value = "true" if value else "false"
        args += ["-" + str(key).lstrip("-"), str(value)]
    return args


class Client:
    """One broker connection driven by the running asyncio loop.

    host, port: the broker's address; settings: further settings as a mapping of keys (without the
    leading dash) to values, as for quelvar.Client. on_update: called as on_update(key, content,
    qos) for updates that belong to no subscription made with a callback of its own. on_state:
    called as on_state(state, error) when the connection state changes (0 disconnected,
    1 connecting, 2 connected; error is a QuelvarError or None); reconnecting is up to the caller.
    """

    def __init__(
        self,
        host: Optional[str] = None,
        port: Optional[int] = None,
        settings: Optional[Mapping[str, Any]] = None,
        on_update: Optional[Callable[[str, bytes, str], Any]] = None,
        on_state: Optional[Callable[[int, Optional[QuelvarError]], None]] = None,
    ) -> None:
        self._lib = _event_lib()
        args = _settings_args(host, port, settings)
        # The library borrows the vector for the client's whole life.
        self._argv = (ctypes.c_char_p * len(args))(*[a.encode("utf-8") for a in args])
        exc = _Exc()
        self._c: Optional[int] = self._lib.quelvarEventClientCreate(len(args), self._argv, ctypes.byref(exc))
        if not self._c:
            raise _error_of(exc)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._on_update = on_update
        self._on_state = on_state
        self._numbers = itertools.count(1)
        self._waiting: Dict[int, "asyncio.Future[Any]"] = {}
        self._routes: Dict[str, Callable[..., Any]] = {}  # subscription id -> callback
        self._subscribing: List[Tuple[str, Callable[..., Any]]] = []  # (oid, callback) before the answer
        self._tasks: set = set()
        self._keys: Dict[Any, bytes] = {}  # key as given -> its XML, encoded
        self._fd = -1
        self._interest = 0
        self._timer: Optional[asyncio.TimerHandle] = None
        # The C side keeps these function pointers: they live as long as the client.
        self._done_fp = _DONE_FP(self._done)
        self._get_fp = _GET_FP(self._got)
        self._update_fp = _UPDATE_FP(self._update)
        self._state_fp = _STATE_FP(self._state)
        self._watch_fp = _WATCH_FP(self._watch)
        self._detach_fp = _DETACH_FP(self._detach)
        self._lib.quelvarEventClientOnState(self._c, self._state_fp, None)
        if not self._lib.quelvarEventClientWatch(self._c, self._watch_fp, self._detach_fp, None, ctypes.byref(exc)):
            self.close()
            raise _error_of(exc)

    # ---- lifecycle ----

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self.close()
        return False

    def close(self) -> None:
        """Fails every request still waiting with "communication.noConnection" and frees the client."""
        c, self._c = self._c, None
        if c:
            self._lib.quelvarEventClientFree(c)
        for task in list(self._tasks):
            task.cancel()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # an interpreter or loop on its way down
            pass

    # ---- the loop's side ----

    def _watch(self, _ud: Any, fd: int, interest: int, timeout: int) -> None:
        try:
            loop = self._loop
            if loop is None:
                return  # nothing to watch before the first request
            if fd != self._fd:
                self._unwatch(loop)
                self._fd = fd
            if fd >= 0:
                want_read, want_write = bool(interest & _READ), bool(interest & _WRITE)
                if want_read != bool(self._interest & _READ):
                    if want_read:
                        loop.add_reader(fd, self._ready, _READ)
                    else:
                        loop.remove_reader(fd)
                if want_write != bool(self._interest & _WRITE):
                    if want_write:
                        loop.add_writer(fd, self._ready, _WRITE)
                    else:
                        loop.remove_writer(fd)
                self._interest = interest
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            if timeout >= 0:
                self._timer = loop.call_later(timeout / 1000.0, self._ready, 0)
        except Exception:  # nothing may reach the library
            _log.exception("quelvar.aio: watching the client's descriptor failed")

    def _unwatch(self, loop: asyncio.AbstractEventLoop) -> None:
        if self._fd >= 0:
            if self._interest & _READ:
                loop.remove_reader(self._fd)
            if self._interest & _WRITE:
                loop.remove_writer(self._fd)
        self._fd = -1
        self._interest = 0

    def _detach(self, _ud: Any) -> None:
        try:
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            if self._loop is not None and not self._loop.is_closed():
                self._unwatch(self._loop)
        except Exception:
            _log.exception("quelvar.aio: detaching from the loop failed")

    def _ready(self, events: int) -> None:
        if self._c:
            self._lib.quelvarEventClientProcess(self._c, events)

    # ---- completions (inside Process, on the loop) ----

    def _finish(self, number: int, result: Any, exc: Any) -> None:
        future = self._waiting.pop(number or 0, None)
        if future is None or future.done():  # cancelled by its awaiting task
            return
        if exc:
            future.set_exception(_error_of(exc.contents))
        else:
            future.set_result(result)

    def _done(self, number: int, result: Optional[bytes], exc: Any) -> None:
        try:
            self._finish(number, _decode(result) if result is not None else None, exc)
        except Exception:
            _log.exception("quelvar.aio: completing a request failed")

    def _got(self, number: int, units: Any, exc: Any) -> None:
        try:
            messages = []
            if units:
                arr = units.contents
                for i in range(arr.len):
                    u = arr.msgUnitArr[i]
                    messages.append(
                        Message(
                            _decode(ctypes.string_at(u.key)) if u.key else "",
                            ctypes.string_at(u.content, u.contentLen) if u.content else b"",
                            _decode(ctypes.string_at(u.qos)) if u.qos else "",
                        )
                    )
                self._lib.freeMsgUnitArr(units)
            self._finish(number, messages, exc)
        except Exception:
            _log.exception("quelvar.aio: completing a get failed")

    def _state(self, _ud: Any, state: int, exc: Any) -> None:
        if self._on_state is None:
            return
        try:
            self._on_state(state, _error_of(exc.contents) if exc else None)
        except Exception:
            _log.exception("quelvar.aio: the state listener raised")

    def _route(self, qos: str, key: str) -> Optional[Callable[..., Any]]:
        match = _SUBSCRIPTION_ID.search(qos)
        if match and match.group(1) in self._routes:
            return self._routes[match.group(1)]
        oid = _OID.search(key)
        for wanted, callback in self._subscribing:  # the update came before the subscribe answer
            if oid and oid.group(2) == wanted:
                return callback
        return self._on_update

    def _update(self, units: Any, _ud: Any, exc: Any) -> bool:
        arr = units.contents
        for i in range(arr.len):
            u = arr.msgUnitArr[i]
            key = _decode(ctypes.string_at(u.key)) if u.key else ""
            content = ctypes.string_at(u.content, u.contentLen) if u.content else b""
            qos = _decode(ctypes.string_at(u.qos)) if u.qos else ""
            callback = self._route(qos, key)
            try:
                if callback is None:
                    raise QuelvarError(UPDATE_NO_HANDLER_CODE, "No callback for this update")
                if inspect.iscoroutinefunction(callback):
                    task = asyncio.get_running_loop().create_task(callback(key, content, qos))
                    self._tasks.add(task)
                    task.add_done_callback(self._task_done)
                    continue
                answer = callback(key, content, qos)
                if answer is not None:
                    if not isinstance(answer, str):
                        raise TypeError("an update callback returns None or a str, not %s" % type(answer).__name__)
                    u.responseQos = self._lib.strcpyAlloc(answer.encode("utf-8"))
            except Exception as e:  # the broker gets it as the update's error answer
                code = e.code if isinstance(e, QuelvarError) else UPDATE_ERROR_CODE
                if not isinstance(e, QuelvarError):
                    _log.error("quelvar.aio: update callback raised %r", e)
                exc.contents.errorCode = code.encode("utf-8")[:55]
                exc.contents.message = str(e).encode("utf-8", "replace")[:1023]
                return False
        return True

    def _task_done(self, task: "asyncio.Task[Any]") -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            _log.error("quelvar.aio: update coroutine raised %r", task.exception())

    # ---- requests ----

    def _request(self, submit: Callable[[int, Any], bool]) -> "asyncio.Future[Any]":
        # A future rather than a coroutine: gathering many of them then costs no task each.
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if not self._c:
            future.set_exception(QuelvarError("communication.noConnection", "The client is closed"))
            return future
        if self._loop is None:
            self._loop = loop
        elif self._loop is not loop:
            future.set_exception(
                QuelvarError("user.illegalArgument", "A quelvar.aio.Client belongs to the loop it was first used on")
            )
            return future
        number = next(self._numbers)
        self._waiting[number] = future
        exc = _Exc()
        if not submit(number, ctypes.byref(exc)):
            self._waiting.pop(number, None)
            future.set_exception(_error_of(exc))
        return future

    def connect(self, qos: Text = CONNECT_QOS) -> "asyncio.Future[Optional[str]]":
        """Connects (TCP, TLS when configured) and logs in; returns the connect return QoS."""
        q = _text(qos)
        return self._request(
            lambda n, e: self._lib.quelvarEventClientConnect(self._c, q, self._update_fp, None, self._done_fp, n, e)
        )

    def disconnect(self, qos: Text = DEFAULT_QOS) -> "asyncio.Future[Optional[str]]":
        q = _text(qos)
        return self._request(lambda n, e: self._lib.quelvarEventClientDisconnect(self._c, q, self._done_fp, n, e))

    def ping(self, qos: Text = DEFAULT_QOS) -> "asyncio.Future[Optional[str]]":
        q = _text(qos)
        return self._request(lambda n, e: self._lib.quelvarEventClientPing(self._c, q, self._done_fp, n, e))

    def publish(self, key: Text, content: Content, qos: Text = DEFAULT_QOS) -> "asyncio.Future[Optional[str]]":
        """Publishes one message; the future's result is the publish return QoS."""
        k = self._keys.get(key)
        if k is None:
            if len(self._keys) >= 1024:  # keys are usually few; a stream of new ones is not kept
                self._keys.clear()
            k = self._keys[key] = _text(_key_xml(key))
        body = content if type(content) is bytes else _content_bytes(content)
        # The library encodes the unit inside the call; the bytes need to live only that long.
        unit = _Unit(k, len(body), body, qos if type(qos) is bytes else _text(qos), None)
        publish, c, done = self._lib.quelvarEventClientPublish, self._c, self._done_fp
        return self._request(lambda n, e: publish(c, unit, done, n, e))

    async def subscribe(
        self, key: Text, callback: Optional[Callable[..., Any]] = None, qos: Text = DEFAULT_QOS
    ) -> Optional[str]:
        """Subscribes; callback(key, content, qos) (a function or a coroutine function) gets its updates."""
        xml = _key_xml(key)
        k, q = _text(xml), _text(qos)
        entry = None
        if callback is not None:
            oid = _OID.search(xml)
            entry = (oid.group(2) if oid else xml, callback)
            self._subscribing.append(entry)
        try:
            ret = await self._request(
                lambda n, e: self._lib.quelvarEventClientSubscribe(self._c, k, q, self._done_fp, n, e)
            )
            match = _SUBSCRIBE_ID.search(ret or "")
            if callback is not None and match:
                self._routes[match.group(2)] = callback
            return ret
        finally:
            if entry is not None:
                self._subscribing.remove(entry)

    async def unsubscribe(self, key: Text, qos: Text = DEFAULT_QOS) -> Optional[str]:
        k, q = _text(_key_xml(key)), _text(qos)
        ret = await self._request(lambda n, e: self._lib.quelvarEventClientUnsubscribe(self._c, k, q, self._done_fp, n, e))
        for match in _SUBSCRIBE_ID.finditer(ret or ""):
            self._routes.pop(match.group(2), None)
        return ret

    def erase(self, key: Text, qos: Text = DEFAULT_QOS) -> "asyncio.Future[Optional[str]]":
        k, q = _text(_key_xml(key)), _text(qos)
        return self._request(lambda n, e: self._lib.quelvarEventClientErase(self._c, k, q, self._done_fp, n, e))

    def get(self, key: Text, qos: Text = DEFAULT_QOS) -> "asyncio.Future[List[Message]]":
        """The current messages of the topics the key selects."""
        k, q = _text(_key_xml(key)), _text(qos)
        return self._request(lambda n, e: self._lib.quelvarEventClientGet(self._c, k, q, self._get_fp, n, e))
