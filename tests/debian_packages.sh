#!/usr/bin/env bash
# The Debian packages as a user of the system meets them: built from a clean copy of the tree
# (dpkg-buildpackage -us -uc -b, Debian's own tools on a PATH of their own), lintian with no error
# and no warning, installed with dpkg -i and used through the system's paths (the C example
# through pkg-config and through find_package, sntpquery and its manual page, the Python module
# found by the system's loader and ctypes.util.find_library, against the build's responder in a
# network namespace), then purged, leaving the machine as it was. Packages of these names that
# were installed before are left alone: the test then says so and skips.
# Usage: debian_packages.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mode=native
source "$(dirname "$0")/lib/checks.sh"
skip_unless_namespaces unshare dpkg-buildpackage lintian dh
packages=(libsntpclient1 libsntpclient-dev sntpquery python3-sntpclient)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" &&
    skip "$p is installed already: the test installs and removes its own"
done
work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" = 1 ] && dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
export PATH=/usr/sbin:/usr/bin:/sbin:/bin  # Debian's tools and Python, whatever else is on the PATH

# A clean copy: the files git knows, nothing of any build.
mkdir "$work/tree"
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$work/tree") ||
  { fail "the tree could not be copied"; finish; }
(cd "$work/tree" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); code=$?
check "dpkg-buildpackage -us -uc -b: exit status" "$code" 0
[ "$code" = 0 ] || { tail -30 "$work/build.log"; finish; }
changes=$(ls "$work"/sntpclient_*.changes)
lintian --info --display-info "$changes" >"$work/lintian.log" 2>&1
grep -E '^(E|W):' "$work/lintian.log"
expect "lintian: no error and no warning" [ -z "$(grep -E '^(E|W):' "$work/lintian.log")" ]
echo "lintian's informational tags: $(grep -cE '^I:' "$work/lintian.log")"; grep -E '^I:' "$work/lintian.log"

debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$work/${p}_"*.deb)"); done
installed=1
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1; code=$?
check "dpkg -i of the four packages: exit status" "$code" 0
[ "$code" = 0 ] || { cat "$work/install.log"; finish; }

cat >"$work/main.c" <<'C'
#include <stdio.h>
#include <sntpclient.h>
int main(void) {
    SNTPResult r = SNTP_RESULT_INIT;
    uint16_t outcome = QueryServerEx("", NULL, &r);  /* a bad argument: no network needed */
    printf("%u %u %s\n", outcome, r.reason, SNTPReasonText(r.reason));
    return outcome == 3 && r.reason == SNTP_REASON_BAD_ARGUMENT ? 0 : 1;
}
C
expect "the C example through pkg-config's system paths builds and runs" sh -c \
  "cc -std=c99 -Wall -Werror '$work/main.c' \$(pkg-config --cflags --libs sntpclient) -o '$work/pc' && '$work/pc'"
make_cmake_user "$work/cmake-user" "$work/main.c"
expect "find_package(sntpclient) from the system's paths builds a program that runs" sh -c \
  "cmake -S '$work/cmake-user' -B '$work/cmake-user/build' >'$work/user.log' 2>&1 &&
   cmake --build '$work/cmake-user/build' >>'$work/user.log' 2>&1 && '$work/cmake-user/build/user'"
expect "sntpquery --version from /usr/bin" has "$(/usr/bin/sntpquery --version)" "^sntpquery [0-9.]+$"
expect "man -w sntpquery finds the manual page" has "$(man -w sntpquery 2>&1)" "/usr/share/man/man1/sntpquery.1"
# The options render as options, without the stray quotes of a broken macro ('-c , --critical S"').
man_text=$(LC_ALL=C MANWIDTH=120 man sntpquery 2>/dev/null)
expect "the manual page renders -w/-c and the stratum options" \
  has "$man_text" "-w, --warning S, -c, --critical S$"
expect "the manual page has no stray quote after an argument" eval '! has "$man_text" "(S|N)\"|, \""'
expect "the administrators' page that the manual names is in the sntpquery package" \
  [ -f /usr/share/doc/sntpquery/administrators.md.gz -o -f /usr/share/doc/sntpquery/administrators.md ]
expect "the declarations and docs are installed" \
  [ -f /usr/share/doc/libsntpclient-dev/declarations/SntpClient.pas -a -f /usr/share/doc/libsntpclient-dev/nts.md.gz ]
expect "ctypes.util.find_library finds the library" has \
  "$(/usr/bin/python3 -c 'import ctypes.util; print(ctypes.util.find_library("sntpclient"))')" "^libsntpclient\.so\.1$"

# The Python module of the package, through the system's loader, against the responder.
out=$(cd "$work" && unshare --net sh -c '
  ip link set lo up
  "$1" 127.0.0.1 0 1.5 answer >"$2/responder.log" 2>&1 &
  responder=$!
  for i in $(seq 50); do grep -q answering "$2/responder.log" && break; sleep 0.1; done
  port=$(sed -n "s/.*answering on [0-9.]*:\([0-9]*\),.*/\1/p" "$2/responder.log")
  env -u SNTPCLIENT_LIBRARY /usr/bin/python3 -c "
import sntpclient, sys
r = sntpclient.query(\"127.0.0.1:\" + sys.argv[1], timeout=2.0)
print(sntpclient.__file__, r.outcome, round(r.offset, 2))" "$port"
  kill "$responder"' sh "$build/sntpresponder" "$work" 2>&1)
echo "$out"
expect "python3 -c 'import sntpclient' queries the responder through the installed library" \
  has "$out" "^/usr/lib/python3/dist-packages/sntpclient/__init__.py 0 1.5$"

dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; code=$?
installed=0
expect "the packages are purged" [ "$code" = 0 ]
expect "nothing of them is left" [ ! -e /usr/lib/x86_64-linux-gnu/libsntpclient.so.1 -a ! -e /usr/bin/sntpquery ]
finish
