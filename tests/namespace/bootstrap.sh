#!/usr/bin/env bash
# Authenticated time on a machine whose clock is years off, against chronyd serving NTS in a
# network namespace of this test's own, with certificates it makes (valid 30 days from today):
# the client's clock moved with faketime (the process's clock, OpenSSL's with it) 3 years back
# and 5 years ahead. Without --nts-bootstrap the refusal names this machine's clock; with it the
# two independent servers' agreed time is answered, authenticated, and each rule that guards it
# refuses what it must: one server alone, one key on two names, a certificate that is not valid
# at its server's own time, plain servers that would outvote. On a right clock the flag changes
# no verdict. The client namespace's hosts file is its only name service.
# Usage: bootstrap.sh BUILD-DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces chronyd openssl faketime
source "$here/../../scripts/lib/common.sh"

client=sntp-bootc-$$ servers=sntp-boots-$$
work=$(mktemp -d)
cleanup() {
  stop_all_started
  for n in "$client" "$servers"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work" "/etc/netns/$client"
}
trap cleanup EXIT

ip netns add "$client"
ip -n "$client" link set lo up
veth_link "$client" "$servers" "boot$$" 198.18.93.1/24 198.18.93.2 198.18.93.3 198.18.93.4 \
  198.18.93.5 198.18.93.6 198.18.93.7
mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
198.18.93.2 a.test
198.18.93.3 b.test
198.18.93.4 c.test
198.18.93.5 x.test
198.18.93.6 plain1.test
198.18.93.7 plain2.test
HOSTS
printf 'hosts: files\n' >"/etc/netns/$client/nsswitch.conf"

# The certificates, from a CA made 400 days ago for 800 days: a's and b's for their names, valid
# 30 days from today; c.test serves with b's key and certificate (b's name and c's on it), so that
# b and c are one voice; x's certificate, made with the clock 400 days back, expired a year ago.
pki=$work/pki
mkdir "$pki"
faketime -f "-400d" bash -c "source '$here/../lib/checks.sh'; make_test_key -x509 -keyout '$pki/ca.key' \
  -out '$pki/ca.pem' -days 800 -subj '/CN=bootstrap test CA'"
make_test_cert "$pki" a 30 "DNS:a.test"
make_test_cert "$pki" b 30 "DNS:b.test,DNS:c.test"
faketime -f "-400d" bash -c "source '$here/../lib/checks.sh'; make_test_cert '$pki' x 30 DNS:x.test"
for name in a b x; do [ -s "$pki/$name.pem" ] || { fail "the certificate $name could not be made"; finish; }; done

# serve ADDRESS NAME CERTIFICATE: chronyd serving NTS at ADDRESS (key establishment on 4460).
serve() {
  local dir=$work/chrony-$2
  mkdir -p "$dir/dump" "$dir/socket"
  chmod 700 "$dir/socket"
  start_chronyd "$servers" "$dir" "bindaddress $1" "bindcmdaddress $dir/socket/chronyd.sock" \
    "ntsserverkey $pki/$3.key" "ntsservercert $pki/$3.pem" "ntsport 4460" \
    "ntsdumpdir $dir/dump" || { fail "chronyd ($2) did not start"; finish; }
  started "$server_pid"
  for _ in $(seq 50); do
    ip netns exec "$servers" ss -Hltn "src $1:4460" | grep -q . && return 0
    sleep 0.1
  done
  fail "chronyd ($2) did not serve NTS"
  finish
}
serve 198.18.93.2 a a
serve 198.18.93.3 b b
serve 198.18.93.4 c b
serve 198.18.93.5 x x
# Two plain servers that agree with each other, 1000 s away from the truth.
for address in 198.18.93.6 198.18.93.7; do
  ip netns exec "$servers" "$build/sntpresponder" "$address" 123 1000 answer \
    >"$work/responder-$address.log" 2>&1 &
  started $!
  for _ in $(seq 50); do grep -q answering "$work/responder-$address.log" && break; sleep 0.1; done
done

# q SHIFT ARGUMENT...: sntpquery in the client namespace, its clock moved by SHIFT (faketime's
# offsets: -1095d, +1826d; 0 for the right clock).
q() {
  local shift=$1
  shift
  if [ "$shift" = 0 ]; then
    ip netns exec "$client" "$build/sntpquery" "$@"
  else
    ip netns exec "$client" faketime -f "$shift" "$build/sntpquery" "$@"
  fi
}
trust=(--nts-trust "$pki/ca.pem" -t 3)
# selection TEXT FIELD...: the selection line's fields in sntpquery's JSON lines.
selection() {
  grep '"selection"' <<<"$1" | /usr/bin/python3 -c '
import json, sys
s = json.loads(sys.stdin.read())["selection"]
print(" ".join("null" if s.get(f) is None else str(s.get(f)) for f in sys.argv[1:]))' "${@:2}"
}

