#!/usr/bin/env python3
"""Checks that the declarations for other languages (examples/declarations) name everything the
chief header exports: each SNTP_OUTCOME_* and SNTP_REASON_* constant with its value, each
function; that the README lists every reason with its number; and that the Visual Basic 6 types, whose offsets are written beside their members,
agree with tests/layout/layout.txt. Pascal and C# are compiled and laid out by check.sh; VB6 has
no compiler here, so its text is what is checked.

Usage: declarations.py SOURCE-DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
header = (root / "include/sntpclient.h").read_text()
declarations = root / "examples/declarations"
pascal = (declarations / "SntpClient.pas").read_text()
basic = (declarations / "SntpClient.bas").read_text()
csharp = (declarations / "SntpClient.cs").read_text()
failures = []


def expect(what, condition):
    print(("ok: " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


constants = dict(re.findall(r"^#define (SNTP_(?:OUTCOME|REASON|VERDICT|FLAG|QUERY)_\w+) (\d+)", header, re.M))
functions = re.findall(r"SNTP_API [\w\s\*]+?SNTP_CALL\s+(\w+)\(", header)
expect(f"the header exports {len(functions)} functions and {len(constants)} constants",
       len(functions) >= 7 and len(constants) >= 19)


def pascal_case(name):  # SNTP_REASON_BAD_ARGUMENT -> ReasonBadArgument
    return "".join(part.capitalize() for part in name.split("_")[1:])


for name, value in constants.items():
    expect(f"Pascal: {name} = {value}", re.search(rf"\b{name}\s*=\s*{value};", pascal))
    expect(f"VB6: {name} = {value}",
           re.search(rf"Public Const {name} As \w+ = {value}\b", basic))
    expect(f"C#: {pascal_case(name)} = {value}",
           re.search(rf"\b{pascal_case(name)} = {value}\b", csharp))
for name in functions:
    expect(f"Pascal: {name}", re.search(rf"\b(function|procedure) {name}\b", pascal))
    expect(f"VB6: {name}", re.search(rf"\b(Function|Sub) {name}\b", basic))
    expect(f"C#: {name}",
           re.search(rf"\b{name}\(", csharp) or re.search(rf'EntryPoint = "{name}"', csharp))
# Delphi refuses a parameter named Result in a function (it is the function's own result).
expect("Pascal: no parameter is named result",
       not re.search(r"\(\s*[^)]*\bresult\s*:", pascal, re.I))

# The README lists every reason with its number, as the table has it.
readme = (root / "README.md").read_text()
for name, value in constants.items():
    if name.startswith("SNTP_REASON_"):
        short = name[len("SNTP_REASON_"):]
        expect(f"README: `{short}` {value}", re.search(rf"`{short}` {value}\b", readme))

# VB6 is 32-bit: where the table gives a 32-bit and a 64-bit value ("20/24"), the first.
table = {}
for line in (root / "tests/layout/layout.txt").read_text().splitlines():
    key, value = line.rsplit(" ", 1)
    table[key] = int(value.split("/")[0])
table.pop("pointer", None)
for type_name, body in re.findall(r"Public Type (\w+)(.*?)End Type", basic, re.S):
    expect(f"VB6: {type_name} is {table[type_name + ' size']} bytes",
           re.search(rf"Public Type {type_name}\s+' {table[type_name + ' size']} bytes", basic))
    # Padding that keeps VB6's 4-byte alignment to C's size is no member of the table.
    for member, offset in re.findall(r"^\s+(\w+)(?:\([^)]*\))? As \w+\s+' (\d+)", body, re.M):
        if member == "padding":
            continue
        expect(f"VB6: {type_name}.{member} at {offset}",
               table.get(f"{type_name}.{member}") == int(offset))
    members = [m for m in re.findall(r"^\s+(\w+)(?:\([^)]*\))? As ", body, re.M) if m != "padding"]
    expected = [k.split(".", 1)[1] for k in table if k.startswith(type_name + ".")]
    expect(f"VB6: {type_name} has the table's members in order", members == expected)

# What the declarations and the binary interface's page tell of the DLL is what it does: it
# carries authenticated time (NTS), and the sizes they give are the table's.
page = (root / "docs/binary-interface.md").read_text()
example = (root / "examples/python/query.py").read_text()
denial = re.compile(r"not in (this|the 32-bit( Windows)?) DLL|no NTS|authenticated time on the Windows DLL", re.I)
for name, text in (("Pascal", pascal), ("VB6", basic), ("C#", csharp), ("the Python example", example),
                   ("docs/binary-interface.md", page.replace("\n", " ").replace("\n", " "))):
    found = denial.search(re.sub(r"\s+", " ", text))
    expect(f"{name} does not say that the DLL lacks authenticated time"
           + (f" (it says \"{found.group(0)}\")" if found else ""), not found)
sizes = re.search(r"Set `size` to\s+(\d+) and (\d+) explicitly", page)
expect("docs/binary-interface.md gives VB6 the sizes of SNTPResult and SNTPOptions"
       + (f" (it says {sizes.group(1)} and {sizes.group(2)})" if sizes else ""),
       sizes and (int(sizes.group(1)), int(sizes.group(2))) ==
       (table["SNTPResult size"], table["SNTPOptions size"]))

print(f"{len(failures)} failed" if failures else "PASS")
sys.exit(1 if failures else 0)
