#!/usr/bin/env bash
# What cmake --install puts in place, used as a user would: a separate CMake project that finds
# the library with find_package(sntpclient), another program built with pkg-config's flags, and
# the installed tool. On Windows, the files and a program linked against the import library.
# Usage: install.sh native|win32 BUILD-DIR VERSION
set -uo pipefail
mode=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
source "$(dirname "$0")/lib/checks.sh"
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 ||
  { echo "FAIL: cmake --install"; cat "$work/install.log"; exit 1; }

cat >"$work/main.c" <<'C'
#include <stdio.h>
#include <sntpclient.h>
int main(void) {
    SNTPResult r = {sizeof r};
    uint16_t outcome = QueryServerEx("", NULL, &r);  /* a bad argument: no network needed */
    printf("%u %u %s\n", outcome, r.reason, SNTPReasonText(r.reason));
    return outcome == 3 && r.reason == SNTP_REASON_BAD_ARGUMENT ? 0 : 1;
}
C

if [ "$mode" = win32 ]; then
  for f in bin/sntpclient.dll bin/sntpquery.exe include/sntpclient.h lib/libsntpclient.dll.a \
           lib/sntpclient.def lib/pkgconfig/sntpclient.pc lib/cmake/sntpclient/sntpclientConfig.cmake; do
    expect "installed: $f" [ -f "$stage/$f" ]
  done
  # The licences of what the DLL carries lie beside it.
  expect "beside the DLL: its licence" has "$(cat "$stage/bin/LICENSE-sntpclient.txt")" "MIT License"
  expect "beside the DLL: OpenSSL's licence" has "$(cat "$stage/bin/LICENSE-OpenSSL.txt")" "Apache License"
  expect "beside the DLL: Debian's copyright file of OpenSSL" \
    has "$(cat "$stage/bin/copyright-OpenSSL-Debian.txt")" "^Upstream-Name: OpenSSL|openssl"
  for f in doc/README.md doc/binary-interface.md doc/nts.md doc/declarations/SntpClient.bas \
           doc/declarations/SntpClient.pas doc/declarations/SntpClient.cs doc/examples/query.py; do
    expect "installed: $f" [ -f "$stage/$f" ]
  done
  expect "a program links against the installed import library" \
    i686-w64-mingw32-gcc -std=c99 -I"$stage/include" "$work/main.c" -L"$stage/lib" -lsntpclient \
    -o "$work/main.exe"
  for f in bin/sntpclient.dll bin/sntpquery.exe; do
    expect "$f carries its version resource" \
      sh -c "i686-w64-mingw32-strings -el '$stage/$f' | grep -qx '$version'"
  done
else
  for f in bin/sntpquery include/sntpclient.h lib/libsntpclient.so.1 lib/pkgconfig/sntpclient.pc \
           lib/cmake/sntpclient/sntpclientConfig.cmake share/man/man1/sntpquery.1 \
           share/doc/sntpclient/README.md share/doc/sntpclient/LICENSE share/doc/sntpclient/binary-interface.md \
           share/doc/sntpclient/examples/sntp-textfile.service share/doc/sntpclient/examples/sntp-textfile.timer \
           share/doc/sntpclient/administrators.md share/doc/sntpclient/benchmark-offset-error.png \
           share/doc/sntpclient/declarations/SntpClient.pas \
           share/doc/sntpclient/declarations/SntpClient.bas \
           share/doc/sntpclient/declarations/SntpClient.cs \
           share/doc/sntpclient/examples/query.c share/doc/sntpclient/examples/query.py; do
    expect "installed: $f" [ -e "$stage/$f" ]
  done
  expect "the installed tool runs" "$stage/bin/sntpquery" --version
  make_cmake_user "$work/cmake-user" "$work/main.c"
  expect "find_package(sntpclient) configures and builds a program" sh -c \
    "cmake -S '$work/cmake-user' -B '$work/cmake-user/build' -DCMAKE_PREFIX_PATH='$stage' >'$work/user.log' 2>&1 &&
     cmake --build '$work/cmake-user/build' >>'$work/user.log' 2>&1"
  expect "which runs" "$work/cmake-user/build/user"
  flags=$(PKG_CONFIG_PATH=$stage/lib/pkgconfig pkg-config --cflags --libs sntpclient)
  expect "pkg-config's flags build a program" \
    sh -c "cc -std=c99 '$work/main.c' $flags -Wl,-rpath,'$stage/lib' -o '$work/pc-user'"
  expect "which runs" "$work/pc-user"
  expect "pkg-config gives the version" [ "$(PKG_CONFIG_PATH=$stage/lib/pkgconfig pkg-config --modversion sntpclient)" = "$version" ]
  expect "the tool gives the version" [ "$("$stage/bin/sntpquery" --version | head -1)" = "sntpquery $version" ]
  expect "the tool names the OpenSSL it uses" has "$("$stage/bin/sntpquery" --version | tail -1)" "^OpenSSL 3\.[0-9.]+.*, the system's$"
fi
finish
