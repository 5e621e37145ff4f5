#!/usr/bin/env bash
# The command-line tool as a user meets it: help, version, bad usage (64), a line per host, JSON
# with every field, the stripchart with its summary, quiet, and the exit status of failures.
# Against the project's responder on 127.0.0.1 (a port the system chooses) whose clock is 2.5 s
# ahead, natively or under Wine (the tool and the responder both Windows programs then); offsets
# are read to within 10 ms.
# Usage: sntpquery.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
source "$(dirname "$0")/lib/checks.sh"
work=$(mktemp -d)
trap 'stop_responder; rm -rf "$work"' EXIT
skip_unless_wine
q() { run_built sntpquery "$@"; }
start_responder 2.5 "$work" || exit 1
server=127.0.0.1:$responder_port

out=$(q --help); code=$?
expect "--help exits 0 with the usage" [ "$code" = 0 ]
expect "--help names the options" has "$out" "--stripchart"
out=$(q --version); expect "--version" has "$out" "^sntpquery [0-9]+\.[0-9]+\.[0-9]+$"
for bad in "-x 127.0.0.1" "" "--samples 9 127.0.0.1" "--legacy -j 127.0.0.1" "-t 127.0.0.1" \
  "-t 1.5 127.0.0.1" "-n 2.5 127.0.0.1" "--stripchart --count 1 127.0.0.1 127.0.0.2"; do
  q $bad >/dev/null 2>"$work/err"; code=$?
  expect "bad usage '$bad' exits 64 with a message on stderr" [ "$code" = 64 -a -s "$work/err" ]
done

out=$(q "$server" "$server"); code=$?
expect "two hosts: exit 0" [ "$code" = 0 ]
expect "two hosts: a line each" [ "$(grep -cE 'offset \+2\.(49|50)' <<<"$out")" = 2 ]
expect "a line: host, address, offset in microseconds, delay, stratum" \
  has "$out" "^$server \(127\.0\.0\.1\): offset \+2\.(49|50)[0-9]{4} s, delay [0-9.]+ s, stratum 2$"

t0=$EPOCHREALTIME
out=$(q -n 3 --interval 0.05 "$server"); code=$?
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
expect "--interval sets the pause between the exchanges of -n (3 exchanges in $took s)" \
  awk -v t="$took" -v c="$code" 'BEGIN { exit !(c == 0 && t < 2) }'

out=$(q -j -n 2 -t 1000 "$server"); code=$?
expect "--json: exit 0" [ "$code" = 0 ]
expect "--json: every field, and the values" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
keys = {"host", "address", "outcome", "reason", "reason_text", "offset", "delay", "root_delay",
        "root_dispersion", "root_distance", "server_time_ns", "reference_id", "stratum", "leap",
        "version", "poll", "precision", "kiss_code", "samples", "ignored", "authenticated",
        "system_error", "detail"}
assert set(r) == keys, set(r) ^ keys
assert r["outcome"] == 0 and r["samples"] == 2 and abs(r["offset"] - 2.5) < 0.05, r
assert r["reference_id"] == "84.69.83.84" and r["stratum"] == 2 and r["version"] == 4, r
assert r["root_distance"] >= r["root_dispersion"] + r["delay"] / 2, r
' "$out"
# A failed query has no offset: null, never 0 (a dead server must not read as a perfect clock);
# and the reason for a bad argument is told.
out=$(q -j -t 300 "127.0.0.1:9"); code=$?  # nothing listens on the discard port here
expect "--json, no reply: exit 1, offset and delay null" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["outcome"] == 1 and r["offset"] is None and r["delay"] is None, r
assert r["root_distance"] is None and r["server_time_ns"] is None, r
' "$out"
out=$(q -j "127.1"); code=$?
expect "--json, numeric text of another form: bad argument, with the reason" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["reason"] == 7 and "IPv4" in r["detail"], r
' "$out"

out=$(q --stripchart --count 3 --interval 0.1 "$server"); code=$?
expect "--stripchart --count 3: exit 0" [ "$code" = 0 ]
expect "--stripchart: three sample lines with a bar" [ "$(grep -cE '^[0-9:]{8}  [-+][0-9.]+ s  delay [0-9.]+ s  \[.{41}\]$' <<<"$out")" = 3 ]
# Each offset within half its delay of the skew (a late wake-up lengthens the delay by as much
# as it moves the offset).
expect "--stripchart: each offset within half its delay of 2.5 s" awk '
  /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  / { n++; e = $2 - 2.5; if (e < 0) e = -e; if (e > $5 / 2 + 0.001) bad++ }
  END { exit !(n == 3 && bad == 0) }' <<<"$out"
expect "--stripchart: the summary" has "$out" "^3 samples: minimum [-+][0-9.]+ s, median \+2\.(49|50)[0-9]+ s, maximum [-+][0-9.]+ s, jitter [0-9.]+ s$"

out=$(q -q "$server"); code=$?
expect "--quiet: nothing printed, exit 0" [ "$code" = 0 -a -z "$out" ]
out=$(q -t 300 "$server" 127.0.0.1:9); code=$?
expect "a silent port: exit 1 (no reply in time)" [ "$code" = 1 ]
expect "a silent port: the reason's text" has "$out" "^127\.0\.0\.1:9 \(127\.0\.0\.1\): no reply in time$"
q -6 127.0.0.1 "$server" >/dev/null; code=$?
expect "the last failure decides: IPv6 only for IPv4 text, then a good host: exit 3" [ "$code" = 3 ]

finish
