#!/usr/bin/env bash
# The structures of the extended query as each language lays them out, against one table
# (layout.txt): C as this build's compiler sees the header (32-bit Windows under Wine, or 64-bit
# Linux), the declarations for Free Pascal/Delphi and C# (examples/declarations), compiled here,
# the Python example's ctypes structures and the Python package's (python/); through each, one extended query of the built
# library against the project's responder, and the same server twice through QueryServersEx.
# Usage: check.sh c native|wine BUILD-DIR LAYOUT-PROGRAM | check.sh pascal|csharp|python|python_package BUILD-DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
language=$1
work=$(mktemp -d)
trap 'stop_responder; rm -rf "$work"' EXIT
table=$here/layout.txt
declarations=$here/../../examples/declarations

# same_layout LAYOUT WHO: the layout printed (its first line the size of a pointer) against the
# table, whose values that differ between 32-bit and 64-bit programs are written "32-bit/64-bit".
same_layout() {
  local bits
  bits=$(awk '$1 == "pointer" { print $2 }' "$1")
  awk -v p="$bits" '{ n = split($NF, v, "/"); if (n == 2) $NF = (p == 4 ? v[1] : v[2]); print }' \
    "$table" >"$1.table"
  diff -u "$1.table" "$1" && echo "ok: $2 lays the structures out as the table says"
}

case $language in
  c)
    mode=$2 build=$3
    if [ "$mode" = wine ]; then
      command -v wine >/dev/null || skip "Wine is not installed"
      wine "$4" </dev/null | tr -d '\r' >"$work/layout"
    else
      "$4" >"$work/layout"
    fi
    same_layout "$work/layout" "C ($mode)" || exit 1
    exit 0 ;;
  pascal)
    build=$2 mode=native
    command -v fpc >/dev/null || skip "Free Pascal (fpc) is not installed"
    fpc -v0 -FU"$work" -Fu"$declarations" -Fl"$build" -k-rpath="$build" -o"$work/layout_pascal" \
      "$here/layout_pascal.pas" >"$work/compile" 2>&1 || { cat "$work/compile"; echo "FAIL: the Pascal declarations do not compile"; exit 1; }
    run() { "$work/layout_pascal" "$@"; } ;;
  python)
    build=$2 mode=native
    run() { /usr/bin/python3 "$here/layout_python.py" "$here/../.." "$build/libsntpclient.so.1" "$@"; } ;;
  python_package)
    build=$2 mode=native
    run() { /usr/bin/python3 "$here/layout_python_package.py" "$here/../.." "$build/libsntpclient.so.1" "$@"; } ;;
  csharp)
    build=$2 mode=native
    command -v mcs >/dev/null && command -v mono >/dev/null || skip "Mono (mcs, mono) is not installed"
    mcs -nologo -out:"$work/LayoutCheck.exe" "$here/LayoutCheck.cs" "$declarations/SntpClient.cs" ||
      { echo "FAIL: the C# declarations do not compile"; exit 1; }
    run() { LD_LIBRARY_PATH="$build" mono "$work/LayoutCheck.exe" "$@"; } ;;
esac

run >"$work/layout"
expect "$language: the structures as the table says" same_layout "$work/layout" "$language"
start_responder 2.5 "$work" || exit 1
out=$(run "127.0.0.1:$responder_port" | tail -2)
echo "$out"
expect "$language: an extended query through the declarations" \
  has "$out" "^query: 0 0 2\.(49|50)[0-9]* 127\.0\.0\.1 reply accepted$"
expect "$language: the same server twice through QueryServersEx: one source, asked once, and its repeat" \
  has "$out" "^several: 0 0 2\.(49|50)[0-9]* 2 1$"
finish
