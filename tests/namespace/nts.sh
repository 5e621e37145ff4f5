#!/usr/bin/env bash
# Authenticated time (NTS) against real servers in network namespaces of this test's own, with a
# certificate authority and certificates it makes: chronyd at 198.18.91.2 (its NTP server named
# 198.18.91.3 in the key establishment, where the project's relay passes the datagrams on, so that
# the test sees and spoils them), ntpsec's ntpd at 198.18.92.2, and openssl s_server at
# 198.18.91.2 on ports of their own (TLS 1.2 only, another ALPN, an expired certificate). The
# client namespace's hosts file is its only name service. Natively, or under Wine with a Wine
# server of the test's own (the relay is then the native build's), where the Windows store of
# trusted root authorities is also the system's trust: a CA the test adds to its prefix's store.
# Usage: nts.sh native|wine BUILD-DIR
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
[ -x "$native/sntprelay" ] || skip "needs the native build's sntprelay ($native/sntprelay)"

client=sntp-ntsc-$$ servers=sntp-ntss-$$ ntpsec=sntp-ntsn-$$
work=$(mktemp -d)
cleanup() {
  stop_wine_in_namespace
  stop_relay
  stop_all_started
  for n in "$client" "$servers" "$ntpsec"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work" "/etc/netns/$client"
}
trap cleanup EXIT

# link NAMESPACE NAME CLIENT-ADDRESS/PREFIX ADDRESS...: a veth pair from the client namespace.
link() { veth_link "$client" "$@"; }
ip netns add "$client"
ip -n "$client" link set lo up
link "$servers" "ntss$$" 198.18.91.1/24 198.18.91.2 198.18.91.3
mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
198.18.91.2 nts.test other.test tls12.test alpn.test expired.test
198.18.92.2 ntpsec.test
2001:db8:91::7 dual.test
198.18.91.2 dual.test
HOSTS
printf 'hosts: files\n' >"/etc/netns/$client/nsswitch.conf"

# The certificates: a CA of the test's own, and another that signed nothing here.
pki=$work/pki
mkdir "$pki"
make_test_ca "$pki"
make_test_key -x509 -keyout "$pki/other-ca.key" -out "$pki/other-ca.pem" -days 30 -subj "/CN=another CA"
cert() { make_test_cert "$pki" "$@"; }
cert chronyd 30 "DNS:nts.test,DNS:tls12.test,DNS:alpn.test,DNS:dual.test,IP:198.18.91.2"
cert ntpsec 30 "DNS:ntpsec.test,IP:198.18.92.2"
cert expired -1 "DNS:expired.test"
[ -s "$pki/expired.pem" ] && [ -s "$pki/chronyd.pem" ] || { fail "the certificates could not be made"; finish; }

