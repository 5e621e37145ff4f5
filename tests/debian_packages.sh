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
# The packages are built as the README says, with another Python first on the PATH (pyenv's
# where the caller's PATH has it, else a virtual environment's of the test's own, which has no
# "build" module): the build must take Debian's own.
other=$(command -v python3)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
if [ "$other" = /usr/bin/python3 ] || [ -z "$other" ]; then
  /usr/bin/python3 -m venv "$work/other" >/dev/null 2>&1
  other=$work/other/bin/python3
fi
mkdir "$work/shims"
for name in python3 "$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')"; do
  ln -s "$other" "$work/shims/$name"
done
echo "another Python first on the PATH for the build: $other"

# A clean copy: the files git knows, nothing of any build.
mkdir "$work/tree"
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$work/tree") ||
  { fail "the tree could not be copied"; finish; }
readme_build='dpkg-buildpackage -us -uc -b'
expect "the README says: $readme_build" grep -qxF -- "$readme_build" "$source_dir/README.md"
(cd "$work/tree" && PATH="$work/shims:$PATH" && eval "$readme_build" >"$work/build.log" 2>&1); code=$?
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
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect "pkg-config's folders are the installed ones" has \
  "$(realpath -m "$(pkg-config --variable=includedir sntpclient)") $(realpath -m "$(pkg-config --variable=libdir sntpclient)")" \
  "^/usr/include /usr/lib/$multiarch$"
dev_deb=$(ls "$work"/libsntpclient-dev_*.deb)
expect "libsntpclient-dev depends on what its Requires.private names (libssl-dev)" \
  has "$(dpkg-deb -f "$dev_deb" Depends)" "(^|, )libssl-dev(,|$| )"
