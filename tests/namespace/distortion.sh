#!/usr/bin/env bash
# Nothing distorts a measurement (sntpdistortion): plain queries in the background of chronyd
# serving this machine's own clock in a namespace (the true offset is 0, the round trip tens of
# microseconds), one every 2 ms, beside twenty key establishments of authenticated time (each
# reading a trust file of its own) and one whose trust is a 16 MiB bundle, all in one process.
# Every plain query must be answered, lie within half its own delay of 0, and none be 5 ms off;
# the figures are printed. Then many queries at once
# (sntpmany): 10,000 in one process, of a silent server and of an answering one, each sent (the
# servers count them) or said not to be, then 100 of the answering server while the silent
# server's still wait, all answered.
# Natively, or under Wine with a Wine server of the test's own in the namespace.
# Usage: distortion.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces chronyd openssl
[ "$mode" = wine ] && skip_unless_wine_prefix
source "$here/../../scripts/lib/common.sh"
source "$here/wine_in_namespace.sh"
[ -f /etc/ssl/certs/ca-certificates.crt ] || skip "needs the system's bundle of authorities to make a large one"

client=sntp-dstc-$$ servers=sntp-dsts-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  stop_all_started
  for n in "$client" "$servers"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$client"
ip -n "$client" link set lo up
veth_link "$client" "$servers" "dst$$" 198.18.94.1/24 198.18.94.2

pki=$work/pki
mkdir "$pki"
make_test_ca "$pki"
make_test_cert "$pki" chronyd 30 "IP:198.18.94.2"
[ -s "$pki/chronyd.pem" ] || { fail "the certificates could not be made"; finish; }
trust=$work/trust
mkdir "$trust"
for i in $(seq 0 19); do cp "$pki/ca.pem" "$trust/ca-$i.pem"; done
while [ "$(stat -c %s "$trust/big.pem" 2>/dev/null || echo 0)" -lt 16777216 ]; do
  cat /etc/ssl/certs/ca-certificates.crt >>"$trust/big.pem"
done
cat "$pki/ca.pem" >>"$trust/big.pem"

chrony_dir=$work/chrony
mkdir -p "$chrony_dir/dump"
start_chronyd "$servers" "$chrony_dir" "bindaddress 198.18.94.2" "ntsserverkey $pki/chronyd.key" \
  "ntsservercert $pki/chronyd.pem" "ntsport 4460" "ntsdumpdir $chrony_dir/dump" || { fail "chronyd did not start"; finish; }
started "$server_pid"
for _ in $(seq 50); do
  ip netns exec "$servers" ss -Hltn 'sport = :4460' | grep -q . && break
  sleep 0.1
done

if [ "$mode" = wine ]; then
  wine_in_namespace "$client" "$work" || { fail "no Wine server in the namespace"; finish; }
  in_client() { (cd "$build" && ip netns exec "$client" wine "$1.exe" "${@:2}" </dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}"); }
  path() { local p=${1//\//\\}; echo "Z:$p"; }
else
  in_client() { ip netns exec "$client" "$build/$1" "${@:2}"; }
  path() { echo "$1"; }
fi

out=$(in_client sntpdistortion 198.18.94.2 198.18.94.2 "$(path "$trust")" 300 0)
echo "alone: $out"
out=$(in_client sntpdistortion 198.18.94.2 198.18.94.2 "$(path "$trust")" 300)
echo "$out"
expect "plain queries beside key establishments and a 16 MiB trust read: every one answered, each within half its delay of this machine's clock" \
  has "$out" "^ok$"
# The round trip to the server takes tens of microseconds: no offset of 5 ms comes from the
# network. Under Wine every socket's wait passes through the Wine server, which the workers' TLS
# connections and file reads keep busy too: there the median stays under a millisecond, and no
# more than one query in ten is 5 ms off (seen: 0 to 14 of 300; before the exchanges had a thread
# to themselves, the median was 65 ms and 278 of 300 were).
median=$(sed -n 's/.*|offset| median \([0-9.]*\) us.*/\1/p' <<<"$out")
off=$(sed -n 's/.*more than 5 ms off: \([0-9]*\);.*/\1/p' <<<"$out")
if [ "$mode" = native ]; then
  expect "not one of them more than 5 ms off ($off)" [ "$off" = 0 ]
else
  expect "their median |offset| under 1 ms ($median us), at most 30 of 300 more than 5 ms off ($off)" \
    eval 'awk -v m="$median" "BEGIN { exit !(m < 1000) }" && [ "$off" -le 30 ]'
fi

# Two servers of the test's own that count what reaches them, each with room for every request:
# one silent on port 9123, one that answers on port 9124 as a server does (the origin echoes the
# request's transmit time, its clock this machine's). Each writes its count when told to end.
counting_server() {
  exec ip netns exec "$servers" /usr/bin/python3 -u - "$@" <<'PY'
import signal, socket, struct, sys, time
port, answer, out = int(sys.argv[1]), sys.argv[2] == "answer", sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
s.bind(("198.18.94.2", port))
count = 0
def end(*_):
    open(out, "w").write("%d\n" % count)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
print("counting", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    count += 1
    if not answer or len(data) < 48:
        continue
    now = time.time() + 2208988800
    stamp = struct.pack("!II", int(now), int((now % 1) * 2**32))
    s.sendto(bytes([0x24, 2, 0, 0]) + bytes(20) + data[40:48] + stamp + stamp, peer)
PY
}
counting_server 9123 silent "$work/silent.count" >"$work/silent.log" 2>&1 &
silent_pid=$!
started "$silent_pid"
counting_server 9124 answer "$work/answering.count" >"$work/answering.log" 2>&1 &
answering_pid=$!
started "$answering_pid"
for _ in $(seq 50); do grep -q counting "$work/silent.log" && grep -q counting "$work/answering.log" && break; sleep 0.1; done
out=$(in_client sntpmany 198.18.94.2:9123 198.18.94.2:9124 10000 4000)
echo "$out"
kill -TERM "$silent_pid" "$answering_pid"
wait "$silent_pid" "$answering_pid" 2>/dev/null
silent_got=$(cat "$work/silent.count" 2>/dev/null)
answering_got=$(cat "$work/answering.count" 2>/dev/null)
echo "the silent server received $silent_got requests, the answering one $answering_got"
# figure GROUP N: the N-th number of sntpmany's line for the group (answered, timed out, not
# sent, otherwise).
figure() {
  local n=$2 line
  line=$(grep "^$1: " <<<"$out")
  # shellcheck disable=SC2046
  set -- $(tr -cs '0-9' ' ' <<<"$line")
  echo "${!n}"
}
expect "10,000 of a silent server: each timed out and was received, or says it was not sent ($(grep '^silent:' <<<"$out"))" \
  eval '[ "$(figure silent 2)" = "$silent_got" ] && [ $(($(figure silent 2) + $(figure silent 3))) = 10000 ]'
expect "10,000 of an answering server beside them: each request received, or said not sent ($(grep '^answering:' <<<"$out"))" \
  eval '[ $(($(figure answering 1) + $(figure answering 2) + 100)) = "$answering_got" ] && [ $(($(figure answering 1) + $(figure answering 2) + $(figure answering 3))) = 10000 ]'
expect "then 100 of the answering server, while the silent server's 10,000 still waited: all answered" \
  eval 'has "$out" "^then: 100 answered" && has "$out" "still waited"'
expect "nothing ended otherwise" has "$out" "^ok$"
finish
