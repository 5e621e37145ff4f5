#!/bin/sh
# The DLL as a release carries it (stripped of its debug information) names no folder of the
# machine that built it: not the source tree, not the build tree, not the folder OpenSSL was built
# and installed in. On a user's machine such a path would name a folder on the current drive that
# any user may create, and a configuration or module planted there must never be looked for.
# Usage: check_build_paths.sh DLL SOURCE-DIR BUILD-DIR
set -eu
dll=$1 source_dir=$2 build_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i686-w64-mingw32-strip -o "$work/stripped.dll" "$dll"
found=$(strings -a "$work/stripped.dll" | grep -F -e "$source_dir" -e "$build_dir" -e openssl-mingw || true)
if [ -n "$found" ]; then
    echo "FAIL: the stripped DLL names folders of the build machine:"
    printf '%s\n' "$found" | head -n 10
    exit 1
fi
echo "ok: the stripped DLL names no folder of the build machine ($source_dir, $build_dir)"
