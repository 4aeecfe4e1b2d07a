# SPDX-License-Identifier: Apache-2.0
"""The library's log lines as records of Python's logging, on the logger "quelvar".

Each client object hands its lines, already formatted, to one ctypes function: through the flat
binding's quelvarUnmanagedSetLogging (Client), or through quelvarUnmanagedForwardLogging set as
the object's logging function (FailsafeClient, see forward_to_logging). The setting "logLevel" (default WARN) still decides which
lines the library passes on; the logger's own level and handlers decide the rest.

Library levels map to logging levels: ERROR (1, and 0) to ERROR, WARN (2) to WARNING, INFO (3) to
INFO, everything more verbose (CALL, TIME, TRACE, DUMP, PLAIN) to DEBUG. A record carries the
library's level name in ``quelvar_level`` and the source of the line in ``quelvar_location``.
"""

import ctypes
import logging

LOGGER = logging.getLogger("quelvar")

# void log(void *logUserP, int32_t level, const char *location, const char *message)
LOG_FP = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p)

_NAMES = ("NOLOG", "ERROR", "WARN", "INFO", "CALL", "TIME", "TRACE", "DUMP", "PLAIN")


def python_level(level: int) -> int:
    """The logging level of a library level."""
    if level <= 1:
        return logging.ERROR
    if level == 2:
        return logging.WARNING
    if level == 3:
        return logging.INFO
    return logging.DEBUG


def _text(raw: "bytes | None") -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def _on_line(_user: "int | None", level: int, location: "bytes | None", message: "bytes | None") -> None:
    # Runs on whichever library thread logs; nothing may escape into the C caller.
    try:
        py_level = python_level(level)
        if not LOGGER.isEnabledFor(py_level):
            return
        name = _NAMES[level] if 0 <= level < len(_NAMES) else str(level)
        LOGGER.log(py_level, "%s", _text(message), extra={"quelvar_level": name, "quelvar_location": _text(location)})
    except Exception:
        pass


# One function for every client, alive as long as the module: the library may log from its
# threads until a client's close() has returned.
LOG_LINE = LOG_FP(_on_line)


class _LogTarget(ctypes.Structure):
    # struct QuelvarUnmanagedLogTarget
    _fields_ = [("log", LOG_FP), ("logUserP", ctypes.c_void_p)]


# The one target of every object that forwards its lines; never released, so a library thread
# may log through it until the process ends.
_TARGET = _LogTarget(LOG_LINE, None)


def forward_to_logging(lib: ctypes.CDLL, record: ctypes.Structure) -> None:
    """Points the log and logUserP members of an object's record (before its first connect) at
    quelvarUnmanagedForwardLogging and the module's target."""
    record.log = ctypes.cast(lib.quelvarUnmanagedForwardLogging, ctypes.c_void_p).value
    record.logUserP = ctypes.addressof(_TARGET)
