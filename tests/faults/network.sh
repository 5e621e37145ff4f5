#!/usr/bin/env bash
# Bad networks between the client and a server whose clock is known: the project's responder,
# 1.234567 s ahead, answers through the project's relay (tests/tools/relay_main.cpp), which delays
# each direction, loses, duplicates and reorders as each case sets. The relay listens on UDP port
# 123 in a network namespace of this test (198.18.125.2); the responder and the client (the
# command-line tool, natively or under Wine) are on this side (198.18.125.1). Each case goes
# through the extended query and, where the case means something for it, through QueryServer.
# The offset error is the offset less the skew (for QueryServer, less the zone's distance too).
# Usage: network.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/common.sh"
source "$here/../lib/checks.sh"
export TZ=UTC

skip_unless_namespaces
skip_unless_wine

ns=sntp-faults-$$
veth=sntpf$$
client_ip=198.18.125.1
server_ip=198.18.125.2
skew=1.234567
work=$(mktemp -d)
cleanup() { stop_relay; stop_responder; remove_namespace; rm -rf "$work"; }
trap cleanup EXIT

relay=$(relay_program "$work") || { echo "FAIL: the relay does not build"; exit 1; }

make_namespace
# A source that is neither the server nor this side, for forged datagrams.
foreign_ip=198.18.125.6
ip netns exec "$ns" ip addr add "$foreign_ip/32" dev "${veth}p"
ip route add "$foreign_ip/32" dev "$veth"
# The responder on this side's address, a port the system chooses.
start_responder "$skew" "$work" "$client_ip" || exit 1
port=$responder_port

# relay OPTION...: (re)starts the relay in the namespace with these faults.
relay() {
  stop_relay
  start_relay "$work/relay.log" ip netns exec "$ns" "$relay" "$server_ip" 123 "$client_ip" "$port" "$@"
}

