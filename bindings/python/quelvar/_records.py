# SPDX-License-Identifier: Apache-2.0
"""The records of the package: error and message types, the C records and callback types of the
flat binding, and the conversions between Python values and C texts and message units."""

import ctypes
import re
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union
from xml.sax.saxutils import quoteattr

Text = Union[str, bytes]
Content = Union[bytes, bytearray, memoryview, str, None]
# callback(key, content, qos) -> None or the return QoS text for the broker
UpdateCallback = Callable[[str, bytes, str], Optional[str]]
MessageSpec = Union[Tuple[Text, Content], Tuple[Text, Content, Optional[Text]], Sequence[Any]]

DEFAULT_QOS = "<qos/>"
CONNECT_QOS = "<qos/>"
# Error code sent to the broker when a Python update callback raises an ordinary exception.
UPDATE_ERROR_CODE = "user.update.error"
# Error code sent when an update arrives for which this client has no callback.
UPDATE_NO_HANDLER_CODE = "user.update.noHandler"


class QuelvarError(Exception):
    """An error reported by the library or the broker: a dotted code and a message."""

    code: str
    message: str
    remote: bool

    def __init__(self, code: str, message: str = "", remote: bool = False) -> None:
        super().__init__("%s: %s" % (code, message) if message else code)
        self.code = code
        self.message = message
        self.remote = bool(remote)


class Message:
    """One message: key and QoS as XML texts, content as bytes."""

    __slots__ = ("key", "content", "qos")

    def __init__(self, key: str, content: bytes, qos: str) -> None:
        self.key = key
        self.content = content
        self.qos = qos

    def __repr__(self) -> str:
        return "Message(key=%r, content=%r, qos=%r)" % (self.key, self.content, self.qos)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Message) and (self.key, self.content, self.qos) == (
            other.key,
            other.content,
            other.qos,
        )


class _BadUpdateReturn(TypeError):
    """An update callback returned something that is neither a str nor None."""


# ---- C records ---------------------------------------------------------------------------------


class _Exception(ctypes.Structure):
    # Texts as addresses: the library hands out heap texts that must be freed, and the update
    # callback puts in addresses of buffers that this module keeps alive.
    _fields_ = [("remote", ctypes.c_uint32), ("errorCode", ctypes.c_void_p), ("message", ctypes.c_void_p)]


class _StringArr(ctypes.Structure):
    _fields_ = [("str", ctypes.c_void_p)]


class _MsgUnit(ctypes.Structure):
    _fields_ = [
        ("key", ctypes.c_void_p),
        ("contentLen", ctypes.c_size_t),
        ("content", ctypes.c_void_p),
        ("qos", ctypes.c_void_p),
        ("responseQos", ctypes.c_void_p),
    ]


class _MsgUnitIn(ctypes.Structure):
    """_MsgUnit's layout for messages handed to the library: with the texts as c_char_p fields an
    array of them is made from bytes objects in one constructor call, and it keeps them alive
    itself (a bytes object always ends in a zero byte, after its content)."""

    _fields_ = [
        ("key", ctypes.c_char_p),
        ("contentLen", ctypes.c_size_t),
        ("content", ctypes.c_char_p),
        ("qos", ctypes.c_char_p),
        ("responseQos", ctypes.c_void_p),
    ]


class _MsgUnitArr(ctypes.Structure):
    _fields_ = [
        ("isOneway", ctypes.c_bool),
        ("secretSessionId", ctypes.c_char * 256),
        ("len", ctypes.c_size_t),
        ("msgUnitArr", ctypes.POINTER(_MsgUnit)),
    ]


class _QosArr(ctypes.Structure):
    _fields_ = [("len", ctypes.c_size_t), ("qosArr", ctypes.POINTER(ctypes.c_void_p))]


_UPDATE_FP = ctypes.CFUNCTYPE(
    ctypes.c_void_p,  # the return QoS, an address this module keeps alive
    ctypes.c_char_p,  # callback session id
    ctypes.c_char_p,  # key
    ctypes.c_void_p,  # content (zero-terminated copy, contentSize bytes)
    ctypes.c_int32,  # contentSize
    ctypes.c_char_p,  # qos
    ctypes.POINTER(_Exception),
)

