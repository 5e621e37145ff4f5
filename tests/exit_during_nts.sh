#!/usr/bin/env bash
# A process whose main returns while authenticated queries run in the background ends cleanly:
# with the TLS library initialised first by the library and by the host, after waits of 0 to 100
# ms, with freed memory overwritten at once (MALLOC_PERTURB_), and in the sanitizers' builds with
# no report. A crash that came in one run of ten shows in these runs all but surely. Then (both
# builds) main returns while background queries wait in their TLS handshakes (--parked). Under
# Wine only the latter: the DLL's OpenSSL is its own (no host initialises it), and a process that
# ends while threads race through Wine's own calls dies now and then in Wine's teardown of them
# (SIGSEGV after "wine client error: write: Bad file descriptor"; 1 of 64 runs of the racing
# form, and with plain queries alone too), which is no fault of the library.
# Usage: exit_during_nts.sh native|wine BUILD-DIR [RUNS]
set -uo pipefail
mode=$1
build=$2
runs=${3:-60}
source "$(dirname "$0")/lib/checks.sh"
skip_unless_wine
export MALLOC_PERTURB_=165
# judge WHAT: counts a run that did not end cleanly in `bad`, and shows the first two.
judge() {
  if [ "$code" != 0 ] || ! has "$out" "^main returns$" || has "$out" "Sanitizer|runtime error"; then
    bad=$((bad + 1))
    [ "$bad" -le 2 ] && printf '%s ended with %s:\n%s\n' "$1" "$code" "$(head -n 30 <<<"$out")"
  fi
}
inits=("" --host-init)
[ "$mode" = wine ] && inits=()
for init in "${inits[@]}"; do
  bad=0
  for i in $(seq "$runs"); do
    threads=$((1 + i % 4)) ms=$(((i * 37) % 101))
    [ $((i % 3)) = 0 ] && ms=$((i % 9))
    out=$(timeout 60 "$build/sntpexitnts" $init "$threads" "$ms" 2>&1); code=$?
    judge "run $i ($threads threads, $ms ms $init)"
  done
  expect "$runs processes ${init:+(--host-init) }that end with authenticated queries in the background end cleanly ($bad did not)" [ "$bad" = 0 ]
done
bad=0
parked_runs=$((runs / 4 > 8 ? runs / 4 : 8))
for i in $(seq "$parked_runs"); do
  threads=$((1 + i % 8))
  out=$(run_built sntpexitnts --parked "$threads" 300 2>&1); code=$?
  judge "parked run $i ($threads queries)"
done
expect "$parked_runs processes that end while 1-8 queries wait in their TLS handshakes end cleanly ($bad did not)" [ "$bad" = 0 ]
finish