# The extended query's lines as "outcome reason offset-error samples delay", one per host asked.
ex() {
  run_built sntpquery -j "$@" | json_lines outcome reason offset samples delay |
    awk -v s="$skew" '{ if ($1 == 0) printf "%s %s %.6f %s %s\n", $1, $2, $3 - s, $4, $5; else print $1, $2, "-", $4, "-" }'
}
# QueryServer's outcomes and offset errors, "outcome error" per host asked; ZONE-SECONDS is how far
# local time is ahead of UTC (its offset is against local time: the skew less that distance).
legacy() {
  local zone=$1
  shift
  # With several hosts each line begins with the host's name.
  run_built sntpquery --legacy "$@" | sed -E 's/^[^ ]+: (outcome|offset):/\1:/' | awk -v s="$skew" -v z="$zone" '
    /^outcome:/ { o = $2 }
    /^offset:/ { v = $4; sub(/\(/, "", v); if (o == 0) printf "%s %.6f\n", o, v - s + z; else print o, "-" }'
}
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
report() { printf '%-44s %s\n' "$1" "$2" | tee -a "$work/table"; }

# QueryServer's bound: it times with the millisecond tick and reports no round trip; under Wine
# the responder, a Windows program too, sends its replies a little later. The extended query's
# answers are held to half their own round trip, less what the relay adds on purpose.
if [ "$mode" = wine ]; then legacy_bound=0.008; else legacy_bound=0.005; fi

# error_of LINE / delay_of LINE: the fields of one of ex's lines.
error_of() { cut -d' ' -f3 <<<"$1"; }
delay_of() { cut -d' ' -f5 <<<"$1"; }

# case NAME WANT-ERROR RELAY-SECONDS RELAY-OPTION...: outcome 0 and the offset error near WANT
# through both, RELAY-SECONDS being the delays the relay adds both ways together.
case_answered() {
  local name=$1 want=$2 added=$3
  shift 3
  relay "$@" || return
  local e l l_near
  e=$(ex "$server_ip")
  measure_tick 'near "$(cut -d" " -f2 <<<"$out")" "$want" "$legacy_bound"' legacy 0 "$server_ip"; l_near=$? l=$out
  report "$name: extended" "$e"
  report "$name: QueryServer" "$l"
  expect "$name: extended query, outcome 0" [ "$(cut -d' ' -f1 <<<"$e")" = 0 ]
  expect "$name: extended query, error $(error_of "$e") within half its delay ($(delay_of "$e") s, $added s of it the relay's) of $want" \
    within_half_delay "$(error_of "$e")" "$want" "$(delay_of "$e")" "$added"
  expect "$name: QueryServer, outcome 0" [ "$(cut -d' ' -f1 <<<"$l")" = 0 ]
  expect "$name: QueryServer, error $(cut -d' ' -f2 <<<"$l") near $want" [ "$l_near" = 0 ]
}

case_answered "no fault" 0 0
case_answered "symmetric delay 50 ms" 0 0.1 --up 50 --down 50
case_answered "symmetric delay 500 ms" 0 1.0 --up 500 --down 500
# The client cannot tell the ways apart: the error is half the asymmetry, here (10 - 110) / 2.
case_answered "asymmetric delay 10 ms up, 110 ms down" -0.050 0.12 --up 10 --down 110
case_answered "every reply three times" 0 0 --dup 3

# QueryServer measures against local time: in another zone the offset carries the zone's distance.
relay
TZ=Asia/Kolkata measure_tick 'near "$(cut -d" " -f2 <<<"$out")" 0 "$legacy_bound"' legacy 19800 "$server_ip"
l_near=$? l=$out
report "no fault, zone +05:30: QueryServer" "$l"
expect "zone +05:30: QueryServer's offset is the skew less 5 h 30 min" [ "$l_near" = 0 ]

# Every datagram lost: outcome 1 at the 4000 ms limit.
relay --drop 100
t0=$EPOCHREALTIME; e=$(ex "$server_ip"); t=$(since "$t0")
report "all lost: extended ($t s)" "$e"
expect "all lost: extended query, outcome 1, reason 1" [ "$(cut -d' ' -f1-2 <<<"$e")" = "1 1" ]
expect "all lost: extended query ends at its limit ($t s)" awk -v t="$t" 'BEGIN { exit !(t >= 3.9 && t < 8) }'
t0=$EPOCHREALTIME; l=$(legacy 0 "$server_ip"); t=$(since "$t0")
report "all lost: QueryServer ($t s)" "$l"
expect "all lost: QueryServer, outcome 1" [ "$(cut -d' ' -f1 <<<"$l")" = 1 ]
expect "all lost: QueryServer ends at its limit ($t s)" awk -v t="$t" 'BEGIN { exit !(t >= 3.9 && t < 8) }'

# 30 % of the datagrams lost either way, 50 queries of 400 ms each: answered or timed out, never
# anything else, and every answer right.
relay --drop 30 --seed 7
# Five at a time: the tool asks its hosts at once, and the case is about loss, not about many
# replies arriving together.
hosts=$(for _ in $(seq 5); do printf '%s ' "$server_ip"; done)
e=$(for _ in $(seq 10); do ex -t 0.4 $hosts; done)
answered=$(awk '$1 == 0' <<<"$e" | wc -l)
silent=$(awk '$1 == 1 && $2 == 1' <<<"$e" | wc -l)
worst=$(awk '$1 == 0 { d = $3 < 0 ? -$3 : $3; if (d > w) w = d } END { printf "%.6f", w }' <<<"$e")
# How far the worst answer lies beyond half its own delay: SNTP's error is at most half the round
# trip, so a late wake-up (which lengthens the delay by as much as it moves the offset) stays
# inside it, and only a wrong answer goes beyond.
beyond=$(awk '$1 == 0 { d = ($3 < 0 ? -$3 : $3) - $5 / 2; if (!n++ || d > w) w = d } END { printf "%.6f", w }' <<<"$e")
median=$(awk '$1 == 0 { print $3 }' <<<"$e" | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.6f", v[int((NR + 1) / 2)] }')
report "30 % lost, 50 queries: extended" "$answered answered, $silent timed out, median error $median, worst $worst"
expect "30 % lost: 50 results, each answered or timed out" [ "$((answered + silent))" = 50 -a "$(wc -l <<<"$e")" = 50 ]
expect "30 % lost: some of each" [ "$answered" -gt 0 -a "$silent" -gt 0 ]
# Every answer lies within half its delay, and their median near the truth (natively the clocks
# are read to the microsecond; under Wine the socket layer wakes the client later).
if [ "$mode" = wine ]; then median_bound=0.005; else median_bound=0.002; fi
expect "30 % lost: the answers right (median error $median)" near "$median" 0 "$median_bound"
expect "30 % lost: every answer within half its delay (worst error $worst, the worst $beyond s from half its delay)" \
  awk -v b="$beyond" 'BEGIN { exit !(b <= 0.0005) }'

# A reply 3900 ms late is still in time; 4100 ms late it is not. The first is all on the way
# back: its error is half of it (within 0.1 s: what counts here is which side of the limit).
relay --down 3900
e=$(ex "$server_ip"); l=$(legacy 0 "$server_ip")
report "reply 3900 ms late: extended" "$e"
report "reply 3900 ms late: QueryServer" "$l"
expect "3900 ms: extended query, outcome 0, error near -1.95 s" \
  eval '[ "$(cut -d" " -f1 <<<"$e")" = 0 ] && near "$(cut -d" " -f3 <<<"$e")" -1.95 0.1'
expect "3900 ms: QueryServer, outcome 0, error near -1.95 s" \
  eval '[ "$(cut -d" " -f1 <<<"$l")" = 0 ] && near "$(cut -d" " -f2 <<<"$l")" -1.95 0.1'
relay --down 4100
e=$(ex "$server_ip"); l=$(legacy 0 "$server_ip")
report "reply 4100 ms late: extended" "$e"
report "reply 4100 ms late: QueryServer" "$l"
expect "4100 ms: extended query, outcome 1" [ "$(cut -d' ' -f1 <<<"$e")" = 1 ]
expect "4100 ms: QueryServer, outcome 1" [ "$(cut -d' ' -f1 <<<"$l")" = 1 ]

# Reordered: the reply to an exchange that timed out arrives during the next exchange, before
# that one's own reply. It must not be taken for it (its error would be about -1.6 s).
relay --down-list 3200,300
e=$(ex -n 2 -t 1 "$server_ip")
report "late reply inside the next exchange: extended" "$e"
expect "late reply in the next exchange: outcome 0 from the second exchange alone" \
  [ "$(cut -d" " -f1,4 <<<"$e")" = "0 1" ]
expect "late reply in the next exchange: error $(error_of "$e") within half its delay of -0.15" \
  within_half_delay "$(error_of "$e")" -0.15 "$(delay_of "$e")" 0.3
# QueryServer: a reply that comes after its query ended, while the next call waits for its own
# (500 ms on the way back: error -0.25 s), never changes that call's outcome.
measure_tick --before 'relay --down-list 4300,500' 'near "$(sed -n 2p <<<"$out" | cut -d" " -f2)" -0.25 "$legacy_bound"' \
  legacy 0 "$server_ip" "$server_ip"
l_near=$? l=$out
report "late reply, then the next call: QueryServer" "$(paste -sd' ' <<<"$l")"
expect "late reply: the first call timed out, the next is answered right" \
  [ "$(cut -d" " -f1 <<<"$l" | paste -sd" ")" = "1 0" -a "$l_near" = 0 ]

# A flood: with the reply, 10,000 forged copies from a foreign address, their times 1000 s later,
# arrive first (the reply itself is held 300 ms: error -0.15 s). None of them ends or changes the
# query, which ends in time and costs little processor time.
relay --down 300 --flood 10000 --flood-from "$foreign_ip"
TIMEFORMAT='%R %U %S'
# This side's UDP counters: datagrams delivered to sockets, and those dropped for a full buffer.
udp_counts() { awk '/^Udp:/ { if (seen) print $2, $6; seen = 1 }' /proc/net/snmp; }
# timed COMMAND...: COMMAND's one line of output, then its wall, user and system time and the
# datagrams delivered and dropped meanwhile.
timed() {
  local d0 f0 d1 f1
  read -r d0 f0 < <(udp_counts)
  { time "$@" >"$work/out"; } 2>"$work/time"
  read -r d1 f1 < <(udp_counts)
  echo "$(cat "$work/out") $(cat "$work/time") $((d1 - d0)) $((f1 - f0))"
}
out=$(timed ex "$server_ip")
read -r o r v s d real user system delivered full <<<"$out"
e="$o $r $v $s $d"
report "10,000 forged datagrams: extended (${real} s, ${user}+${system} s processor;" \
  "$delivered delivered, $full dropped by the full buffer) $e"
expect "flood: extended query, outcome 0" [ "$o" = 0 ]
expect "flood: extended query, error $v within half its delay ($d s) of -0.15 s" \
  within_half_delay "$v" -0.15 "$d" 0.3
expect "flood: extended query ends in time ($real s) and costs little ($user + $system s)" \
  awk -v r="$real" -v u="$user" -v s="$system" 'BEGIN { exit !(r < 3 && u + s < 0.5) }'
measure_tick 'near "$(cut -d" " -f2 <<<"$out")" -0.15 "$legacy_bound"' timed legacy 0 "$server_ip"
l_near=$?
read -r o v real user system _ <<<"$out"
l="$o $v"
report "10,000 forged datagrams: QueryServer (${real} s, ${user}+${system} s processor)" "$l"
expect "flood: QueryServer, outcome 0, error near -0.15 s" [ "$o" = 0 -a "$l_near" = 0 ]
expect "flood: QueryServer ends in time ($real s) and costs little ($user + $system s)" \
  awk -v r="$real" -v u="$user" -v s="$system" 'BEGIN { exit !(r < 3 && u + s < 0.5) }'
stop_relay
grep -h forged "$work/relay.log"

echo "--- case: outcome reason error samples delay (extended) / outcome error (QueryServer)"
cat "$work/table"
finish
