#!/usr/bin/env bash
# A query in the background closed while its name look-up waits in the resolver (sntpbackground),
# in a network namespace of this test's own whose only name server is the test's, on 127.0.0.1:53:
# it answers "slow.test" with 127.0.0.1 after a second. The resolver's call cannot be interrupted:
# the close must return at once all the same, the query must send nothing when the answer comes,
# and its thread must end then. Natively, or under Wine with a Wine server of the test's own in
# the namespace.
# Usage: background_resolving.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces
[ "$mode" = wine ] && skip_unless_wine_prefix
source "$here/../../scripts/lib/common.sh"
source "$here/wine_in_namespace.sh"

ns=sntp-bgr-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  stop_all_started
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work" "/etc/netns/$ns"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' >"/etc/netns/$ns/resolv.conf"

# The late name server: A for slow.test is 127.0.0.1, AAAA none, each after a second.
ip netns exec "$ns" /usr/bin/python3 -u - >"$work/dns.log" 2>&1 <<'PY' &
import socket, struct, threading, time
printing = threading.Lock()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("answering", flush=True)
def answer(query, peer):
    time.sleep(1.0)
    ident, _, qd = struct.unpack("!HHH", query[:6])
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
    question = query[12:end + 5]
    records = b""
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1 if records else 0, 0, 0)
    s.sendto(header + question + records, peer)
    with printing:  # one whole line at a time: the answers of A and AAAA come together
        print("answered type %d" % qtype, flush=True)
while True:
    query, peer = s.recvfrom(512)
    threading.Thread(target=answer, args=(query, peer), daemon=True).start()
PY
started $!
for _ in $(seq 50); do grep -q answering "$work/dns.log" && break; sleep 0.1; done
grep -q answering "$work/dns.log" || { fail "the name server did not start: $(cat "$work/dns.log")"; finish; }

if [ "$mode" = wine ]; then
  wine_in_namespace "$ns" "$work" || finish
  out=$(cd "$build" && ip netns exec "$ns" wine sntpbackground.exe slow.test </dev/null 2>&1 | tr -d '\r')
else
  out=$(ip netns exec "$ns" "$build/sntpbackground" slow.test 2>&1)
fi
status=$?
echo "$out"
check "sntpbackground's exit status" "$status" 0
# (The server tells its answer after it has sent it: on a loaded machine the line may come late.)
for _ in $(seq 50); do grep -q "answered type 1" "$work/dns.log" && break; sleep 0.1; done
grep -q "answered type 1" "$work/dns.log" || fail "the name server was never asked: $(cat "$work/dns.log")"
finish
