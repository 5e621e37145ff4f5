#!/usr/bin/env python3
"""The layout of the Python package's ctypes structures (python/sntpclient), in the form of
layout.txt; with a server given, one query and the same server twice through query_many.

Usage: layout_python_package.py SOURCE-DIR LIBRARY [SERVER]
"""
import ctypes
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(sys.argv[1]) / "python"))
os.environ["SNTPCLIENT_LIBRARY"] = sys.argv[2]
import sntpclient  # noqa: E402
from sntpclient import _abi  # noqa: E402

print("pointer", ctypes.sizeof(ctypes.c_void_p))
for name, structure in (("SNTPOptions", _abi.SNTPOptions), ("SNTPResult", _abi.SNTPResult),
                        ("SNTPSelection", _abi.SNTPSelection)):
    print(name, "size", ctypes.sizeof(structure))
    for field, _ in structure._fields_:
        print(f"{name}.{field}", getattr(structure, field).offset)
if len(sys.argv) > 3:
    r = sntpclient.query(sys.argv[3])
    print(f"query: {r.outcome} {r.reason} {r.offset:.6f} {r.address} {r.reason_text}")
    s = sntpclient.query_many([sys.argv[3]] * 2)
    print(f"several: {s.outcome} {s.reason} {s.offset:.6f} {len(s.sources)} {s.truechimers}")