# chronyd, NTS on port 4460; its NTP server is named 198.18.91.3, where the relay listens.
chrony_dir=$work/chrony
start_chrony() {
  mkdir -p "$chrony_dir/dump" "$chrony_dir/socket"
  chmod 700 "$chrony_dir/socket"
  start_chronyd "$servers" "$chrony_dir" "bindaddress 198.18.91.2" \
    "bindcmdaddress $chrony_dir/socket/chronyd.sock" "ntsserverkey $pki/chronyd.key" \
    "ntsservercert $pki/chronyd.pem" "ntsport 4460" "ntsdumpdir $chrony_dir/dump" \
    "ntsntpserver 198.18.91.3" || return 1
  chrony_pid=$server_pid
  started "$chrony_pid"
  # NTS-KE serves shortly after NTP does.
  for _ in $(seq 50); do
    ip netns exec "$servers" ss -Hltn 'sport = :4460' | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
start_chrony || { fail "chronyd did not serve NTS"; finish; }
# ke_connections: the NTS-KE connections chronyd has accepted.
ke_connections() {
  ip netns exec "$servers" chronyc -h "$chrony_dir/socket/chronyd.sock" serverstats 2>/dev/null |
    awk -F: '/NTS-KE connections accepted/ { gsub(/ /, "", $2); print $2 }'
}

relay=$native/sntprelay
relay_log=$work/relay.log
relay_up() { start_relay "$relay_log" ip netns exec "$servers" "$relay" 198.18.91.3 123 198.18.91.2 123 --trace 1 "$@"; }
relay_up || finish

# q ARGUMENT...: sntpquery in the client namespace; calls ARGUMENT...: sntpntscalls there; path
# FILE: FILE as the program sees it (under Wine, on drive Z:).
if [ "$mode" = wine ]; then
  wine_in_namespace "$client" "$work" || { fail "no Wine server in the namespace"; finish; }
  # (Line by line: a script reads the lines of a program still running.)
  in_client() { (cd "$build" && ip netns exec "$client" wine "$1.exe" "${@:2}" </dev/null | stdbuf -oL tr -d '\r'; exit "${PIPESTATUS[0]}"); }
  path() { local p=${1//\//\\}; echo "Z:$p"; }
else
  in_client() { ip netns exec "$client" "$build/$1" "${@:2}"; }
  path() { echo "$1"; }
fi
q() { in_client sntpquery "$@"; }
calls() { in_client sntpntscalls "$@"; }
trust=(--nts-trust "$(path "$pki/ca.pem")")
# What starting a program costs (a Wine process takes a good part of a second), which the bounds on
# a call's time below add to their own.
started_at=$(date +%s%N)
q --version >/dev/null
start_ms=$((($(date +%s%N) - started_at) / 1000000))

# By name and by address: authenticated, one key establishment each.
for host in nts.test 198.18.91.2; do
  out=$(q -j --nts "${trust[@]}" -t 2 "$host")
  echo "$out"
  check "$host: outcome, reason, authenticated" \
    "$(json_lines outcome reason authenticated <<<"$out")" "0 0 True"
  check "$host: the NTP server is the one the key establishment named" "$(json_field address "$out")" 198.18.91.3
  expect "$host: the offset within half the delay of this machine's clock (chronyd serves it)" \
    within_half_delay "$(json_field offset "$out")" 0 "$(json_field delay "$out")"
done
check "two processes, two key establishments" "$(ke_connections)" 2

# The DLL reads no OpenSSL configuration: a key establishment looks for no openssl.cnf anywhere
# (a path of the build machine's, or one that any user of a Windows machine may create).
if [ "$mode" = wine ] && command -v strace >/dev/null; then
  out=$(cd "$build" && strace -f -qq -e trace=%file -o "$work/files.trace" \
    ip netns exec "$client" wine sntpquery.exe -j --nts "${trust[@]}" -t 2 nts.test </dev/null | tr -d '\r')
  check "traced: an authenticated answer" "$(json_lines outcome authenticated <<<"$out")" "0 True"
  expect "traced: the DLL was loaded, and no openssl.cnf was looked for ($(grep -c 'openssl\.cnf' "$work/files.trace"))" \
    eval 'grep -q "sntpclient\.dll" "$work/files.trace" && ! grep -q "openssl\.cnf" "$work/files.trace"'
fi
out=$(q --nts "${trust[@]}" -t 2 nts.test)
echo "$out"
expect "the tool's own words: authenticated" has "$out" "^nts\.test \(198\.18\.91\.3\): offset .*, authenticated$"
# The relay saw authenticated requests of one cookie each (228 bytes with chronyd's 100-byte cookie
# and no placeholder) and their replies.
expect "the relay carried NTS requests with a cookie" has "$(cat "$relay_log")" '^up 228 cookie '

# A name whose first address drops every packet (an IPv6 address whose frames go to a hardware
# address that no one has, as a host with broken IPv6 sees its dual-stack server): the key establishment tries the second address a
# stagger later (250 ms with a 2 s limit) within the one limit, as the plain query does. It waited
# on the first to the limit before.
ip -n "$client" addr add 2001:db8:91::1/64 dev "ntss$$a" nodad
ip -n "$client" -6 neigh replace 2001:db8:91::7 lladdr 02:00:00:00:00:07 dev "ntss$$a" nud permanent
check "dual.test: the silent address comes first" \
  "$(ip netns exec "$client" getent ahosts dual.test | awk '$2 == "STREAM" { print $1 }' | paste -sd' ')" \
  "2001:db8:91::7 198.18.91.2"
started_at=$(date +%s%N)
out=$(q -j --nts "${trust[@]}" -t 2 dual.test)
elapsed_ms=$((($(date +%s%N) - started_at) / 1000000))
check "dual.test: outcome, reason, authenticated ($elapsed_ms ms)" \
  "$(json_lines outcome reason authenticated <<<"$out")" "0 0 True"
expect "dual.test: answered by the second address well before the limit ($elapsed_ms ms < 1000 + $start_ms)" \
  [ "$elapsed_ms" -lt $((1000 + start_ms)) ]

# Eight samples in one call: one key establishment, every sample authenticated.
before=$(ke_connections)
out=$(q -j --nts "${trust[@]}" -n 8 --interval 0.1 nts.test)
check "8 samples: outcome, samples, authenticated" "$(json_lines outcome samples authenticated <<<"$out")" "0 8 True"
check "8 samples: one key establishment" "$(($(ke_connections) - before))" 1

# One process: a first call, then eight threads at once with the cookies it keeps: one key
# establishment in all, every reply authenticated, no cookie sent twice.
stop_relay
relay_up || finish
before=$(ke_connections)
out=$(calls nts.test "$(path "$pki/ca.pem")" 8)
echo "$out"
check "first call and eight threads: all authenticated (calls with outcome 0, authenticated)" \
  "$(awk '$1 == "call" && $4 == 0 && $6 == 1' <<<"$out" | wc -l)" 9
check "first call and eight threads: one key establishment" "$(($(ke_connections) - before))" 1
cookies=$(awk '$1 == "up" && $3 == "cookie" { print $4 }' "$relay_log")
check "first call and eight threads: cookies sent" "$(wc -l <<<"$cookies")" 9
check "no cookie sent twice" "$(sort <<<"$cookies" | uniq -d | wc -l)" 0

# The same in the background: a first query, then eight at once from as many threads, each
# started and waited for: one key establishment in all, as for the blocking calls.
before=$(ke_connections)
out=$(calls --background nts.test "$(path "$pki/ca.pem")" 8)
echo "$out"
check "in the background: all authenticated" \
  "$(awk '$1 == "call" && $4 == 0 && $6 == 1' <<<"$out" | wc -l)" 9
check "in the background: one key establishment" "$(($(ke_connections) - before))" 1

# A reply with one byte changed on the way (the last of its transmit time, which only the
# authenticator protects) is ignored, and the call ends at its limit.
stop_relay
relay_up --flip-down 47 || finish
out=$(q -j --nts "${trust[@]}" -t 1 nts.test)
check "a changed reply: outcome, reason, authenticated" "$(json_lines outcome reason authenticated <<<"$out")" "1 1 False"
expect "a changed reply: counted as ignored ($(json_field ignored "$out"))" within "$(json_field ignored "$out")" 1 10
stop_relay
relay_up || finish

# Stale cookies: chronyd starts again with new keys while a process holds cookies of the old ones.
# Its NTS NAK drops them, and the same call runs one fresh key establishment and succeeds.
calls_log=$work/calls.log
calls nts.test "$(path "$pki/ca.pem")" 1 1 2 3 >"$calls_log" 2>&1 &
calls_pid=$!
started "$calls_pid"
for _ in $(seq 50); do grep -q '^pause' "$calls_log" && break; sleep 0.1; done
stop_started "$chrony_pid"
rm -rf "$chrony_dir/dump"
start_chrony || fail "chronyd did not start again"
wait "$calls_pid"
cat "$calls_log"
check "stale cookies: every call succeeded, authenticated" \
  "$(awk '$1 == "call" && $4 == 0 && $6 == 1' "$calls_log" | wc -l)" 3
expect "stale cookies: chronyd answered with an NTS NAK" has "$(cat "$relay_log")" 'stratum 0 NTSN'
check "stale cookies: the new chronyd saw one key establishment" "$(ke_connections)" 1

# TLS servers that are no NTS-KE server: TLS 1.2 only, another ALPN, an expired certificate.
# s_server PORT NAME OPTION...: openssl s_server with NAME's certificate and key.
s_server() {
  local port=$1 name=$2
  shift 2
  ip netns exec "$servers" openssl s_server -quiet -accept "$port" -cert "$pki/$name.crt" \
    -key "$pki/$name.key" -cert_chain "$pki/ca.pem" "$@" </dev/null >"$work/s_server-$port.log" 2>&1 &
  started $!
}
s_server 4461 chronyd -tls1_2 -alpn ntske/1
s_server 4462 chronyd -tls1_3 -alpn other/1
s_server 4463 expired -alpn ntske/1
for port in 4461 4462 4463; do
  for _ in $(seq 50); do
    ip netns exec "$servers" ss -Hltn "sport = :$port" | grep -q . && break
    sleep 0.1
  done
done

# Failures of the key establishment, each with its reason and the TLS library's or system's words.
# ROW: reason detail-pattern host [option...]
# (The pattern may hold '|': the host is the second field from the end.)
while IFS= read -r row; do
  reason=${row%%|*}
  options=${row##*|}
  rest=${row%|*}
  host=${rest##*|}
  pattern=${rest#*|}
  pattern=${pattern%|*}
  # shellcheck disable=SC2086
  out=$(q -j --nts -t 2 $options "$host")
  check "$host $options: reason" "$(json_field reason "$out")" "$reason"
  expect "$host $options: detail '$(json_field detail "$out")'" has "$(json_field detail "$out")" "$pattern"
  check "$host $options: outcome 3 unless a network failure" "$(json_field outcome "$out")" \
    "$([ "$reason" = 2 ] && echo 2 || echo 3)"
done <<ROWS
10|self-signed certificate in certificate chain|unable to get local issuer|nts.test|--nts-trust $(path "$pki/other-ca.pem")
10|hostname mismatch|other.test|--nts-trust $(path "$pki/ca.pem")
10|expired|expired.test:4463|--nts-trust $(path "$pki/ca.pem")
11|protocol version|tls12.test:4461|--nts-trust $(path "$pki/ca.pem")
11|no application protocol|did not agree to the protocol ntske/1|alpn.test:4462|--nts-trust $(path "$pki/ca.pem")
2|Connection refused|nts.test:4470|--nts-trust $(path "$pki/ca.pem")
10|No such file|not found|cannot find|nts.test|--nts-trust $(path "$work/none.pem")
ROWS

# Trust read only from regular files and folders, within the call's limit, and once for the
# process while it is unchanged. A FIFO named as the trust file is refused at once (it was opened
# and waited on for ever, in the background too).
mkfifo "$work/fifo.pem"
started_at=$(date +%s%N)
out=$(timeout 20 bash -c "$(declare -f in_client q); build=$build client=$client; q -j --nts --nts-trust '$(path "$work/fifo.pem")' -t 2 nts.test")
elapsed_ms=$((($(date +%s%N) - started_at) / 1000000))
check "a FIFO as trust: reason (within $elapsed_ms ms)" "$(json_field reason "$out")" 10
expect "a FIFO as trust: detail '$(json_field detail "$out")'" has "$(json_field detail "$out")" "not a regular file or folder"
out=$(q -j --nts --nts-trust "$(path /dev/null)" -t 2 nts.test)
expect "a device as trust: refused ($(json_lines reason detail <<<"$out"))" has "$(json_field detail "$out")" "not a regular file or folder"
# A folder of many files beside the CA (and a FIFO, passed over): 30,000 natively, where reading
# them takes some 250 ms here; 1,000 under Wine, whose every file operation is a round trip to its
# server (30,000 took 50 s). With a limit of 50 ms the call ends in time with a timeout that says
# the trust took it (the folder was read whole outside the limit, and the detail then blamed the
# connection); with 2 s (under Wine 10 s) it is authenticated.
files=30000 enough=2
[ "$mode" = wine ] && files=1000 enough=10
big=$work/big-trust
mkdir "$big"
cp "$pki/ca.pem" "$big/ca.pem"
mkfifo "$big/fifo.pem"
for i in $(seq "$files"); do echo "not a certificate $i" >"$big/junk-$i.pem"; done
started_at=$(date +%s%N)
out=$(q -j --nts --nts-trust "$(path "$big")" -t 50ms nts.test)
elapsed_ms=$((($(date +%s%N) - started_at) / 1000000))
echo "$files files, 50 ms: $elapsed_ms ms: $(json_lines outcome reason detail <<<"$out")"
check "$files files, 50 ms: a timeout" "$(json_field reason "$out")" 1
expect "$files files, 50 ms: the detail says the trust took the time" has "$(json_field detail "$out")" \
  "trusted certificates could not be read within the limit"
expect "$files files, 50 ms: the call ends within 1 s ($elapsed_ms ms, + $start_ms)" [ "$elapsed_ms" -lt $((1000 + start_ms)) ]
out=$(q -j --nts --nts-trust "$(path "$big")" -t "$enough" nts.test)
check "$files files, $enough s: outcome, authenticated" "$(json_lines outcome authenticated <<<"$out")" "0 True"
# Two key establishments in one process (two servers) read the folder once: the files are
# opened 30,001 times in all, not twice that.
if [ "$mode" = wine ]; then
  echo "skipped: the count of the trust folder's readings (Wine's server opens the files)"
elif command -v strace >/dev/null; then
  ip netns exec "$client" strace -f -qq --seccomp-bpf -e trace=openat -o "$work/opens.log" \
    "$build/sntpquery" -j --nts --nts-trust "$big" -t 20 nts.test 198.18.91.2 >"$work/two.json"
  check "two key establishments with the 30,000 files: both authenticated" \
    "$(json_lines outcome authenticated <"$work/two.json" | paste -sd' ')" "0 True 0 True"
  check "two key establishments: the folder's files opened once each" \
    "$(grep -cE '(junk-[0-9]+|ca)\.pem"' "$work/opens.log")" 30001
else
  echo "skipped: the count of the trust folder's readings (strace is not installed)"
fi

# The Windows store of trusted root authorities as the system's trust (no --nts-trust): without
# the test's CA the certificate is not trusted; once the CA is in the store (of this test's copy
# of the prefix), authenticated, also for a first call and eight threads in one process.
if [ "$mode" = wine ]; then
  out=$(q -j --nts -t 5 nts.test)
  check "the Windows store without the test's CA: reason" "$(json_field reason "$out")" 10
  expect "the Windows store without the test's CA: detail '$(json_field detail "$out")'" \
    has "$(json_field detail "$out")" "unable to get local issuer|self-signed"
  added=$(in_client sntpaddroot "$(path "$pki/ca.pem")")
  expect "the test's CA added to the Windows store ($added)" has "$added" "this one among them"
  out=$(q -j --nts -t 5 nts.test)
  check "the Windows store with the test's CA: outcome, reason, authenticated" \
    "$(json_lines outcome reason authenticated <<<"$out")" "0 0 True"
  out=$(calls nts.test - 8)
  echo "$out"
  check "the Windows store, a first call and eight threads: all authenticated" \
    "$(awk '$1 == "call" && $4 == 0 && $6 == 1' <<<"$out" | wc -l)" 9
fi

# ntpsec's ntpd as an NTS server: just after its start it answers an authenticated "INIT" (not
# synchronised), stratum 8 once it has waited 5 s for a source (a window that a loaded machine,
# whose first key establishments may outlast the limit, does not miss).
if [ -x "$ntpsec_ntpd" ]; then
  link "$ntpsec" "ntsn$$" 198.18.92.1/24 198.18.92.2
  mkdir "$work/ntpsec"
  start_ntpd "$ntpsec" "$work/ntpsec" "tos orphan 8 orphanwait 5" "nts enable" \
    "nts key $pki/ntpsec.key" "nts cert $pki/ntpsec.pem" "nts cookie $work/ntpsec/cookies" ||
    { fail "ntpd did not serve"; finish; }
  started "$server_pid"
  for _ in $(seq 50); do
    ip netns exec "$ntpsec" ss -Hltn 'sport = :4460' | grep -q . && break
    sleep 0.1
  done
  answers=()
  for _ in $(seq 40); do
    out=$(q -j --nts "${trust[@]}" -t 1 ntpsec.test)
    answers+=("$(json_lines reason authenticated kiss_code <<<"$out")")
    [ "$(json_field outcome "$out")" = 0 ] && break
    sleep 0.3
  done
  printf 'ntpsec: %s\n' "${answers[@]}"
  # (On a loaded machine ntpd's first key establishments may outlast the limit: a timeout is no
  # answer.)
  first=$(printf '%s\n' "${answers[@]}" | grep -v '^1 ' | head -1)
  check "ntpsec just after its start: an authenticated INIT (reason, authenticated, kiss)" \
    "$first" "5 True INIT"
  check "ntpsec then: a usable authenticated reply" "${answers[-1]}" "0 True "
  out=$(q -j --nts "${trust[@]}" -n 3 --interval 0.3 ntpsec.test)
  check "ntpsec, 3 samples: outcome, samples, authenticated" \
    "$(json_lines outcome samples authenticated <<<"$out")" "0 3 True"
  # Both servers at once (QueryServersEx): both key establishments side by side, the selection
  # over two authenticated sources that agree.
  out=$(q -j -S --nts "${trust[@]}" nts.test ntpsec.test)
  echo "$out"
  # (A truechimer may be '-': on one machine the two root distances are microseconds, and one
  # can be more than three times the other.)
  check "both at once: outcome, authenticated, verdict is a truechimer" \
    "$(head -2 <<<"$out" | json_lines outcome authenticated verdict | tr '*-' '++')" "$(printf '0 True +\n0 True +')"
  check "both at once: the selection (outcome, truechimers, authenticated)" \
    "$(tail -1 <<<"$out" | /usr/bin/python3 -c 'import json,sys; s=json.load(sys.stdin)["selection"]; print(s["outcome"], s["truechimers"], s["authenticated"])')" "0 2 2"
else
  echo "note: ntpsec's ntpd is not unpacked (scripts/setup does it): chronyd alone"
fi
finish