# The clock 3 years behind and 5 years ahead: what the offset must be (seconds).
declare -A truth=([-1095d]=94608000 [+1826d]=-157766400)
for shift in -1095d +1826d; do
  want=${truth[$shift]}
  out=$(q "$shift" --nts "${trust[@]}" a.test 2>&1); code=$?
  echo "$out"
  check "clock $shift, no bootstrap: refused" "$code" 3
  if [ "$shift" = -1095d ]; then state="is not yet valid"; else state="has expired"; fi
  expect "clock $shift, no bootstrap: the refusal names the span and this machine's clock" \
    has "$out" "certificate $state \(valid [0-9-]+ to [0-9-]+; this machine's clock reads [0-9-]+; if wrong, see bootstrap\)"

  out=$(q "$shift" -j --nts --nts-bootstrap "${trust[@]}" a.test b.test); code=$?
  echo "$out"
  check "clock $shift, bootstrap of a and b: outcome" "$code" 0
  check "clock $shift, bootstrap: both authenticated and believed" \
    "$(grep -v '"selection"' <<<"$out" | json_lines authenticated verdict | tr '+-' '**' | sort -u)" "True *"
  check "clock $shift, bootstrap: the selection says so" \
    "$(selection "$out" bootstrapped nts_asked nts_authenticated)" "True 2 2"
  expect "clock $shift, bootstrap: the offset is the clock's error ($want s) within 0.1 s" \
    near "$(selection "$out" offset)" "$want" 0.1

  # Plain servers are reported but do not vote: two of them agreeing on another time do not
  # outvote the two authenticated ones, nor make one authenticated server enough.
  out=$(q "$shift" -j --nts-bootstrap "${trust[@]}" nts:a.test nts:b.test plain1.test plain2.test); code=$?
  echo "$out"
  check "clock $shift, bootstrap with two plain servers beside: outcome" "$code" 0
  expect "clock $shift, bootstrap with two plain servers: the authenticated time" \
    near "$(selection "$out" offset)" "$want" 0.1
  out=$(q "$shift" -j --nts-bootstrap "${trust[@]}" nts:a.test plain1.test plain2.test 2>&1); code=$?
  echo "$out"
  check "clock $shift, one authenticated server and two plain: no majority" "$code" 3
  check "clock $shift, one authenticated server: the detail" "$(selection "$out" reason detail)" \
    "8 a bootstrap needs two independent authenticated servers that agree; 1 answered"
done

shift=-1095d
want=${truth[$shift]}
# One key on two names is one voice.
out=$(q "$shift" -j --nts --nts-bootstrap "${trust[@]}" b.test c.test 2>&1); code=$?
echo "$out"
check "one key on two names: no majority" "$code" 3
check "one key on two names: the detail" "$(selection "$out" detail)" \
  "a bootstrap needs two independent authenticated servers that agree; 1 answered (one name or one key is one server)"
# ... and beside a, b and c are one voice that agrees: two voices, the answer.
out=$(q "$shift" -j --nts --nts-bootstrap "${trust[@]}" a.test b.test c.test); code=$?
check "a beside b and c (one key): outcome" "$code" 0
expect "a beside b and c: the authenticated time" near "$(selection "$out" offset)" "$want" 0.1

# A certificate that expired a year before the server's own time: refused for it, whatever this
# machine's clock says; a and b still answer.
out=$(q "$shift" -j --nts --nts-bootstrap "${trust[@]}" a.test b.test x.test); code=$?
echo "$out"
check "an expired certificate beside a and b: the answer stands" "$code" 0
x_line=$(grep '"x.test"' <<<"$out")
check "x.test: refused for its certificate" "$(json_lines reason <<<"$x_line")" 10
expect "x.test: not valid at the server's own time" \
  has "$(json_field detail "$x_line")" "certificate not valid at the server's own time"

# Asked for NTS, told when it did not happen: one NTS server refused, two plain ones answer.
out=$(q "$shift" -S nts:a.test plain1.test plain2.test "${trust[@]}" 2>&1); code=$?
echo "$out"
check "NTS refused, plain servers answer: outcome" "$code" 0
expect "NTS refused: the selection line says so" has "$out" "asked 1 server with NTS, 0 authenticated"
out=$(q "$shift" --check -w 100000000 -c 200000000 -S nts:a.test plain1.test plain2.test "${trust[@]}" 2>&1); code=$?
echo "$out"
check "NTS refused: --check" "$code" 1
expect "NTS refused: --check says why" has "$out" "^SNTP WARNING: .*asked 1 server with NTS, 0 authenticated"

# A right clock: the same verdicts with and without the flag (the two-server rule still holds).
plain=$(q 0 -j -S --nts "${trust[@]}" a.test b.test x.test); code_plain=$?
boot=$(q 0 -j --nts --nts-bootstrap "${trust[@]}" a.test b.test x.test); code_boot=$?
echo "$plain"
echo "$boot"
check "right clock: the same outcome with and without bootstrap" "$code_boot" "$code_plain"
# (Which of two that agree is chosen, and whether one is near enough to the chosen one's root
# distance to be combined, depends on the delays of the moment: *, + and - are one, believed.)
verdicts() { grep -v '"selection"' <<<"$1" | json_lines host reason verdict | tr '+-' '**'; }
check "right clock: the same verdicts" "$(verdicts "$boot")" "$(verdicts "$plain")"
expect "right clock: the offset is within half the delay of zero" within_half_delay \
  "$(selection "$boot" offset)" 0 "$(grep '"a.test"' <<<"$boot" | json_lines delay)"
out=$(q 0 -j --nts --nts-bootstrap "${trust[@]}" a.test 2>&1); code=$?
check "right clock, one server: bootstrap still needs two" "$code" 3
finish
