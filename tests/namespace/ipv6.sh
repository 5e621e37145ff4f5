#!/usr/bin/env bash
# The extended query over IPv6: chronyd, serving its own clock, in a network namespace this test
# makes, at 2001:db8:5::2 behind a veth pair from a client namespace at 2001:db8:5::1 (addresses of
# the documentation range, assigned here), and at the link-local fe80::5:2. Asked by address, by
# link-local address with and without a zone, and by names of the client's own hosts file (its
# name service is that file alone, so no look-up leaves the machine): one name whose first address
# is dead and whose second answers, one that does not exist, and one without an IPv6 address.
# Natively, or under Wine with a Wine server of the test's own in the client namespace.
# Usage: ipv6.sh native PATH-TO-extended_query | ipv6.sh wine PATH-TO-extended_query.exe
set -uo pipefail
mode=$1
query=$2
export TZ=UTC

source "$(dirname "$0")/../lib/checks.sh"
skip_unless_namespaces chronyd
[ "$mode" = wine ] && skip_unless_wine_prefix
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$(dirname "$0")/wine_in_namespace.sh"
client=sntp-v6c-$$
server=sntp-v6s-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work" "/etc/netns/$client"
}
trap cleanup EXIT

ip netns add "$client"
ip netns add "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip link add "sntp6a$$" netns "$client" type veth peer name "sntp6b$$" netns "$server"
ip -n "$client" -6 addr add 2001:db8:5::1/64 dev "sntp6a$$" nodad
ip -n "$server" -6 addr add 2001:db8:5::2/64 dev "sntp6b$$" nodad
ip -n "$client" -6 addr add fe80::5:1/64 dev "sntp6a$$" nodad
ip -n "$server" -6 addr add fe80::5:2/64 dev "sntp6b$$" nodad
ip -n "$client" link set "sntp6a$$" up
ip -n "$server" link set "sntp6b$$" up
mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
2001:db8:5::2 timeserver.test
2001:db8:5::3 dualstack.test
2001:db8:5::2 dualstack.test
127.0.0.1 v4only.test
HOSTS
printf 'hosts: files\n' >"/etc/netns/$client/nsswitch.conf"

start_chronyd "$server" "$work" || exit 1

if [ "$mode" = wine ]; then
  wine_in_namespace "$client" "$work" || exit 1
  run() { (cd "$(dirname "$query")" && ip netns exec "$client" wine "$query" "$@" </dev/null | tr -d '\r'); }
  tool() { (cd "$(dirname "$query")" && ip netns exec "$client" wine sntpquery.exe "$@" </dev/null | tr -d '\r'); }
else
  run() { ip netns exec "$client" "$query" "$@"; }
  tool() { ip netns exec "$client" "$(dirname "$query")/sntpquery" "$@"; }
fi

# extended_query prints offset and delay of each usable reply; the server's clock is this machine's.
for target in "[2001:db8:5::2]" "[2001:db8:5::2]:123" "2001:db8:5::2" "timeserver.test"; do
  output=$(run "$target" 1 2>"$work/stderr")
  code=$?
  read -r offset delay <<<"$(printf '%s\n' "$output" | head -n 1)"
  output="$output $(cat "$work/stderr")"
  # SNTP's error is at most half the round trip (the first packet may wait for neighbour
  # discovery on the way there).
  if [ "$code" = 0 ] &&
    awk -v o="$offset" -v d="$delay" 'BEGIN { if (o < 0) o = -o; exit !(o <= d / 2 + 0.002) }'; then
    echo "ok: $target: offset $offset s, delay $delay s"
  else
    fail "$target: exit $code, output: $output"
  fi
done
field() { json_field "$2" "$1"; }  # field JSON NAME
check_answer() {  # check_answer WHAT JSON EXPECTED-OUTCOME EXPECTED-ADDRESS
  if [ "$(field "$2" outcome)" = "$3" ] && [ "$(field "$2" address)" = "$4" ]; then
    echo "ok: $1"
  else
    fail "$1: $2"
  fi
}

# A link-local server asked without a zone answers from the interface's zone: that is its answer.
out=$(tool -j -t 2 "fe80::5:2")
check_answer "link-local without a zone: answered" "$out" 0 "fe80::5:2"
out=$(tool -j -t 2 "fe80::5:2%sntp6a$$")
[ "$mode" = wine ] || check_answer "link-local with its zone: answered" "$out" 0 "fe80::5:2%sntp6a$$"

# The first address of the name is dead: the next is asked after the stagger, within the limit.
started=$(date +%s%N)
out=$(tool -j -t 2 "dualstack.test")
took=$(( ($(date +%s%N) - started) / 1000000 ))
check_answer "a name whose first address is dead and second answers: answered in $took ms" "$out" 0 "2001:db8:5::2"

# A server on a network this side has no route to: NETWORK, in the system's words.
out=$(tool -j "[2001:db8:7::2]")
check_answer "no route to the server: NETWORK ($(field "$out" detail))" "$out" 2 "2001:db8:7::2"
if [ "$(field "$out" system_error)" != 0 ] && [ -n "$(field "$out" detail)" ]; then
  echo "ok: no route: the system's code and words"
else
  fail "no route: no code or words: $out"
fi

# What did not resolve says why, in the resolver's words.
out=$(tool -j "nowhere.test")
nowhere=$(field "$out" detail)
check_answer "a name that does not exist: RESOLVE ($nowhere)" "$out" 3 "" 
out=$(tool -j -6 "v4only.test")
v4only=$(field "$out" detail)
check_answer "a name without an IPv6 address: RESOLVE ($v4only)" "$out" 3 ""
# A resolver that fails (the name service asks a server on the namespace's own loopback, where
# none listens) says so too.
printf 'hosts: files dns\n' >"/etc/netns/$client/nsswitch.conf"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$client/resolv.conf"
out=$(tool -j "nowhere.test")
failing=$(field "$out" detail)
check_answer "a resolver that fails: RESOLVE ($failing)" "$out" 3 ""
if [ -n "$nowhere" ] && [ -n "$v4only" ] && [ -n "$failing" ] &&
  [ "$nowhere" != "$v4only" ] && [ "$nowhere" != "$failing" ] && [ "$v4only" != "$failing" ]; then
  echo "ok: the three are told apart"
else
  fail "the three are not told apart: '$nowhere', '$v4only', '$failing'"
fi
finish
