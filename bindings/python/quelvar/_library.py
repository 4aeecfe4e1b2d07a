# SPDX-License-Identifier: Apache-2.0
"""Finding and loading libquelvar, and the prototypes of the functions the package calls."""

import ctypes
import ctypes.util
import os
import threading
from typing import List, Optional, Tuple

from . import _hostlog, _outcomes
from ._records import _DONE_FP, _UPDATE_FP, _Exception, _MsgUnit, _MsgUnitArr, _QosArr, _StringArr, _decode, _take_text

_P = ctypes.c_void_p
_EXC = ctypes.POINTER(_Exception)
_U32P = ctypes.POINTER(ctypes.c_uint32)
_PROTOTYPES = {
    "getQuelvarAccessUnparsedUnmanaged": (_P, [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]),
    "freeQuelvarAccessUnparsedUnmanaged": (None, [_P]),
    "quelvarUnmanagedInitialize": (ctypes.c_bool, [_P, _UPDATE_FP, _EXC]),
    "quelvarUnmanagedConnect": (_P, [_P, ctypes.c_char_p, _UPDATE_FP, _EXC]),
    "quelvarUnmanagedDisconnect": (ctypes.c_bool, [_P, ctypes.c_char_p, _EXC]),
    "quelvarUnmanagedPublish": (_P, [_P, ctypes.POINTER(_MsgUnit), _EXC]),
    "quelvarUnmanagedPublishArr": (ctypes.POINTER(_QosArr), [_P, ctypes.POINTER(_MsgUnitArr), _EXC]),
    "quelvarUnmanagedPublishOneway": (None, [_P, ctypes.POINTER(_MsgUnit), ctypes.c_int, _EXC]),
    "quelvarUnmanagedPublishAsync": (ctypes.c_bool, [_P, ctypes.POINTER(_MsgUnit), _DONE_FP, _P, _EXC]),
    "quelvarUnmanagedFlush": (ctypes.c_bool, [_P, ctypes.c_int64, _EXC]),
    "quelvarUnmanagedSubscribe": (_P, [_P, ctypes.c_char_p, ctypes.c_char_p, _EXC]),
    "quelvarUnmanagedUnSubscribe": (
        None,
        [_P, ctypes.c_char_p, ctypes.c_char_p, _EXC, _U32P, ctypes.POINTER(ctypes.POINTER(_StringArr))],
    ),
    "quelvarUnmanagedErase": (
        None,
        [_P, ctypes.c_char_p, ctypes.c_char_p, _EXC, _U32P, ctypes.POINTER(ctypes.POINTER(_StringArr))],
    ),
    "quelvarUnmanagedGet": (
        None,
        [_P, ctypes.c_char_p, ctypes.c_char_p, _EXC, _U32P, ctypes.POINTER(ctypes.POINTER(_MsgUnit))],
    ),
    "quelvarUnmanagedPing": (_P, [_P, ctypes.c_char_p, _EXC]),
    "quelvarUnmanagedStatistics": (_P, [_P, _EXC]),
    "quelvarUnmanagedIsConnected": (ctypes.c_bool, [_P]),
    "quelvarUnmanagedSetLogging": (ctypes.c_bool, [_P, _hostlog.LOG_FP, _P, _EXC]),
    "quelvarUnmanagedUsage": (_P, []),
    "quelvarFree": (None, [_P]),
    "quelvarXmlEscape": (_P, [ctypes.c_char_p]),
    "quelvarKeyOid": (_P, [ctypes.c_char_p]),
    "quelvarLoginQos": (_P, [ctypes.c_char_p, ctypes.c_char_p]),
    "freeQosArr": (None, [ctypes.POINTER(_QosArr)]),
    "getQuelvarVersion": (ctypes.c_char_p, []),
    "quelvarUnmanagedPublishQueued": (
        ctypes.c_bool,
        [_P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_char_p, _P, ctypes.c_uint64, _EXC],
    ),
    "quelvarUnmanagedTakeRefusal": (ctypes.c_bool, [_EXC]),
}
_PROTOTYPES.update(_outcomes.PROTOTYPES)


_lib: Optional[ctypes.CDLL] = None
_lib_file: Optional[str] = None
_lib_lock = threading.Lock()  # guards _lib and _lib_file

