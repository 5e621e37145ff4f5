#!/usr/bin/env bash
# The Python package (python/) as its users meet it: its tests with pytest against the source
# tree, and again after `pip install` into a virtual environment (offline: setuptools and pytest
# are Debian's, seen through --system-site-packages), each run in a network namespace of its own
# whose loopback is the only network, against the build's responder and library.
# Usage: python_package.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mode=native
source "$(dirname "$0")/lib/checks.sh"
skip_unless_namespaces unshare
/usr/bin/python3 -m pytest --version >/dev/null 2>&1 || skip "needs pytest (Debian's python3-pytest)"
/usr/bin/python3 -c 'import venv, ensurepip' 2>/dev/null || skip "needs python3-venv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that building the package writes nothing into the source tree.
cp -r "$source_dir/python" "$work/package"
export SNTP_BUILD=$build SNTP_SOURCE=$source_dir SNTPCLIENT_LIBRARY=$build/libsntpclient.so.1

# in_namespace COMMAND...: COMMAND in a new network namespace with its loopback up.
in_namespace() { unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

out=$(cd "$work" && PYTHONPATH=$work/package in_namespace /usr/bin/python3 -m pytest -q \
  -p no:cacheprovider "$work/package/tests" 2>&1); code=$?
echo "$out" | tail -15
expect "pytest against the source tree: exit 0" [ "$code" = 0 ]

/usr/bin/python3 -m venv --system-site-packages "$work/venv" >"$work/venv.log" 2>&1 ||
  { fail "python3 -m venv: $(cat "$work/venv.log")"; finish; }
"$work/venv/bin/pip" install --no-index --no-build-isolation "$work/package" >"$work/pip.log" 2>&1
code=$?
tail -2 "$work/pip.log"
expect "pip install of the package (offline): exit 0" [ "$code" = 0 ]
where=$(cd "$work" && "$work/venv/bin/python" -c 'import sntpclient; print(sntpclient.__file__)')
expect "the virtual environment imports the installed package ($where)" has "$where" "^$work/venv/"
out=$(cd "$work" && in_namespace "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/package/tests" 2>&1); code=$?
echo "$out" | tail -3
expect "pytest against the installed package: exit 0" [ "$code" = 0 ]
finish
