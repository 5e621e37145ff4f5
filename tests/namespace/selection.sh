#!/usr/bin/env bash
# The selection against a hostile server and beside an authenticated one, end to end in network
# namespaces of this test's own, through the library (sntpseveral), the tool and (natively) the
# Python package. The project's responders at 198.18.81.2-.8, each with the skew and root
# dispersion a case needs: A 0 s +/- 50 ms, C 0 s +/- 5 ms, the hostile H -40 ms +/- 0.6 ms, two
# that agree with each other 0.5 s off, two that agree with this machine's clock (15 ms wide).
# chronyd at 198.18.82.2 serves this machine's clock with NTS, its NTP server named 198.18.82.3,
# where the project's relay holds each datagram 10 ms each way (so that its interval is about
# 10 ms wide, and the plain ones' 15 ms lie within three times it). "pool.test" lists H's address
# three times. The client namespace's hosts file is its only name service. Natively, or under Wine
# with a Wine server of the test's own (the servers are then the native build's).
# Usage: selection.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces chronyd openssl
[ "$mode" = wine ] && skip_unless_wine_prefix
source "$here/../../scripts/lib/common.sh"
source "$here/wine_in_namespace.sh"
native=$build
[ "$mode" = wine ] && native=$root/build/linux
for program in sntpresponder sntprelay; do
  [ -x "$native/$program" ] || skip "needs the native build's $program ($native/$program)"
done

client=sntp-selc-$$ servers=sntp-sels-$$ chrony=sntp-selk-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  stop_relay
  stop_all_started
  for n in "$client" "$servers" "$chrony"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work" "/etc/netns/$client"
}
trap cleanup EXIT

link() { veth_link "$client" "$@"; }
ip netns add "$client"
ip -n "$client" link set lo up
link "$servers" "sels$$" 198.18.81.1/24 198.18.81.2 198.18.81.3 198.18.81.4 198.18.81.5 \
  198.18.81.6 198.18.81.7 198.18.81.8
link "$chrony" "selk$$" 198.18.82.1/24 198.18.82.2 198.18.82.3
mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
198.18.81.2 a.test
198.18.81.3 c.test
198.18.81.4 h.test
198.18.81.4 pool.test
198.18.81.4 pool.test
198.18.81.4 pool.test
198.18.81.5 p1.test
198.18.81.6 p2.test
198.18.81.7 q1.test
198.18.81.8 q2.test
198.18.82.2 nts.test
HOSTS
printf 'hosts: files\n' >"/etc/netns/$client/nsswitch.conf"

# responder ADDRESS SKEW ROOT-DISPERSION: the project's responder on port 123.
responder() {
  local log=$work/responder-$1.log
  ip netns exec "$servers" "$native/sntpresponder" "$1" 123 "$2" answer "$3" >"$log" 2>&1 &
  started $!
  for _ in $(seq 50); do grep -q answering "$log" && return 0; sleep 0.1; done
  fail "the responder at $1 did not start: $(cat "$log")"
  finish
}
responder 198.18.81.2 0 0.05
responder 198.18.81.3 0 0.005
responder 198.18.81.4 -0.040 0.0006
responder 198.18.81.5 0.5 0.015
responder 198.18.81.6 0.5 0.015
responder 198.18.81.7 0 0.015
responder 198.18.81.8 0 0.015

pki=$work/pki
mkdir "$pki"
make_test_ca "$pki"
make_test_cert "$pki" chronyd 30 "DNS:nts.test"
[ -s "$pki/chronyd.pem" ] || { fail "the certificates could not be made"; finish; }
mkdir -p "$work/chrony/dump"
start_chronyd "$chrony" "$work/chrony" "bindaddress 198.18.82.2" "ntsserverkey $pki/chronyd.key" \
  "ntsservercert $pki/chronyd.pem" "ntsport 4460" "ntsdumpdir $work/chrony/dump" \
  "ntsntpserver 198.18.82.3" || { fail "chronyd did not serve"; finish; }
started "$server_pid"
for _ in $(seq 50); do
  ip netns exec "$chrony" ss -Hltn 'sport = :4460' | grep -q . && break
  sleep 0.1
done
start_relay "$work/relay.log" ip netns exec "$chrony" "$native/sntprelay" 198.18.82.3 123 \
  198.18.82.2 123 --up 10 --down 10 || { fail "the relay did not start"; finish; }

if [ "$mode" = wine ]; then
  wine_in_namespace "$client" "$work" || exit 1
  several() { (cd "$build" && ip netns exec "$client" wine sntpseveral.exe "$@" </dev/null | tr -d '\r'); }
  q() { (cd "$build" && ip netns exec "$client" wine sntpquery.exe "$@" </dev/null | tr -d '\r'); }
  trust=$(winepath -w "$pki/ca.pem" 2>/dev/null)
else
  several() { ip netns exec "$client" "$build/sntpseveral" "$@"; }
  q() { ip netns exec "$client" "$build/sntpquery" "$@"; }
  trust=$pki/ca.pem
fi
selection_line() { awk '$1 == "selection"' <<<"$1"; }
marks() { awk '$1 == "source" { printf "%s", $3 }' <<<"$1"; }
# holds_truth LINES TRUTH: the selection's region holds TRUTH (the servers' known skew against this
# machine's clock) and the combined offset, as the physics of the intervals promises, however
# loaded the machine is.
holds_truth() {
  selection_line "$1" | awk -v t="$2" '{ exit !($9 <= t && t <= $10 && $9 <= $8 && $8 <= $10) }'
}