# Unpacked into a root of its own (a sysroot), the file names that root's folders.
mkdir "$work/sysroot"
dpkg-deb -x "$dev_deb" "$work/sysroot"
dpkg-deb -x "$(ls "$work"/libsntpclient1_*.deb)" "$work/sysroot"
unpacked=$(PKG_CONFIG_PATH="$work/sysroot/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs sntpclient)
echo "pkg-config in an unpacked root: $unpacked"
expect "pkg-config in an unpacked root names its include and library folders, which hold the files" \
  eval '[ -f "$(PKG_CONFIG_PATH="$work/sysroot/usr/lib/$multiarch/pkgconfig" pkg-config --variable=includedir sntpclient)/sntpclient.h" ] &&
        [ -e "$(PKG_CONFIG_PATH="$work/sysroot/usr/lib/$multiarch/pkgconfig" pkg-config --variable=libdir sntpclient)/libsntpclient.so" ]'
make_cmake_user "$work/cmake-user" "$work/main.c"
expect "find_package(sntpclient) from the system's paths builds a program that runs" sh -c \
  "cmake -S '$work/cmake-user' -B '$work/cmake-user/build' >'$work/user.log' 2>&1 &&
   cmake --build '$work/cmake-user/build' >>'$work/user.log' 2>&1 && '$work/cmake-user/build/user'"
expect "sntpquery --version from /usr/bin" has "$(/usr/bin/sntpquery --version)" "^sntpquery [0-9.]+$"
expect "man -w sntpquery finds the manual page" has "$(man -w sntpquery 2>&1)" "/usr/share/man/man1/sntpquery.1"
for page in QueryServerEx SNTPPollQuery SNTPReasonText; do
  expect "man 3 $page (libsntpclient-dev) renders without a warning" sh -c \
    "LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings 3 $page 2>&1 >/dev/null | grep -q . && exit 1; man -w 3 $page | grep -q /usr/share/man/man3/"
done
# The options render as options, without the stray quotes of a broken macro ('-c , --critical S"').
man_text=$(LC_ALL=C MANWIDTH=120 man sntpquery 2>/dev/null)
expect "the manual page renders -w/-c and the stratum options" \
  has "$man_text" "-w, --warning S, -c, --critical S$"
expect "the manual page has no stray quote after an argument" eval '! has "$man_text" "(S|N)\"|, \""'
expect "the administrators' page that the manual names is in the sntpquery package" \
  [ -f /usr/share/doc/sntpquery/administrators.md.gz -o -f /usr/share/doc/sntpquery/administrators.md ]
expect "the declarations and docs are installed" \
  [ -f /usr/share/doc/libsntpclient-dev/declarations/SntpClient.pas -a -f /usr/share/doc/libsntpclient-dev/nts.md.gz ]
for p in "${packages[@]}"; do
  expect "$p's copyright names the licence by its SPDX identifier, MIT" \
    grep -qx "License: MIT" "/usr/share/doc/$p/copyright"
done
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

# The Prometheus recipe as an administrator copies it: the units of the sntpquery package's
# examples (the administrators' page shows them as they are), and the service's ExecStart line run
# as written, in namespaces of its own: time1-3.example.org in a private hosts file, responders
# at 127.0.0.2-4 (the third silent), and a private /var/lib holding the collector's folder with a
# stale file that said all was well.
examples=/usr/share/doc/sntpquery/examples
for unit in sntp-textfile.service sntp-textfile.timer; do
  expect "the administrators' page shows $unit as the package ships it" /usr/bin/python3 -c '
import sys
page, unit = open(sys.argv[1]).read(), open(sys.argv[2]).read()
sys.exit(0 if "```ini\n" + unit + "```" in page else 1)' "$source_dir/docs/administrators.md" "$examples/$unit"
done
if command -v systemd-analyze >/dev/null; then
  expect "systemd-analyze verify accepts the units" \
    systemd-analyze verify "$examples/sntp-textfile.service" "$examples/sntp-textfile.timer"
fi
expect "the alerting rules are in the sntpquery package's examples" [ -f "$examples/sntp-alerts.yml" ]
if command -v promtool >/dev/null; then
  expect "promtool check rules accepts the packaged rules" promtool check rules "$examples/sntp-alerts.yml"
fi
exec_start=$(sed -n 's/^ExecStart=//p' "$examples/sntp-textfile.service")
out=$(unshare --net --mount sh -c '
  ip link set lo up
  printf "127.0.0.1 localhost\n127.0.0.2 time1.example.org\n127.0.0.3 time2.example.org\n127.0.0.4 time3.example.org\n" >"$2/hosts"
  printf "hosts: files\n" >"$2/nsswitch.conf"
  mount --bind "$2/hosts" /etc/hosts && mount --bind "$2/nsswitch.conf" /etc/nsswitch.conf &&
    mount -t tmpfs tmpfs /var/lib || exit 1
  mkdir -p /var/lib/prometheus/node-exporter
  printf "sntp_up{server=\"stale\"} 1\n" >/var/lib/prometheus/node-exporter/sntp.prom
  pids=
  for a in 2 3 4; do
    mode=answer; [ $a = 4 ] && mode=silent
    "$1" 127.0.0.$a 123 0.25 $mode >"$2/responder-$a.log" 2>&1 &
    pids="$pids $!"
  done
  for i in $(seq 50); do [ "$(cat "$2"/responder-*.log | grep -c answering)" = 3 ] && break; sleep 0.1; done
  eval "$3"
  echo "exit $?"
  ls -A /var/lib/prometheus/node-exporter
  cat /var/lib/prometheus/node-exporter/sntp.prom
  kill $pids
  wait' sh "$build/sntpresponder" "$work" "$exec_start" 2>&1)
echo "$out" | grep -E '^(exit|sntp_up|sntp\.prom|\.)'
expect "the service's ExecStart: exit 1 (one server silent), which the unit counts as success" \
  eval 'has "$out" "^exit 1$" && grep -q "^SuccessExitStatus=1 2 3$" "$examples/sntp-textfile.service"'
expect "the service's ExecStart: a fresh file, the silent server's sntp_up 0" \
  has "$out" '^sntp_up\{server="time3.example.org",address="127.0.0.4"\} 0$'
expect "the service's ExecStart: the answering servers' sntp_up 1, the stale line gone" \
  eval 'has "$out" "^sntp_up\\{server=\"time1.example.org\",address=\"127.0.0.2\"\\} 1$" && ! has "$out" stale'
expect "the service's ExecStart: no temporary file left" \
  eval '[ "$(grep -cE "^\.?sntp\.prom" <<<"$out")" = 1 ] && ! has "$out" "\.tmp$"'

dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; code=$?
installed=0
expect "the packages are purged" [ "$code" = 0 ]
expect "nothing of them is left" [ ! -e /usr/lib/x86_64-linux-gnu/libsntpclient.so.1 -a ! -e /usr/bin/sntpquery ]
finish
