# SPDX-License-Identifier: Apache-2.0
"""Python client for a Quelvar message broker, on top of libquelvar's flat C functions.

Only the standard library is used (ctypes). The shared library is looked for, first found wins:

1. the environment variable QUELVAR_LIBRARY (full path of libquelvar.so);
2. the library installed by the last ``cmake --install`` of the build tree this package was
   installed from (recorded by that install step, read when the package was installed);
3. that build tree itself: QUELVAR_BUILD_DIR if set, else the tree recorded at installation;
4. the system's loader path (LD_LIBRARY_PATH, ld.so.cache): libquelvar.so.1, then libquelvar.so.

library_path() tells which file was loaded.

    import quelvar
    with quelvar.Client(host="127.0.0.1:7607") as client:
        client.connect(user="ops", password="secret")
        client.subscribe(oid="news", callback=lambda key, content, qos: print(content))
        client.publish(oid="news", content=b"hello")

host takes every address form of the library: "host:port", "[v6]:port", a bare host or "::1"
(with port=, else 7607), "quelvar://host[:port]" and "quelvars://host[:port]" (TLS);
servers=["a:7607", "b:7607"] tries several brokers in turn.

Threads: update callbacks run on the library's threads, by default on update threads that the
client reuses, so several callbacks may run at once. The settings
"dispatch/callback/plugin/socket/maxUpdateThreads" (a cap on those threads, 64 by default),
"dispatch/callback/plugin/socket/maxQueuedUpdates" (a cap on the updates waiting for one, 10000)
and "dispatch/callback/plugin/socket/orderedByKey" (True: the updates of one key in arrival
order) apply as in the C library. A callback returns None (the broker gets "<qos/>") or a return
QoS text; an exception it raises is sent to the broker as the update's error answer. With
delivery on the callback thread (setting "dispatch/callback/plugin/socket/multiThreaded" false) a
callback must not call the same client.

Update callbacks return None or a str; anything else (bytes, a tuple, a number) is refused: the
broker gets the error answer "user.update.error" naming the type, and the "quelvar" logger
reports it.

Output: the package prints nothing by itself. The library's log lines (those at or above the
"logLevel" setting, default WARN) become records of the logger logging.getLogger("quelvar"):
ERROR as ERROR, WARN as WARNING, INFO as INFO, TRACE and DUMP as DEBUG, with the library's level
name in the record's ``quelvar_level`` and the source in ``quelvar_location``. Without a handler
of its own, Python's last-resort handler shows WARNING and above on standard error. The flat
binding's two lines per update on standard output are turned off (the setting
"dispatch/callback/unmanaged/printUpdates" false; settings={"dispatch/callback/unmanaged/printUpdates":
True} brings them back).

Every text and array the library hands out is copied into Python objects and released with
quelvarFree (QoS arrays with freeQosArr) before a method returns.
"""

import logging

from . import _hostlog  # noqa: F401
from . import _outcomes  # noqa: F401
from ._qos import _built, _connect_qos, _key_arg, _properties_xml, _subscribe_qos, _with_elements  # noqa: F401

__all__ = [
    "Client",
    "FailsafeClient",
    "State",
    "StateListener",
    "StateReason",
    "Message",
    "QuelvarError",
    "UpdateCallback",
    "library_path",
    "load_library",
    "usage",
    "version",
]

_log = logging.getLogger("quelvar")

try:  # the version this package was installed as (the project version of its CMakeLists.txt)
    from importlib.metadata import PackageNotFoundError, version as _dist_version

    __version__: str = _dist_version("quelvar")
except (ImportError, PackageNotFoundError):  # a bare checkout on the path
    __version__ = "0+unknown"

# The parts live in private modules; their names are reachable from the package, where the other
# modules of the package import them from. The loaded library itself is asked for through
# load_library() and library_path(), never read from here.
from ._records import (  # noqa: F401
    CONNECT_QOS,
    Content,
    DEFAULT_QOS,
    Message,
    MessageSpec,
    QuelvarError,
    Text,
    UPDATE_ERROR_CODE,
    UPDATE_NO_HANDLER_CODE,
    UpdateCallback,
    _BadUpdateReturn,
    _DONE_FP,
    _Exception,
    _MsgUnit,
    _MsgUnitArr,
    _QosArr,
    _SUBSCRIBE_ID,
    _SUBSCRIPTION_ID,
    _StringArr,
    _UPDATE_FP,
    _content_bytes,
    _decode,
    _key_xml,
    _message_unit,
    _raise_if_error,
    _take_text,
    _text,
)
from ._library import (  # noqa: F401
    _EXC,
    _P,
    _PROTOTYPES,
    _SONAME,
    _U32P,
    _candidates,
    _lib_lock,
    _loaded_file,
    _read_install_record,
    _recorded,
    library_path,
    load_library,
    usage,
    version,
)
from ._client import (  # noqa: F401
    Client,
    _KeepAlive,
    _Routes,
    _close_all,
    _handle_update,
    _live_clients,
    _multi_threaded,
    _retired_trampolines,
    _settings_args,
)


# The fail-safe client builds on the helpers above.
from .failsafe import FailsafeClient, State, StateListener, StateReason  # noqa: E402
