#!/usr/bin/env bash
# A process that ends while other threads are inside the library ends cleanly: no use of freed
# memory (the sanitizer build reports it), no crash (freed memory overwritten at once, with
# MALLOC_PERTURB_). Many runs, each at another moment of the workers' calls.
# Usage: exit_during_query.sh native|wine BUILD-DIR [RUNS]
set -uo pipefail
mode=$1
build=$2
runs=${3:-40}
source "$(dirname "$0")/lib/checks.sh"
skip_unless_wine
export MALLOC_PERTURB_=165
bad=0
for i in $(seq "$runs"); do
  out=$(run_built sntpexitrace $((5 + i % 20)) 2>&1); code=$?
  if [ "$code" != 0 ] || ! has "$out" "^main returns$" || has "$out" "Sanitizer|runtime error"; then
    bad=$((bad + 1))
    [ "$bad" = 1 ] && printf 'run %s ended with %s:\n%s\n' "$i" "$code" "$(head -n 30 <<<"$out")"
  fi
done
expect "$runs processes that end while threads are inside the library end cleanly ($bad did not)" [ "$bad" = 0 ]
finish
