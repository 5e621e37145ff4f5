#!/usr/bin/env bash
# The release archive as a developer takes it: made by the documented command (cmake --build
# BUILD --target package, CPack), unpacked into a folder of its own, and used from there alone. The
# Windows ZIP: the DLL stripped with its debug information in a file beside it (and the DLL's link
# to it), the import library, the .def, the header, the declarations, the examples, the README,
# the docs and the licences (the project's, OpenSSL's, Debian's copyright); a C program built from
# the archive alone with MinGW runs under Wine with the archive's DLL. The Linux .tar.gz: the
# install tree, its library's manual pages rendering without a warning, and a C program built
# from it alone that runs.
# Usage: release_archive.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$(cd "$2" && pwd)
source "$(dirname "$0")/lib/checks.sh"
[ "$mode" = wine ] && skip_unless_wine_prefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$build/package"
cmake --build "$build" --target package >"$work/package.log" 2>&1; code=$?
check "cmake --build BUILD --target package: exit status" "$code" 0
[ "$code" = 0 ] || { tail -20 "$work/package.log"; finish; }
if [ "$mode" = wine ]; then archive=$(ls "$build"/package/sntpclient-*-win32.zip 2>/dev/null); else
  archive=$(ls "$build"/package/sntpclient-*.tar.gz 2>/dev/null); fi
expect "one archive in BUILD/package ($(basename "${archive:-none}"))" [ -f "$archive" ]
[ -f "$archive" ] || finish
# Unpacked with Python's own readers (nothing else to install), the one top folder taken.
/usr/bin/python3 - "$archive" "$work/unpacked" <<'PY'
import sys, tarfile, zipfile
archive, to = sys.argv[1], sys.argv[2]
if archive.endswith(".zip"):
    zipfile.ZipFile(archive).extractall(to)
else:
    tarfile.open(archive).extractall(to)
PY
top=$(ls -d "$work"/unpacked/*/ | head -1)
echo "unpacked $(basename "$archive"): $(cd "$top" && find . -type f | wc -l) files"

cat >"$work/main.c" <<'C'
#include <stdio.h>
#include <sntpclient.h>
int main(void) {
    SNTPResult r = SNTP_RESULT_INIT;
    uint16_t outcome = QueryServerEx("", NULL, &r);  /* a bad argument: no network needed */
    printf("%u %u %s; %s\n", outcome, r.reason, SNTPReasonText(r.reason), r.detail);
    return outcome == 3 && r.reason == SNTP_REASON_BAD_ARGUMENT ? 0 : 1;
}
C

if [ "$mode" = wine ]; then
  for file in bin/sntpclient.dll bin/sntpclient.dll.debug bin/sntpquery.exe lib/libsntpclient.dll.a \
    lib/sntpclient.def include/sntpclient.h doc/README.md doc/LICENSE doc/nts.md \
    doc/binary-interface.md doc/declarations/SntpClient.bas doc/declarations/SntpClient.pas \
    doc/declarations/SntpClient.cs doc/examples/query.c bin/LICENSE-sntpclient.txt \
    bin/LICENSE-OpenSSL.txt bin/copyright-OpenSSL-Debian.txt; do
    expect "the archive holds $file" [ -f "$top/$file" ]
  done
  dll=$top/bin/sntpclient.dll
  sections=$(i686-w64-mingw32-objdump -h "$dll")
  expect "the DLL is stripped: no debug information in it" eval '! has "$sections" "\.debug_info"'
  expect "the DLL links to its debug file" has "$sections" "\.gnu_debuglink"
  expect "the debug file holds the debug information" has "$(i686-w64-mingw32-objdump -h "$top/bin/sntpclient.dll.debug")" "\.debug_info"
  expect "the debug link names sntpclient.dll.debug" has "$(i686-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$dll" /dev/null 2>/dev/null | tr -d '\0')" "^sntpclient\.dll\.debug"
  echo "the DLL: $(stat -c %s "$dll") bytes stripped, its debug file $(stat -c %s "$top/bin/sntpclient.dll.debug") bytes"
  # Built from the archive alone: its header and import library; run with its DLL beside it.
  mkdir "$work/app"
  i686-w64-mingw32-gcc -std=c99 -Wall -Werror -static-libgcc -I"$top/include" "$work/main.c" \
    "$top/lib/libsntpclient.dll.a" -o "$work/app/main.exe" >"$work/cc.log" 2>&1; code=$?
  check "a C program built from the archive alone with MinGW" "$code" 0
  [ "$code" = 0 ] || { cat "$work/cc.log"; finish; }
  cp "$dll" "$work/app/"
  out=$(cd "$work/app" && wine main.exe </dev/null 2>&1 | tr -d '\r'); code=$?
  echo "$out"
  expect "it runs under Wine with the archive's DLL" eval '[ "$code" = 0 ] && has "$out" "^3 7 bad argument; no server given"'
else
  for file in lib/libsntpclient.so.1 include/sntpclient.h bin/sntpquery lib/pkgconfig/sntpclient.pc \
    share/man/man1/sntpquery.1 share/man/man3/QueryServerEx.3 share/doc/sntpclient/README.md \
    share/doc/sntpclient/examples/sntp-alerts.yml; do
    expect "the archive holds $file" [ -e "$top/$file" ]
  done
  # The library's manual pages: every function has one (a page of its own or a link to one),
  # and each renders without a warning.
  for page in QueryServer SNTPCleanUp isConnected setLoopFunction QueryServerEx QueryServersEx \
    SNTPStartQuery SNTPPollQuery SNTPWaitQuery SNTPQueryEvent SNTPNotifyWindow SNTPCloseQuery \
    SNTPReasonText; do
    text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -M "$top/share/man" 3 "$page" 2>"$work/warnings")
    expect "man 3 $page renders, without a warning ($(head -1 "$work/warnings"))" \
      eval 'has "$text" "$page" && [ ! -s "$work/warnings" ]'
  done
  cc -std=c99 -Wall -Werror -I"$top/include" "$work/main.c" -L"$top/lib" -lsntpclient \
    -Wl,-rpath,"$top/lib" -o "$work/main" >"$work/cc.log" 2>&1; code=$?
  check "a C program built from the archive alone" "$code" 0
  [ "$code" = 0 ] || { cat "$work/cc.log"; finish; }
  out=$("$work/main" 2>&1); code=$?
  echo "$out"
  expect "it runs with the archive's library" eval '[ "$code" = 0 ] && has "$out" "^3 7 bad argument; no server given"'
fi
finish
