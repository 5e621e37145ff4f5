#!/usr/bin/env bash
# Interoperation with ntpsec's ntpd (unpacked by scripts/setup), serving in a network namespace
# that this test creates, its clock discipline off and without the capability to set the clock.
# Such a server never calls itself synchronised: it answers leap 3, stratum 0 and the kiss code
# "INIT". That is no time to use: outcome 3 through both functions, and the extended query says
# why (a kiss-o'-death, code INIT, leap 3) and asks no more in a series.
# Usage: ntpsec.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/common.sh"
source "$here/../lib/checks.sh"
export TZ=UTC

skip_unless_namespaces
if [ ! -x "$ntpsec_ntpd" ]; then echo "skipped: ntpsec's ntpd is not unpacked (scripts/setup does it)"; exit 77; fi
skip_unless_wine
ns=sntp-ntpsec-$$
veth=sntpn$$
client_ip=198.18.127.1
server_ip=198.18.127.2
server_dir=$(mktemp -d)
trap stop_server EXIT
make_namespace
start_ntpd "$ns" "$server_dir" || { echo "FAIL: ntpd did not start"; exit 1; }
# ntpd now and then lets a request go unanswered: such a query is asked once more.
ask() {
  local out code
  for _ in 1 2; do
    out=$(run_built sntpquery "$@"); code=$?
    [ "$code" != 1 ] && break
  done
  printf '%s\n' "$out"
  return "$code"
}

out=$(ask -j -t 1000 "$server_ip"); code=$?
echo "extended: $out"
expect "extended query: outcome 3" [ "$code" = 3 -a "$(json_field outcome "$out")" = 3 ]
expect "extended query: reason 4, kiss code INIT, leap 3, stratum 0" \
  [ "$(json_field reason "$out")/$(json_field kiss_code "$out")/$(json_field leap "$out")/$(json_field stratum "$out")" = 4/INIT/3/0 ]
expect "extended query: no offset from it" [ "$(json_field offset "$out")" = 0.000000000 ]
out=$(ask -j -n 3 -t 1000 "$server_ip"); code=$?
expect "a series ends at the first such reply (samples 0, at once)" \
  [ "$code" = 3 -a "$(json_field samples "$out")" = 0 ]
out=$(ask --legacy "$server_ip"); code=$?
echo "QueryServer: $(paste -sd' ' <<<"$out")"
expect "QueryServer: outcome 3, offset -1000 days" \
  eval '[ "$code" = 3 ] && grep -q "^offset: -1000.000000000000 days" <<<"$out"'
finish