_DONE_FP = ctypes.CFUNCTYPE(
    None,
    ctypes.c_void_p,  # the number of the waiting future
    ctypes.c_char_p,  # the return QoS, None on failure
    ctypes.c_char_p,  # the error code, None on success
    ctypes.c_char_p,  # the error text, None on success
)

def _text(value: Optional[Any]) -> Optional[bytes]:
    """bytes for a C text argument (None stays None)."""
    if value is None or isinstance(value, bytes):
        return value
    return str(value).encode("utf-8")


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _take_text(lib: ctypes.CDLL, address: Optional[int]) -> Optional[str]:
    """Copies a library text into a str and frees it; None for NULL."""
    if not address:
        return None
    try:
        return _decode(ctypes.string_at(address))
    finally:
        lib.quelvarFree(address)


def _raise_if_error(lib: ctypes.CDLL, exc: "_Exception") -> None:
    """Frees the record's texts; raises QuelvarError for a non-empty error code."""
    code_address, message_address = exc.errorCode, exc.message
    exc.errorCode = exc.message = None
    code = _take_text(lib, code_address)
    message = _take_text(lib, message_address)
    if code is None:
        raise QuelvarError("resource.outOfMemory", "The library ran out of memory while reporting")
    if code:
        raise QuelvarError(code, message or "", exc.remote != 0)


def _raise_refusal(lib: ctypes.CDLL) -> None:
    """Raises why the calling thread's last lean publish was refused (quelvarUnmanagedTakeRefusal)."""
    exc = _Exception()
    lib.quelvarUnmanagedTakeRefusal(ctypes.byref(exc))
    _raise_if_error(lib, exc)
    raise QuelvarError("user.internal", "publish_async was refused without a reason")


def _key_xml(key: Text) -> str:
    """A key given as a plain oid becomes <key oid='...'/>; XML keys pass unchanged."""
    key = key.decode("utf-8") if isinstance(key, bytes) else str(key)
    if key.lstrip().startswith("<"):
        return key
    return "<key oid=%s/>" % quoteattr(key)


def _content_bytes(content: Content) -> bytes:
    if content is None:
        return b""
    if isinstance(content, str):
        return content.encode("utf-8")
    return bytes(content)


_SUBSCRIBE_ID = re.compile(r"<subscribe\s+id=(['\"])(.*?)\1")
_SUBSCRIPTION_ID = re.compile(r"<subscriptionId>\s*(.*?)\s*</subscriptionId>", re.S)


def _unit_array(messages: Iterable["MessageSpec"], key_text: Callable[[Text], bytes]) -> Tuple[Any, int]:
    """The C message units of (key, content[, qos]) tuples, built once for the whole call: the array
    (which keeps every text alive; pass it as a pointer to _MsgUnit) and the number of messages."""
    rows = []
    for message in messages:
        message = tuple(message)
        content = message[1]
        if content.__class__ is not bytes:
            content = _content_bytes(content)
        qos = message[2] if len(message) > 2 and message[2] is not None else DEFAULT_QOS
        rows.append((key_text(message[0]), len(content), content, _text(qos), None))
    return (_MsgUnitIn * max(len(rows), 1))(*rows), len(rows)


def _message_unit(key: Text, content: Content, qos: Optional[Text], keep: List[Any]) -> "_MsgUnit":
    """A C message unit pointing into buffers appended to keep, which must outlive the call."""
    key_b = _text(_key_xml(key))
    content_b = _content_bytes(content)
    qos_b = _text(qos if qos is not None else DEFAULT_QOS)
    content_buf = ctypes.create_string_buffer(content_b, len(content_b) + 1)
    keep += [key_b, content_buf, qos_b]
    unit = _MsgUnit()
    unit.key = ctypes.cast(ctypes.c_char_p(key_b), ctypes.c_void_p)
    unit.contentLen = len(content_b)
    unit.content = ctypes.addressof(content_buf)
    unit.qos = ctypes.cast(ctypes.c_char_p(qos_b), ctypes.c_void_p)
    return unit

