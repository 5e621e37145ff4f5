#!/usr/bin/env bash
# Several servers at once (QueryServersEx, through sntpseveral) in network namespaces of this
# test's own: a client namespace whose hosts file is its only name service, the project's
# responders at 198.18.77.2-.8 behind one veth pair (two that answer, one silent, one sending a
# "RATE" kiss, one unsynchronised, one 5 s off, one more that answers), chronyd at 198.18.78.2 and
# ntpsec's ntpd at 198.18.79.2 behind veth pairs of their own, both serving this machine's clock.
# "pool.test" names five of the responders' addresses. Natively, or under Wine with a Wine server
# of the test's own in the client namespace (the responders are then the native build's).
# Usage: several.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces chronyd
[ "$mode" = wine ] && skip_unless_wine_prefix
source "$here/../../scripts/lib/common.sh"
source "$here/wine_in_namespace.sh"
responder=$build/sntpresponder
[ "$mode" = wine ] && responder=$root/build/linux/sntpresponder
[ -x "$responder" ] || skip "needs the native build's sntpresponder ($responder)"

client=sntp-sevc-$$ servers=sntp-sevs-$$ chrony=sntp-sevk-$$ ntpsec=sntp-sevn-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  stop_all_started
  for n in "$client" "$servers" "$chrony" "$ntpsec"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work" "/etc/netns/$client"
}
trap cleanup EXIT

# link NAMESPACE NAME CLIENT-ADDRESS/PREFIX ADDRESS...: a veth pair from the client namespace.
link() { veth_link "$client" "$@"; }
ip netns add "$client"
ip -n "$client" link set lo up
link "$servers" "sevr$$" 198.18.77.1/24 198.18.77.2 198.18.77.3 198.18.77.4 198.18.77.5 \
  198.18.77.6 198.18.77.7 198.18.77.8
link "$chrony" "sevk$$" 198.18.78.1/30 198.18.78.2
mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
198.18.77.2 pool.test
198.18.77.3 pool.test
198.18.77.4 pool.test
198.18.77.5 pool.test
198.18.77.6 pool.test
198.18.77.7 falseticker.test
198.18.77.8 good.test
HOSTS
printf 'hosts: files\n' >"/etc/netns/$client/nsswitch.conf"

# responder ADDRESS SKEW MODE: the project's responder on port 123 in the servers' namespace.
responder() {
  local log=$work/responder-$1.log
  ip netns exec "$servers" "$responder" "$1" 123 "$2" "$3" >"$log" 2>&1 &
  started $!
  for _ in $(seq 50); do grep -q answering "$log" && return 0; sleep 0.1; done
  fail "the responder at $1 did not start: $(cat "$log")"
  finish
}
responder 198.18.77.2 0 answer
responder 198.18.77.3 0 answer
responder 198.18.77.4 0 silent
responder 198.18.77.5 0 RATE
responder 198.18.77.6 0 unsynchronised
responder 198.18.77.7 5 answer
responder 198.18.77.8 0 answer
mkdir "$work/chrony"
start_chronyd "$chrony" "$work/chrony" || { fail "chronyd did not serve"; finish; }
started "$server_pid"
sources=("good.test" "falseticker.test" "198.18.78.2")
if [ -x "$ntpsec_ntpd" ]; then
  link "$ntpsec" "sevn$$" 198.18.79.1/30 198.18.79.2
  mkdir "$work/ntpsec"
  start_ntpd "$ntpsec" "$work/ntpsec" "tos orphan 8 orphanwait 1" || { fail "ntpd did not serve"; finish; }
  started "$server_pid"
  sources+=("198.18.79.2")
else
  echo "note: ntpsec's ntpd is not unpacked (scripts/setup does it): chronyd alone beside the responders"
fi

if [ "$mode" = wine ]; then
  wine_in_namespace "$client" "$work" || exit 1
  several() { (cd "$build" && ip netns exec "$client" wine sntpseveral.exe "$@" </dev/null | tr -d '\r'); }
else
  several() { ip netns exec "$client" "$build/sntpseveral" "$@"; }
fi
# field LINES KIND INDEX FIELD: a field of sntpseveral's "source INDEX ..." or "selection" line.
source_line() { awk -v i="$2" '$1 == "source" && $2 == i' <<<"$1"; }
selection_line() { awk '$1 == "selection"' <<<"$1"; }

# A pool name, each address a source: the two that answer agree; the silent one, the kiss and the
# unsynchronised one say why, and cost no more than the one limit.
t0=$EPOCHREALTIME
out=$(several --each-address --timeout 1000 pool.test)
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
echo "$out"
check "pool name, each address a source: the selection (outcome reason sources usable truechimers)" \
  "$(selection_line "$out" | cut -d' ' -f2-6)" "0 0 5 2 2"
# Truechimers ('*' chosen or '+') are the two that answer, every other source is '?'.
check "pool name: the verdicts, a truechimer as +" \
  "$(awk '$1 == "source" { printf "%s", $3 }' <<<"$out" | tr '*' '+')" \
  "$(awk '$1 == "source" { printf "%s", ($7 == "198.18.77.2" || $7 == "198.18.77.3") ? "+" : "?" }' <<<"$out")"
for row in "198.18.77.4 1 1" "198.18.77.5 3 4" "198.18.77.6 3 5"; do
  read -r address outcome reason <<<"$row"
  check "pool name: $address (outcome reason)" \
    "$(awk -v a="$address" '$1 == "source" && $7 == a { print $4, $5 }' <<<"$out")" "$outcome $reason"
done
check "pool name: the kiss names its code" "$(awk '$1 == "source" && $7 == "198.18.77.5" { print $8 }' <<<"$out")" RATE
expect "pool name: within one limit ($took s for a 1000 ms limit)" within "$took" 0 1.9
out=$(several --timeout 1000 pool.test)
check "pool name, one source: the first address answers" "$(selection_line "$out" | cut -d' ' -f2-6)" "0 0 1 1 1"

# ntpd in orphan mode calls itself synchronised within seconds ("INIT" until then).
if [ -x "$ntpsec_ntpd" ]; then
  for _ in $(seq 20); do
    [ "$(selection_line "$(several --timeout 500 198.18.79.2)" | cut -d' ' -f2)" = 0 ] && break
    sleep 1
  done
fi

# The responders beside chronyd (and ntpd): the one 5 s off is the falseticker, the others agree
# on this machine's clock.
out=$(several --timeout 2000 "${sources[@]}")
echo "$out"
n=${#sources[@]}
check "beside real servers: the selection (outcome reason sources usable truechimers)" \
  "$(selection_line "$out" | cut -d' ' -f2-6)" "0 0 $n $n $((n - 1))"
check "beside real servers: the one 5 s off is the falseticker" "$(source_line "$out" 1 | cut -d' ' -f3)" x
offset=$(selection_line "$out" | cut -d' ' -f8)
expect "beside real servers: the combined offset $offset s is this machine's clock's (within 10 ms)" \
  near "$offset" 0 0.01
expect "beside real servers: [low, high] holds it" \
  awk -v o="$offset" -v l="$(selection_line "$out" | cut -d' ' -f9)" \
  -v h="$(selection_line "$out" | cut -d' ' -f10)" 'BEGIN { exit !(l <= o && o <= h) }'

# Two that disagree: no majority, and no offset.
out=$(several --timeout 1000 good.test falseticker.test)
check "two that disagree: outcome 3, NO_MAJORITY, no truechimer" \
  "$(selection_line "$out" | cut -d' ' -f2,3,6,8)" "3 8 0 0.000000"
finish
