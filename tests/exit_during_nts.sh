#!/usr/bin/env bash
# A process whose main returns while authenticated queries run in the background ends cleanly:
# with the TLS library initialised first by the library and by the host, after waits of 0 to 100
# ms, with freed memory overwritten at once (MALLOC_PERTURB_), and in the sanitizers' builds with
# no report. A crash that came in one run of ten shows in these runs all but surely. Under Wine,
# the DLL's OpenSSL is its own (no host initialises it), and the system ends the other threads
# before the DLL hears of the exit.
# Usage: exit_during_nts.sh native|wine BUILD-DIR [RUNS]
set -uo pipefail
mode=$1
build=$2
runs=${3:-60}
source "$(dirname "$0")/lib/checks.sh"
skip_unless_wine
export MALLOC_PERTURB_=165
inits=("" --host-init)
[ "$mode" = wine ] && inits=("")
for init in "${inits[@]}"; do
  bad=0
  for i in $(seq "$runs"); do
    threads=$((1 + i % 4)) ms=$(((i * 37) % 101))
    [ $((i % 3)) = 0 ] && ms=$((i % 9))
    if [ "$mode" = wine ]; then
      out=$(run_built sntpexitnts "$threads" "$ms" 2>&1); code=$?
    else
      out=$(timeout 60 "$build/sntpexitnts" $init "$threads" "$ms" 2>&1); code=$?
    fi
    if [ "$code" != 0 ] || ! has "$out" "^main returns$" || has "$out" "Sanitizer|runtime error"; then
      bad=$((bad + 1))
      [ "$bad" -le 2 ] && printf 'run %s (%s threads, %s ms %s) ended with %s:\n%s\n' \
        "$i" "$threads" "$ms" "$init" "$code" "$(head -n 30 <<<"$out")"
    fi
  done
  expect "$runs processes ${init:+(--host-init) }that end with authenticated queries in the background end cleanly ($bad did not)" [ "$bad" = 0 ]
done
finish
