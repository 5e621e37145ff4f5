#!/usr/bin/env bash
# Interoperation with ntpsec's ntpd (unpacked by scripts/setup), in a network namespace that this
# test creates, with no kernel discipline and without the capability to set the clock. Three
# configurations, each through both functions:
# - orphan mode with no source: it serves this machine's clock as synchronised, stratum 8, leap 0;
#   the offsets are near zero (QueryServer's against local time, in two zones);
# - the clock discipline off: it never calls itself synchronised and answers leap 3, stratum 0 and
#   the kiss code "INIT": no time to use, outcome 3, and the extended query says why;
# - rate limited with kiss-o'-death ("restrict default kod limited"): a quick series draws a
#   "RATE" kiss, and the extended query reports KISS and asks no more after it, as the project's
#   relay between them shows datagram by datagram.
# Usage: ntpsec.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/common.sh"
source "$here/../lib/checks.sh"
export TZ=UTC

skip_unless_namespaces
[ -x "$ntpsec_ntpd" ] || skip "ntpsec's ntpd is not unpacked (scripts/setup does it)"
skip_unless_wine
ns=sntp-ntpsec-$$
veth=sntpn$$
client_ip=198.18.127.1
server_ip=198.18.127.2
server_dir=$(mktemp -d)
work=$(mktemp -d)
cleanup() { stop_relay; stop_server; rm -rf "$work"; }
trap cleanup EXIT
make_namespace
relay=$(relay_program "$work") || { echo "FAIL: the relay does not build"; exit 1; }

# restart_ntpd CONFIG-LINE...: ntpd anew with these lines.
restart_ntpd() {
  stop_started "$server_pid"
  server_pid=
  start_ntpd "$ns" "$server_dir" "$@" || { echo "FAIL: ntpd did not start"; exit 1; }
}
# ask ARGUMENT...: the tool's output; ntpd now and then lets a request go unanswered (as it does
# while it starts), and such a query is asked once more.
ask() {
  local out code
  for _ in 1 2; do
    out=$(run_built sntpquery "$@"); code=$?
    [ "$code" != 1 ] && break
  done
  printf '%s\n' "$out"
  return "$code"
}
# until_synchronised: waits (20 s at most) until ntpd answers with a usable time.
until_synchronised() {
  local started=$EPOCHREALTIME
  for _ in $(seq 20); do
    if run_built sntpquery -q -t 0.5 "$server_ip" >/dev/null 2>&1; then
      echo "ntpd synchronised after $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
      return 0
    fi
    sleep 1
  done
  echo "FAIL: ntpd did not synchronise in 20 s; its log:"; cat "$server_dir/log"; exit 1
}

# Orphan mode: synchronised to its own clock.
restart_ntpd "tos orphan 8 orphanwait 1"
until_synchronised
expect_serving_own_clock "$server_ip" 8
out=$(ask -j "$server_ip")
expect "orphan: the reference, its own loopback address, shown as an address ($(json_field reference_id "$out"))" \
  [ "$(json_field reference_id "$out")" = 127.0.0.1 ]

# Never synchronised.
restart_ntpd "disable ntp"
out=$(ask -j -t 1 "$server_ip"); code=$?
echo "unsynchronised, extended: $out"
expect "unsynchronised: extended query, outcome 3" [ "$code" = 3 -a "$(json_field outcome "$out")" = 3 ]
expect "unsynchronised: reason 5 (not a refusal), kiss code INIT, leap 3, stratum 0, reference INIT" \
  [ "$(json_field reason "$out")/$(json_field kiss_code "$out")/$(json_field leap "$out")/$(json_field stratum "$out")/$(json_field reference_id "$out")" = 5/INIT/3/0/INIT ]
expect "unsynchronised: no offset from it" [ "$(json_field offset "$out")" = null ]
started=$(date +%s%N)
out=$(ask -j -n 3 --interval 0.3 -t 1 "$server_ip"); code=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
expect "unsynchronised: a series goes on past such replies (samples 0, all three asked: $took ms)" \
  [ "$code" = 3 -a "$(json_field samples "$out")" = 0 -a "$took" -ge 600 ]
out=$(ask --legacy "$server_ip"); code=$?
echo "unsynchronised, QueryServer: $(paste -sd' ' <<<"$out")"
expect "unsynchronised: QueryServer, outcome 3, offset -1000 days" \
  eval '[ "$code" = 3 ] && grep -q "^offset: -1000.000000000000 days" <<<"$out"'

# Rate limited, asked through the relay on this side, which writes each datagram as it passes.
restart_ntpd "tos orphan 8 orphanwait 1" "restrict default kod limited"
until_synchronised
start_relay "$work/relay.log" "$relay" 127.0.0.1 0 "$server_ip" 123 --trace 1 || exit 1
kissed=
for series in $(seq 6); do
  before=$(wc -l <"$work/relay.log")
  out=$(run_built sntpquery -j -n 8 --interval 0.05 -t 0.3 "127.0.0.1:$relay_port"); code=$?
  sleep 0.1
  trace=$(tail -n +"$((before + 1))" "$work/relay.log" | grep -E '^(up|down)')
  echo "rate limited, series $series: outcome $code, reason $(json_field reason "$out"), kiss code '$(json_field kiss_code "$out")', samples $(json_field samples "$out"); datagrams: $(paste -sd, <<<"$trace")"
  if [ "$(json_field kiss_code "$out")" = RATE ]; then kissed=$series; break; fi
done
expect "rate limited: a series drew a kiss-o'-death" [ -n "$kissed" ]
if [ -n "$kissed" ]; then
  # The usable replies before the kiss stand, with the kiss beside them; without any, the kiss
  # is the answer.
  if [ "$(json_field samples "$out")" = 0 ]; then want=3/4/RATE; else want=0/0/RATE; fi
  expect "rate limited: outcome, reason and code $want" \
    [ "$code/$(json_field reason "$out")/$(json_field kiss_code "$out")" = "$want" ]
  expect "rate limited: the kiss was the last datagram of the series, no request after it" \
    [ "$(grep -n 'stratum 0 RATE' <<<"$trace" | head -1 | cut -d: -f1)" = "$(wc -l <<<"$trace")" ]
  expect "rate limited: the usable replies before it counted ($(json_field samples "$out"))" \
    [ "$(json_field samples "$out")" = "$(grep -c 'stratum 8' <<<"$trace")" ]
fi
finish