# The hostile three: {A, H} and {A, C} each share a part, and no majority excludes the other;
# the answer is no answer, where it was H's -35 ms, "3 of 3 agree".
out=$(several --timeout 2000 a.test c.test h.test)
echo "$out"
check "A, C and the hostile H: outcome, reason, truechimers" \
  "$(selection_line "$out" | cut -d' ' -f2,3,6)" "3 8 0"
check "A, C and H: every one a falseticker" "$(marks "$out")" "xxx"
out=$(several --timeout 2000 a.test c.test)
echo "$out"
check "A and C alone: C chosen, A too wide to weigh in" "$(marks "$out")" "-*"
expect "A and C alone: the region holds this machine's clock and the offset" holds_truth "$out" 0
out=$(q -S -j a.test c.test h.test)
expect "the tool, A, C and H: no majority, no offset" /usr/bin/python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.argv[1].splitlines()]
assert [l["verdict"] for l in lines[:3]] == ["x", "x", "x"], lines
s = lines[3]["selection"]
assert s["reason"] == 8 and s["offset"] is None and s["truechimers"] == 0, s
' "$out"

# A pool name that lists H three times is one source, not a majority. (Wine's resolver gives the
# address once: one source there from the start.)
if [ "$mode" = native ]; then repeats=2 want_marks="x==xx" want_sources=5; else
  repeats=0 want_marks="xxx" want_sources=3; fi
out=$(several --each-address --timeout 2000 pool.test a.test c.test)
echo "$out"
check "pool.test (H three times), A, C: the marks" "$(marks "$out")" "$want_marks"
check "pool.test, A, C: no majority, of three sources" \
  "$(selection_line "$out" | cut -d' ' -f2,3,4,5)" "3 8 $want_sources 3"
out=$(q -S --each-address pool.test a.test c.test)
echo "$out"
expect "the tool, pool.test, A, C: the repeats marked =" \
  eval '[ "$(grep -cE "^= 198\.18\.81\.4: offset -0\.0(39|40)" <<<"$out")" = $repeats ]'
expect "the tool, pool.test, A, C: 3 of 3 gave a usable reply, no majority" \
  has "$out" "^selection: no majority of the servers agrees; 3 of 3 gave a usable reply$"

# chronyd with NTS beside two plain servers that agree with each other and not with it: the
# authenticated one decides. Then beside two that agree with it: all combined.
want_apart="*xx 0 0 1" want_along="*++ 0 0 1"
for row in "apart p1.test p2.test" "along q1.test q2.test"; do
  read -r name first second <<<"$row"
  out=$(several --timeout 3000 --nts-trust "$trust" nts:nts.test "$first" "$second")
  echo "$out"
  want=want_$name
  got="$(marks "$out") $(selection_line "$out" | cut -d' ' -f2,3,11)"
  check "NTS beside plain servers $name from it: marks, outcome, reason, authenticated" "$got" "${!want}"
  offset=$(selection_line "$out" | cut -d' ' -f8)
  expect "NTS beside plain servers $name from it: the offset $offset s, the region holds this machine's clock" \
    holds_truth "$out" 0
done
out=$(q -S --nts-trust "$trust" nts:nts.test p1.test p2.test)
echo "$out"
expect "the tool, nts:nts.test beside p1 and p2: chosen and authenticated" \
  has "$out" "^\* nts:nts.test \(198\.18\.82\.3\): offset .*, authenticated$"
expect "the tool: 1 of 3 agree, 1 authenticated" has "$out" "; 1 of 3 agree, 1 authenticated$"
out=$(q --check --nts-trust "$trust" nts:nts.test q1.test q2.test)
echo "$out"
expect "the tool's check: OK, 3 of 3 agree, 1 authenticated" \
  has "$out" "^SNTP OK: .*3 of 3 agree, 1 authenticated\|.* authenticated=1;;;0;3$"
out=$(q --prometheus --nts-trust "$trust" nts:nts.test p1.test p2.test)
expect "the tool's metrics: sntp_selection_authenticated 1" has "$out" "^sntp_selection_authenticated 1$"
if [ "$mode" = wine ]; then
  echo "skipped: Python, nts= per server (the Python package loads the Linux library)"
elif ldd "$build/libsntpclient.so.1" | grep -qE 'lib(a|t)san'; then
  echo "skipped: Python, nts= per server (a sanitizer's library loads only into a program built with it)"
else
  out=$(ip netns exec "$client" env SNTPCLIENT_LIBRARY="$build/libsntpclient.so.1" \
    PYTHONPATH="$here/../../python" /usr/bin/python3 -c '
import sys, sntpclient
for plain in (["p1.test", "p2.test"], ["q1.test", "q2.test"]):
    s = sntpclient.query_many(["nts.test"] + plain, nts=[True, False, False],
                              nts_trust=sys.argv[1], timeout=3.0)
    print("".join(x.verdict.mark for x in s.sources), s.authenticated, s.low <= 0 <= s.high)
' "$trust")
  check "Python, nts= per server: marks, authenticated, offset" "$out" "$(printf '*xx 1 True\n*++ 1 True')"
fi
finish
