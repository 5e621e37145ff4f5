#!/usr/bin/env bash
# A process whose main returns while authenticated queries run in the background ends cleanly:
# with the TLS library initialised first by the library and by the host, after waits of 0 to 100
# ms, with freed memory overwritten at once (MALLOC_PERTURB_), and in the sanitizers' builds with
# no report. A crash that came in one run of ten shows in these runs all but surely.
# Usage: exit_during_nts.sh BUILD-DIR [RUNS]
set -uo pipefail
mode=native
build=$1
runs=${2:-60}
source "$(dirname "$0")/lib/checks.sh"
export MALLOC_PERTURB_=165
for init in "" --host-init; do
  bad=0
  for i in $(seq "$runs"); do
    threads=$((1 + i % 4)) ms=$(((i * 37) % 101))
    [ $((i % 3)) = 0 ] && ms=$((i % 9))
    out=$(timeout 60 "$build/sntpexitnts" $init "$threads" "$ms" 2>&1); code=$?
    if [ "$code" != 0 ] || ! has "$out" "^main returns$" || has "$out" "Sanitizer|runtime error"; then
      bad=$((bad + 1))
      [ "$bad" -le 2 ] && printf 'run %s (%s threads, %s ms %s) ended with %s:\n%s\n' \
        "$i" "$threads" "$ms" "$init" "$code" "$(head -n 30 <<<"$out")"
    fi
  done
  expect "$runs processes ${init:+(--host-init) }that end with authenticated queries in the background end cleanly ($bad did not)" [ "$bad" = 0 ]
done
finish
