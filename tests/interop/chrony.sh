#!/usr/bin/env bash
# Interoperation with chronyd, serving its own clock in a network namespace that this test
# creates, asked by the command-line tool (natively or under Wine). The server's clock is this
# machine's clock: the extended query's offset is near zero, QueryServer's near zero in UTC and
# near -5 h 30 min in Asia/Kolkata (it measures against local time). Then chronyd limits the rate
# of its answers: of a quick series of eight exchanges it answers some, and the result counts only
# those.
# Usage: chrony.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/common.sh"
source "$here/../lib/checks.sh"
export TZ=UTC

skip_unless_namespaces
command -v chronyd >/dev/null || skip "chronyd is not installed"
skip_unless_wine
ns=sntp-interop-$$
veth=sntpi$$
client_ip=198.18.124.1
server_ip=198.18.124.2
trap stop_server EXIT
start_server || { echo "FAIL: the server did not start"; exit 1; }
expect_serving_own_clock "$server_ip" 8

# Rate limited: chronyd answers a client about once in 2^3 s once it knows the client's rate. Two
# series of eight requests 50 ms apart: how many pass its token bucket varies from run to run (1 to
# 6 of a series were seen), but not all sixteen do, and each series reports just the exchanges that
# were answered: outcome 0 with their count and a sound offset, or, with none, outcome 1.
stop_server
start_server "ratelimit interval 3 burst 1 leak 0" || { echo "FAIL: the server did not start"; exit 1; }
answered=0
for series in 1 2; do
  out=$(run_built sntpquery -j -n 8 --interval 0.05 -t 0.3 "$server_ip"); code=$?
  samples=$(json_field samples "$out")
  echo "rate limited, series $series of 8 requests 50 ms apart: outcome $code, $samples answered"
  answered=$((answered + samples))
  if [ "$samples" -ge 1 ]; then
    expect "rate limited, series $series: outcome 0 from the $samples answered, offset within half its delay of 0" \
      eval '[ "$code" = 0 ] && within_half_delay "$(json_field offset "$out")" 0 "$(json_field delay "$out")"'
  else
    expect "rate limited, series $series: nothing answered, outcome 1" [ "$code" = 1 ]
  fi
done
expect "rate limited: chronyd left some of the sixteen unanswered ($answered answered)" [ "$answered" -lt 16 ]

# No source and no clock of its own: chronyd answers leap 3, stratum 0, reference 0. That is a
# server whose clock is not synchronised, not a kiss-o'-death: no refusal, no rate limit.
stop_server
chrony_local= start_server || { echo "FAIL: the server did not start"; exit 1; }
out=$(run_built sntpquery -j -t 1 "$server_ip"); code=$?
echo "$out"
expect "unsynchronised chronyd: outcome 3, reason 5 (UNSYNCHRONISED), no kiss code" eval \
  '[ "$code" = 3 ] && [ "$(json_field reason "$out")" = 5 ] &&
   [ "$(json_field leap "$out")" = 3 ] && [ "$(json_field stratum "$out")" = 0 ] &&
   [ -z "$(json_field kiss_code "$out")" ]'
out=$(run_built sntpquery --prometheus -t 1 "$server_ip")
expect "unsynchronised chronyd: Prometheus says reason=\"UNSYNCHRONISED\"" \
  has "$out" 'reason="UNSYNCHRONISED"'
finish