# The major version of the library's ABI: the file name the loader knows it by.
_SONAME = "libquelvar.so.1"


def _recorded() -> Tuple[Optional[str], Optional[str]]:
    """(build tree, installed library) recorded when this package was installed, else (None, None)."""
    try:
        from . import _location  # written by setup.py at installation; absent in a bare checkout
    except ImportError:
        return None, None
    build_dir = getattr(_location, "BUILD_DIR", None)
    # The tree's record, when it is still there, names the latest install; else the copy taken
    # when this package was installed.
    installed = (_read_install_record(build_dir) if build_dir else None) or getattr(_location, "INSTALLED_LIBRARY", None)
    return build_dir, installed


def _read_install_record(build_dir: str) -> Optional[str]:
    """The library path that the build tree's last cmake --install wrote down, if any."""
    try:
        with open(os.path.join(build_dir, "quelvar-installed-library.txt"), encoding="utf-8") as f:
            return f.read().strip() or None
    except OSError:
        return None


def _candidates() -> List[Tuple[str, str]]:
    """(where the candidate comes from, path or loader name), in lookup order."""
    found: List[Tuple[str, str]] = []
    explicit = os.environ.get("QUELVAR_LIBRARY")
    if explicit:
        found.append(("QUELVAR_LIBRARY", explicit))
    recorded_build, installed = _recorded()
    if installed:
        found.append(("install prefix", installed))
    for name, build_dir in (("QUELVAR_BUILD_DIR", os.environ.get("QUELVAR_BUILD_DIR")), ("build tree", recorded_build)):
        if build_dir:
            found.append((name, os.path.join(build_dir, "libquelvar.so")))
    found.append(("loader path", _SONAME))
    system = ctypes.util.find_library("quelvar")
    if system:
        found.append(("loader path", system))
    return found


def library_path() -> Optional[str]:
    """The file that load_library() loaded (None before the first load)."""
    with _lib_lock:
        return _lib_file


def load_library() -> ctypes.CDLL:
    """Loads libquelvar once and declares the prototypes; raises OSError when it is not found.

    QUELVAR_LIBRARY, when set, must name a library that loads: a wrong path is an error, not a
    reason to take some other copy.
    """
    global _lib, _lib_file
    with _lib_lock:
        if _lib is not None:
            return _lib
        tried: List[str] = []
        lib = None
        for origin, path in _candidates():
            if os.sep in path and not os.path.exists(path):
                if origin == "QUELVAR_LIBRARY":
                    raise OSError("QUELVAR_LIBRARY names %s, which does not exist" % path)
                tried.append("%s (%s): not there" % (path, origin))
                continue
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                if origin == "QUELVAR_LIBRARY":
                    raise
                tried.append("%s (%s): %s" % (path, origin, e))
                continue
            break
        if lib is None:
            raise OSError(
                "libquelvar not found; set QUELVAR_LIBRARY to the path of libquelvar.so. Tried: "
                + "; ".join(tried)
            )
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = lib
        _lib_file = _loaded_file(lib, path)
        return _lib


def untyped(lib: ctypes.CDLL, name: str) -> "ctypes._CFuncPtr":
    """A function object of its own for name, without declared argument types: ctypes then passes
    bytes, None, c_void_p objects and ints as they are, without a conversion call per argument.
    Only for functions whose parameters are all pointers or 32-bit integers returning int32_t."""
    fn = lib[name]
    fn.restype = ctypes.c_int32
    return fn


def _loaded_file(lib: ctypes.CDLL, fallback: str) -> str:
    """The absolute path of the loaded library, from the process's map of loaded files."""
    try:
        address = ctypes.cast(lib.getQuelvarVersion, ctypes.c_void_p).value or 0
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and "libquelvar" in fields[5]:
                    low, high = (int(x, 16) for x in fields[0].split("-"))
                    if low <= address < high:
                        return os.path.realpath(fields[5])
    except (OSError, ValueError):
        pass
    return os.path.realpath(fallback) if os.sep in fallback else fallback


def version() -> str:
    """The library's version text (getQuelvarVersion)."""
    lib = load_library()
    return _decode(lib.getQuelvarVersion())


def usage() -> str:
    """The help text of all settings."""
    lib = load_library()
    return _take_text(lib, lib.quelvarUnmanagedUsage())
