# SPDX-License-Identifier: Apache-2.0
"""Keys and QoS texts built from keyword arguments, every value escaped by the library's own
QuelvarQos.h functions (quelvarKeyOid, quelvarLoginQos, quelvarXmlEscape), so that Python sends
the texts C and C++ send. The library handle comes from quelvar.load_library()."""

import ctypes
from typing import Any, Mapping, Optional, Union

Text = Union[str, bytes]


def _built(lib: ctypes.CDLL, fn: Any, *values: Text) -> str:
    """A text built by the library's QuelvarQos.h functions, so it is the one C and C++ send."""
    address = fn(*[v if isinstance(v, bytes) else str(v).encode("utf-8") for v in values])
    if not address:
        raise MemoryError("libquelvar ran out of memory building a key or QoS")
    try:
        return ctypes.string_at(address).decode("utf-8", "surrogateescape")
    finally:
        lib.quelvarFree(address)


def _escaped(lib: ctypes.CDLL, value: Any) -> str:
    return _built(lib, lib.quelvarXmlEscape, str(value))


def _properties_xml(lib: ctypes.CDLL, client_properties: Optional[Mapping[str, Any]]) -> str:
    return "".join(
        "<clientProperty name='%s'>%s</clientProperty>" % (_escaped(lib, name), _escaped(lib, value))
        for name, value in (client_properties or {}).items()
    )


def _with_elements(qos: Text, elements: str) -> Text:
    """elements added inside the QoS text (before its "</qos>"; "<qos/>" opens up)."""
    if not elements:
        return qos
    text = qos.decode("utf-8") if isinstance(qos, bytes) else str(qos)
    if text.strip() == "<qos/>":
        return "<qos>" + elements + "</qos>"
    end = text.rfind("</qos>")
    if end < 0:
        raise ValueError("the QoS %r has no </qos> to add elements before" % text)
    return text[:end] + elements + text[end:]


def _flag(name: str, value: Optional[bool]) -> str:
    return "" if value is None else "<%s>%s</%s>" % (name, "true" if value else "false", name)


def _key_arg(lib: ctypes.CDLL, key: Optional[Text], oid: Optional[str]) -> Text:
    """The key text: key as given (a plain oid or XML), or oid= escaped into <key oid='...'/>."""
    if oid is not None:
        if key is not None:
            raise ValueError("give either a key or oid=")
        return _built(lib, lib.quelvarKeyOid, oid)
    if key is None:
        raise TypeError("a key or oid= is required")
    return key


def _connect_qos(
    lib: ctypes.CDLL,
    qos: Optional[Text],
    user: Optional[str],
    password: Optional[str],
    client_properties: Optional[Mapping[str, Any]],
) -> Text:
    """The connect QoS: qos as given, or the escaped login of user and password."""
    if user is not None or password is not None:
        if qos is not None:
            raise ValueError("give either a connect QoS text or user= and password=")
        qos = _built(lib, lib.quelvarLoginQos, user or "", password or "")
    if qos is None:
        qos = "<qos/>"  # no credentials: the broker decides
    return _with_elements(qos, _properties_xml(lib, client_properties))


def _subscribe_qos(
    lib: ctypes.CDLL,
    qos: Text,
    initial_update: Optional[bool],
    update_oneway: Optional[bool],
    client_properties: Optional[Mapping[str, Any]],
) -> Text:
    elements = _flag("initialUpdate", initial_update) + _flag("updateOneway", update_oneway)
    return _with_elements(qos, elements + _properties_xml(lib, client_properties))
