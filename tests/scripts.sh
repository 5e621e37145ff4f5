#!/usr/bin/env bash
# The project's scripts as a user with a Wine set-up of their own runs them: whatever WINEPREFIX
# the user exported, the scripts work in a prefix of the project's own and leave the user's alone.
# Usage: scripts.sh SOURCE-DIR
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/lib/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/users-prefix"
used=$(WINEPREFIX=$work/users-prefix bash -c 'source "$1/scripts/lib/common.sh"; printf %s "$WINEPREFIX"' _ "$source_dir")
expect "the scripts' Wine prefix is their own, not the user's ($used)" \
  [ "$used" = "$source_dir/build/wineprefix" ]
finish
