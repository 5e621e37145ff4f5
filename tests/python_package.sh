#!/usr/bin/env bash
# The Python package (python/) as its users meet it: its tests with pytest against the source
# tree, and again after `pip install` into a virtual environment (pytest is Debian's, seen through
# --system-site-packages), each run in a network namespace of its own whose loopback is the only
# network, against the build's responder and library; and the README's install commands exactly
# as written, in a fresh virtual environment without the system's packages, with another Python
# first on the PATH (pyenv's where the caller's PATH has it, else one of the test's own).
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
"$work/venv/bin/pip" install --no-index "$work/package" >"$work/pip.log" 2>&1
code=$?
tail -2 "$work/pip.log"
expect "pip install of the package (offline): exit 0" [ "$code" = 0 ]
where=$(cd "$work" && "$work/venv/bin/python" -c 'import sntpclient; print(sntpclient.__file__)')
expect "the virtual environment imports the installed package ($where)" has "$where" "^$work/venv/"
out=$(cd "$work" && in_namespace "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/package/tests" 2>&1); code=$?
echo "$out" | tail -3
expect "pytest against the installed package: exit 0" [ "$code" = 0 ]

expect "python/LICENSE is the project's LICENSE" cmp "$source_dir/LICENSE" "$source_dir/python/LICENSE"

# The README's commands, as written, in a folder holding the tree's python/.
readme_venv='python3 -m venv venv'
readme_pip='venv/bin/pip install --no-index ./python'
for line in "$readme_venv" "$readme_pip"; do
  expect "the README says: $line" grep -qxF -- "$line" "$source_dir/README.md"
done
other=$(command -v python3)
if [ "$other" = /usr/bin/python3 ]; then
  # Another Python of the test's own: a virtual environment's, without the system's packages.
  /usr/bin/python3 -m venv "$work/other" >/dev/null 2>&1
  mkdir "$work/shims"
  ln -s "$work/other/bin/python3" "$work/shims/python3"
  other=$work/shims/python3
fi
echo "another Python first on the PATH: $other ($("$other" -c 'import sys; print(sys.prefix)'))"
for first in "$(dirname "$other")" /usr/bin; do
  dir=$work/readme-$(basename "$first")
  mkdir "$dir"
  cp -r "$source_dir/python" "$dir/python"
  (cd "$dir" && PATH="$first:$PATH" && eval "$readme_venv" && eval "$readme_pip") >"$dir/log" 2>&1
  code=$?
  tail -1 "$dir/log"
  expect "the README's commands with $first first on the PATH: exit 0" [ "$code" = 0 ]
  out=$(cd "$dir" && SNTPCLIENT_LIBRARY=$build/libsntpclient.so.1 venv/bin/python -c '
import sntpclient, sys
print(sntpclient.__file__.startswith(sys.prefix), sys.flags.no_site, sntpclient.Reason.OK.name)
' 2>&1)
  check "the README's virtual environment imports the package it installed" "$out" "True 0 OK"
  out=$(cd "$dir" && venv/bin/python -c '
import importlib.metadata as m
print(m.metadata("sntpclient")["License"], any(str(f).endswith("LICENSE") for f in m.files("sntpclient")))')
  check "the installed package's licence: MIT, its text beside the metadata" "$out" "MIT True"
  out=$(cd "$dir" && SNTPCLIENT_LIBRARY=$build/libsntpclient.so.1 in_namespace venv/bin/python -m sntpclient -t 0.2 127.0.0.1:9 2>&1)
  check "python -m sntpclient from it: a silent host told as sntpquery tells it" "$out" "127.0.0.1:9 (127.0.0.1): no reply in time"
done
finish
