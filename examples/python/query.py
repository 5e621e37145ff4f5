#!/usr/bin/env python3
"""Asks a server through the library's extended query from Python, with ctypes; several servers
(separated by commas) are asked at once through QueryServersEx, which says which to believe.

Usage: query.py HOST[:PORT][,HOST[:PORT]...] [PATH-TO-LIBRARY]
On Windows load the DLL with ctypes.WinDLL("sntpclient.dll") (the functions are __stdcall);
the structures are the same.
"""
import ctypes
import sys


class SNTPOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("timeout_ms", ctypes.c_uint32),
                ("samples", ctypes.c_uint32), ("interval_ms", ctypes.c_uint32),
                ("port", ctypes.c_uint16), ("family", ctypes.c_uint8),
                # version 2
                ("flags", ctypes.c_uint8), ("nts_trust", ctypes.c_char_p),
                # version 3
                ("source_flags", ctypes.POINTER(ctypes.c_uint8))]


SNTP_FLAG_NTS = 1  # authenticated time (NTS), on every build, the 32-bit Windows DLL too
SNTP_FLAG_EACH_ADDRESS = 2
# chosen, combined, falseticker, too distant, no answer, not combined, an earlier source again
VERDICTS = "*+xd?-="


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


def load(path):
    """The library with its functions' types."""
    library = ctypes.CDLL(path)
    library.QueryServerEx.argtypes = [ctypes.c_char_p, ctypes.POINTER(SNTPOptions),
                                      ctypes.POINTER(SNTPResult)]
    library.QueryServerEx.restype = ctypes.c_uint16
    library.QueryServersEx.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_uint32,
                                       ctypes.POINTER(SNTPOptions), ctypes.POINTER(SNTPResult),
                                       ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32,
                                       ctypes.POINTER(SNTPSelection)]
    library.QueryServersEx.restype = ctypes.c_uint16
    library.SNTPReasonText.argtypes = [ctypes.c_uint16]
    library.SNTPReasonText.restype = ctypes.c_char_p
    return library


def several(library, servers, options):
    """Asks the servers at once: (outcome, selection, results, verdicts)."""
    n = len(servers)
    texts = (ctypes.c_char_p * n)(*[s.encode() for s in servers])
    results = (SNTPResult * n)()
    for r in results:
        r.size = ctypes.sizeof(SNTPResult)
    verdicts = (ctypes.c_uint8 * n)()
    selection = SNTPSelection(size=ctypes.sizeof(SNTPSelection))
    outcome = library.QueryServersEx(texts, n, ctypes.byref(options), results, verdicts, n,
                                     ctypes.byref(selection))
    return outcome, selection, results, verdicts


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 64
    library = load(sys.argv[2] if len(sys.argv) == 3 else "libsntpclient.so.1")
    options = SNTPOptions(size=ctypes.sizeof(SNTPOptions), samples=1)
    servers = sys.argv[1].split(",")
    if len(servers) > 1:
        outcome, selection, results, verdicts = several(library, servers, options)
        for i in range(selection.sources):
            print(f"{VERDICTS[verdicts[i]]} {servers[i]}: offset {results[i].offset:+.6f} s, "
                  f"{library.SNTPReasonText(results[i].reason).decode()}")
        if outcome == 0:
            print(f"{selection.truechimers} of {selection.usable} agree: offset "
                  f"{selection.offset:+.6f} s in [{selection.low:+.6f}, {selection.high:+.6f}]")
        else:
            print("no time:", library.SNTPReasonText(selection.reason).decode())
        return outcome
    result = SNTPResult(size=ctypes.sizeof(SNTPResult))
    outcome = library.QueryServerEx(sys.argv[1].encode(), ctypes.byref(options),
                                    ctypes.byref(result))
    if outcome == 0:
        print(f"{result.address.decode()}: offset {result.offset:+.6f} s "
              f"(within {result.root_distance:.6f} s), delay {result.delay:.6f} s, "
              f"stratum {result.stratum}")
    else:
        detail = f" ({result.detail.decode(errors='replace')})" if result.detail else ""
        print("no time:", library.SNTPReasonText(result.reason).decode() + detail)
    return outcome


if __name__ == "__main__":
    sys.exit(main())
