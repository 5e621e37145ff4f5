"""The library's binary interface through ctypes: its structures as the chief header lays them
out, and the library found and its functions typed."""
import ctypes
import os
import sys
import threading


class SNTPOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("timeout_ms", ctypes.c_uint32),
                ("samples", ctypes.c_uint32), ("interval_ms", ctypes.c_uint32),
                ("port", ctypes.c_uint16), ("family", ctypes.c_uint8),
                # version 2
                ("flags", ctypes.c_uint8), ("nts_trust", ctypes.c_char_p),
                # version 3
                ("source_flags", ctypes.POINTER(ctypes.c_uint8))]


class SNTPResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_uint16),
                ("reason", ctypes.c_uint16), ("offset", ctypes.c_double),
                ("delay", ctypes.c_double), ("root_delay", ctypes.c_double),
                ("root_dispersion", ctypes.c_double), ("server_time_ns", ctypes.c_int64),
                ("reference_id", ctypes.c_uint32), ("stratum", ctypes.c_uint8),
                ("leap", ctypes.c_uint8), ("version", ctypes.c_uint8),
                ("poll", ctypes.c_int8), ("precision", ctypes.c_int8),
                ("kiss_code", ctypes.c_char * 5), ("address", ctypes.c_char * 46),
                ("samples", ctypes.c_uint16),
                # version 2
                ("root_distance", ctypes.c_double), ("system_error", ctypes.c_int32),
                ("ignored", ctypes.c_uint16), ("authenticated", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8), ("detail", ctypes.c_char * 128),
                # version 3
                ("reference_time_ns", ctypes.c_int64), ("server", ctypes.c_uint16),
                ("reserved3", ctypes.c_uint8 * 6)]


class SNTPSelection(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_uint16),
                ("reason", ctypes.c_uint16), ("offset", ctypes.c_double),
                ("root_distance", ctypes.c_double), ("low", ctypes.c_double),
                ("high", ctypes.c_double), ("sources", ctypes.c_uint16),
                ("usable", ctypes.c_uint16), ("truechimers", ctypes.c_uint16),
                ("chosen", ctypes.c_int16),
                # version 2
                ("authenticated", ctypes.c_uint16),
                # version 3
                ("flags", ctypes.c_uint16), ("nts_asked", ctypes.c_uint16),
                ("nts_authenticated", ctypes.c_uint16), ("detail", ctypes.c_char * 128)]


FLAG_NTS = 1
FLAG_EACH_ADDRESS = 2
FLAG_NTS_BOOTSTRAP = 4
SELECTION_BOOTSTRAPPED = 1
MOST_SERVERS = 32


class LibraryNotFound(OSError):
    """The sntpclient library could not be found or loaded."""


_lock = threading.Lock()
_library = None


def _candidates():
    path = os.environ.get("SNTPCLIENT_LIBRARY")
    if path:
        return [path]
    if sys.platform == "win32":
        return ["sntpclient.dll"]
    import ctypes.util  # only where the library is looked for, at the first query
    found = ctypes.util.find_library("sntpclient")
    return ([found] if found else []) + ["libsntpclient.so.1"]


def library():
    """The library, loaded once, with its functions typed; LibraryNotFound where it is not."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # stdcall on Windows
        failures = []
        for name in _candidates():
            try:
                lib = loader(name)
                break
            except OSError as e:
                failures.append(f"{name}: {e}")
        else:
            raise LibraryNotFound("the sntpclient library was not found (" + "; ".join(failures)
                                  + "); install it, or set SNTPCLIENT_LIBRARY to its path")
        lib.QueryServerEx.argtypes = [ctypes.c_char_p, ctypes.POINTER(SNTPOptions),
                                      ctypes.POINTER(SNTPResult)]
        lib.QueryServerEx.restype = ctypes.c_uint16
        lib.QueryServersEx.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_uint32,
                                       ctypes.POINTER(SNTPOptions), ctypes.POINTER(SNTPResult),
                                       ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32,
                                       ctypes.POINTER(SNTPSelection)]
        lib.QueryServersEx.restype = ctypes.c_uint16
        lib.SNTPStartQuery.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_uint32,
                                       ctypes.POINTER(SNTPOptions), ctypes.c_uint32,
                                       ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(SNTPResult)]
        lib.SNTPStartQuery.restype = ctypes.c_uint16
        lib.SNTPPollQuery.argtypes = [ctypes.c_uint32, ctypes.POINTER(SNTPResult),
                                      ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32,
                                      ctypes.POINTER(SNTPSelection)]
        lib.SNTPPollQuery.restype = ctypes.c_uint16
        lib.SNTPWaitQuery.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(SNTPResult),
                                      ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32,
                                      ctypes.POINTER(SNTPSelection)]
        lib.SNTPWaitQuery.restype = ctypes.c_uint16
        lib.SNTPQueryEvent.argtypes = [ctypes.c_uint32]
        lib.SNTPQueryEvent.restype = ctypes.c_ssize_t
        lib.SNTPCloseQuery.argtypes = [ctypes.c_uint32]
        lib.SNTPCloseQuery.restype = ctypes.c_uint16
        lib.SNTPReasonText.argtypes = [ctypes.c_uint16]
        lib.SNTPReasonText.restype = ctypes.c_char_p
        _library = lib
        return lib
