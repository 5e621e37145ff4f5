#!/usr/bin/env python3
"""The layout of the Python example's ctypes structures, in the form of layout.txt; with a
server given, one extended query and the same server twice through QueryServersEx.

Usage: layout_python.py SOURCE-DIR LIBRARY [SERVER]
"""
import ctypes
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(sys.argv[1]) / "examples/python"))
import query  # noqa: E402  (the example, as a user would copy it)

print("pointer", ctypes.sizeof(ctypes.c_void_p))
for name, structure in (("SNTPOptions", query.SNTPOptions), ("SNTPResult", query.SNTPResult),
                        ("SNTPSelection", query.SNTPSelection)):
    print(name, "size", ctypes.sizeof(structure))
    for field, _ in structure._fields_:
        print(f"{name}.{field}", getattr(structure, field).offset)
if len(sys.argv) > 3:
    library = query.load(sys.argv[2])
    options = query.SNTPOptions(size=ctypes.sizeof(query.SNTPOptions))
    result = query.SNTPResult(size=ctypes.sizeof(query.SNTPResult))
    code = library.QueryServerEx(sys.argv[3].encode(), None, ctypes.byref(result))
    print(f"query: {code} {result.reason} {result.offset:.6f} {result.address.decode()} "
          f"{library.SNTPReasonText(result.reason).decode()}")
    code, selection, _, _ = query.several(library, [sys.argv[3]] * 2, options)
    print(f"several: {code} {selection.reason} {selection.offset:.6f} {selection.sources} "
          f"{selection.truechimers}")
