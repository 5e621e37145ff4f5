#!/usr/bin/env bash
# The command-line tool as a user meets it: help, version, every option form of getopt_long, bad
# usage (64, a bad HOST text included), a line per host with failures on standard error, all hosts
# asked at once, the selection (-S), JSON with every field and null where there is no number, the
# stripchart with its summary (also of lost samples, and on an interrupt during a query), quiet,
# exit statuses that do not depend on the order of the hosts, and output that cannot be written.
# Against the project's responder on 127.0.0.1 (a port the system chooses) whose clock is 2.5 s
# ahead, natively or under Wine (the tool and the responder both Windows programs then); offsets
# are read to within 10 ms.
# Usage: sntpquery.sh native|wine BUILD-DIR
set -uo pipefail
mode=$1
build=$2
source "$(dirname "$0")/lib/checks.sh"
work=$(mktemp -d)
trap 'stop_responder; stop_all_started; rm -rf "$work"' EXIT
skip_unless_wine
q() { run_built sntpquery "$@"; }
start_responder 2.5 "$work" || exit 1
server=127.0.0.1:$responder_port

out=$(q --help); code=$?
expect "--help exits 0 with the usage" [ "$code" = 0 ]
expect "--help names the options" has "$out" "--stripchart"
out=$(q --version); expect "--version" has "$out" "^sntpquery [0-9]+\.[0-9]+\.[0-9]+$"
if [ "$mode" = wine ]; then
  expect "--version names the OpenSSL linked into the DLL" has "$out" \
    "^OpenSSL 3\.0\.[0-9]+, Debian's openssl 3\.0\.[0-9]+-[^ ]+, linked into sntpclient\.dll$"
else
  expect "--version names the system's OpenSSL" has "$out" "^OpenSSL 3\.[0-9.]+ .*, the system's$"
fi
for bad in "-x 127.0.0.1" "" "--samples 9 127.0.0.1" "--legacy -j 127.0.0.1" "-t 127.0.0.1" \
  "-t 500 127.0.0.1" "-t 5x 127.0.0.1" "--interval 0 127.0.0.1" "-n 2.5 127.0.0.1" "--stripchart --count 1 127.0.0.1 127.0.0.2" \
  "--timeout=x 127.0.0.1" "--nosuch 127.0.0.1" "host:99999" "[::1" "127.1"; do
  q $bad >/dev/null 2>"$work/err"; code=$?
  expect "bad usage '$bad' exits 64 with a message on stderr ($(tr -d '\r' <"$work/err" | head -1))" \
    [ "$code" = 64 -a -s "$work/err" ]
done
# IPv6 text with an IPv4 tail, as the tool itself prints an address asked over IPv6: asked, and
# the same server as its dotted text (a repeat, '=').
out=$(q -S -t 1 "$server" "[::ffff:127.0.0.1]:$responder_port" | tr -d '\r'); code=$?
expect "[::ffff:127.0.0.1]:PORT beside 127.0.0.1:PORT: exit 0, one source and its repeat ($(head -2 <<<"$out" | tr '\n' ' '))" \
  eval '[ "$code" = 0 ] && has "$out" "^= \[::ffff:127.0.0.1\]:$responder_port \(127.0.0.1\): offset"'
for bad in "a b" ""; do
  q "$bad" >/dev/null 2>"$work/err"; code=$?
  expect "bad HOST text '$bad' exits 64 and says why ($(tr -d '\r' <"$work/err"))" \
    eval '[ "$code" = 64 ] && has "$(cat "$work/err")" "HOST|server|host"'
done
# --nts-trust goes with --nts. Authenticated time: the key establishment's connection to the
# responder's port is refused (it speaks UDP alone).
q --nts-trust "$work/none.pem" "$server" >/dev/null 2>"$work/err"; code=$?
expect "--nts-trust without --nts is bad usage ($(tr -d '\r' <"$work/err"))" [ "$code" = 64 ]
out=$(q --nts -t 1 "$server" 2>&1); code=$?
expect "--nts against a server without key establishment: exit 2, refused ($out)" \
  eval '[ "$code" = 2 ] && has "$out" "Connection refused"'

# Every option form of getopt_long, and durations as the monitoring plugins and ntpdig read
# them: seconds (a fraction allowed), or a number with its unit.
for form in "--timeout=1" "-t1" "-t 1" "--timeout 1000ms" "-t 0.5" "-t500ms" "-t 2s" "-H $server"; do
  out=$(q $form -- "$server" 2>&1); code=$?
  expect "option form '$form' (and --): exit 0" eval '[ "$code" = 0 ] && has "$out" "offset \+2\.(49|50)"'
done
# A bare number above 60 is refused with what was meant: an old command line in milliseconds
# must not wait minutes.
q -t 500 "$server" >/dev/null 2>"$work/err"; code=$?
expect "-t 500: bad usage, 'did you mean 500ms?' ($(tr -d '\r' <"$work/err"))" \
  eval '[ "$code" = 64 ] && has "$(cat "$work/err")" "did you mean 500ms\?"'
out=$(q --check -t 500 "$server" | tr -d '\r'); code=$?
expect "--check -t 500: UNKNOWN, the status line says why ($out)" \
  eval '[ "$code" = 3 ] && has "$out" "^SNTP UNKNOWN: bad usage: --timeout 500: .*did you mean 500ms\?"'
t0=$EPOCHREALTIME
q -t 0.5 127.0.0.1:9 >/dev/null 2>&1; code=$?
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
expect "-t 0.5 against a silent port: exit 1 in half a second ($took s)" \
  eval '[ "$code" = 1 ] && within "$took" 0.4 1.4'
out=$(q -4j "$server"); code=$?
expect "-4j: both options, a JSON line" /usr/bin/python3 -c 'import json, sys; assert json.loads(sys.argv[1])["outcome"] == 0' "$out"

out=$(q "$server" "$server"); code=$?
expect "two hosts: exit 0" [ "$code" = 0 ]
expect "two hosts: a line each" [ "$(grep -cE 'offset \+2\.(49|50)' <<<"$out")" = 2 ]
expect "a line: host, address, offset in microseconds with its root distance, delay, stratum" \
  has "$out" "^$server \(127\.0\.0\.1\): offset \+2\.(49|50)[0-9]{4} s \+/- 0\.0[0-9]{5} s, delay [0-9.]+ s, stratum 2$"

t0=$EPOCHREALTIME
out=$(q -n 3 --interval 0.05 "$server"); code=$?
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
expect "--interval sets the pause between the exchanges of -n (3 exchanges in $took s)" \
  awk -v t="$took" -v c="$code" 'BEGIN { exit !(c == 0 && t < 2) }'

out=$(q -j -n 2 -t 1 "$server"); code=$?
expect "--json: exit 0" [ "$code" = 0 ]
expect "--json: every field, and the values" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
keys = {"host", "address", "outcome", "reason", "reason_text", "offset", "delay", "root_delay",
        "root_dispersion", "root_distance", "server_time_ns", "reference_id", "stratum", "leap",
        "version", "poll", "precision", "kiss_code", "samples", "ignored", "authenticated",
        "system_error", "detail", "reference_time_ns", "verdict"}
assert set(r) == keys, set(r) ^ keys
assert r["outcome"] == 0 and r["samples"] == 2 and abs(r["offset"] - 2.5) < 0.05, r
# The responder says it set its clock 16 s before it received the request.
assert abs(r["reference_time_ns"] / 1e9 - (r["server_time_ns"] / 1e9 - 16)) < 1, r
assert r["reference_id"] == "84.69.83.84" and r["stratum"] == 2 and r["version"] == 4, r
assert r["root_distance"] >= r["root_dispersion"] + r["delay"] / 2, r
' "$out"
# A failed query has no offset: null, never 0 (a dead server must not read as a perfect clock);
# and the reason for a bad argument is told.
out=$(q -j -t 0.3 "127.0.0.1:9"); code=$?  # nothing listens on the discard port here
expect "--json, no reply: exit 1, offset and delay null" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["outcome"] == 1 and r["offset"] is None and r["delay"] is None, r
assert r["root_distance"] is None and r["server_time_ns"] is None, r
assert r["reference_time_ns"] is None, r
' "$out"
q -j "127.1" >/dev/null 2>"$work/err"; code=$?
expect "--json, numeric text of another form: bad usage, with the reason ($(tr -d '\r' <"$work/err"))" \
  eval '[ "$code" = 64 ] && has "$(cat "$work/err")" "IPv4"'
# A UTF-8 name goes into JSON as it is, not byte by byte. (A label of 64 characters makes the
# resolver refuse the name itself: no name server is asked.)
long_label=$(printf 'x%.0s' $(seq 64))
out=$(q -j -t 0.3 "tímé.$long_label.invalid" 2>/dev/null)
expect "--json: a UTF-8 host name passed through" /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["host"] == "tímé." + "x" * 64 + ".invalid" and r["offset"] is None, r
' "$out"

out=$(q --stripchart --count 3 --interval 0.1 "$server"); code=$?
expect "--stripchart --count 3: exit 0" [ "$code" = 0 ]
expect "--stripchart: three sample lines with a bar and its scale" [ "$(grep -cE '^[0-9:]{8}  [-+][0-9.]+ s  delay [0-9.]+ s  \[.{41}\] \+/-5 s$' <<<"$out")" = 3 ]
expect "--stripchart: the bar is centred on zero offset (2.5 s of 5 s to the right)" \
  has "$out" "\[ {20}\| {9}\* {10}\]"
# Each offset within half its delay of the skew (a late wake-up lengthens the delay by as much
# as it moves the offset).
expect "--stripchart: each offset within half its delay of 2.5 s" awk '
  /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  / { n++; e = $2 - 2.5; if (e < 0) e = -e; if (e > $5 / 2 + 0.001) bad++ }
  END { exit !(n == 3 && bad == 0) }' <<<"$out"
expect "--stripchart: the summary" has "$out" "^3 samples, 0 lost: minimum [-+][0-9.]+ s, median \+2\.(49|50)[0-9]+ s, maximum [-+][0-9.]+ s, jitter [0-9.]+ s$"
out=$(q --stripchart --count 2 --interval 0.1 -t 0.2 127.0.0.1:9 2>/dev/null); code=$?
expect "--stripchart, every sample lost: exit 1 and the summary ($(tr -d '\r' <<<"$out"))" \
  eval '[ "$code" = 1 ] && has "$out" "^2 samples, 2 lost$"'
if [ "$mode" = native ]; then
  # An interrupt while a query waits ends the chart at once, with the summary. (ThreadSanitizer
  # sleeps a second at exit where a thread still runs, as the library's loop may for a moment:
  # not here, where the time to the end is measured.)
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}atexit_sleep_ms=0" \
    "$build/sntpquery" --stripchart -t 10 127.0.0.1:9 >"$work/chart" 2>/dev/null &
  chart=$!
  sleep 0.5
  t0=$EPOCHREALTIME
  kill -INT "$chart"
  wait "$chart"
  took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  expect "--stripchart: an interrupt during a query ends it in $took s, with the summary" \
    awk -v t="$took" 'BEGIN { exit !(t < 0.5) }'
  expect "--stripchart: the summary after the interrupt" has "$(cat "$work/chart")" "^0 samples, 0 lost$"
  "$build/sntpquery" --help >/dev/full 2>"$work/err"; code=$?
  expect "output that cannot be written: exit 74 with a message ($(cat "$work/err"))" [ "$code" = 74 -a -s "$work/err" ]
fi

out=$(q -q "$server"); code=$?
expect "--quiet: nothing printed, exit 0" [ "$code" = 0 -a -z "$out" ]
out=$(q -t 0.3 "$server" 127.0.0.1:9 2>"$work/err"); code=$?
expect "a silent port: exit 1 (no reply in time)" [ "$code" = 1 ]
expect "a silent port: the reason's text on standard error" \
  has "$(tr -d '\r' <"$work/err")" "^127\.0\.0\.1:9 \(127\.0\.0\.1\): no reply in time$"
expect "a silent port: standard output holds the answered host alone" [ "$(wc -l <<<"$out")" = 1 ]
# More than 32 hosts go in calls of 32, each line still named by its own host.
hosts=$(for _ in $(seq 32); do printf '%s ' "$server"; done)
# shellcheck disable=SC2086
q -t 0.3 $hosts 127.0.0.1:9 >/dev/null 2>"$work/err"
expect "33 hosts: the 33rd, silent, is named on standard error" \
  has "$(tr -d '\r' <"$work/err")" "^127\.0\.0\.1:9 \(127\.0\.0\.1\): no reply in time$"
# The exit status is the highest outcome, whatever the order of the hosts: a silent host (1)
# and an unsynchronised server (3).
first_pid=$responder_pid first_port=$responder_port
mkdir "$work/unsynchronised"
start_responder 0 "$work/unsynchronised" 127.0.0.1 unsynchronised || exit 1
unsynchronised=127.0.0.1:$responder_port
started "$responder_pid"
responder_pid=$first_pid responder_port=$first_port
for order in "127.0.0.1:9 $unsynchronised" "$unsynchronised 127.0.0.1:9"; do
  # shellcheck disable=SC2086
  q -t 0.3 $order >/dev/null 2>&1; code=$?
  expect "a silent host and an unsynchronised one, as '$order': exit 3" [ "$code" = 3 ]
done
# Every host at once: two silent hosts cost one limit, not two.
t0=$EPOCHREALTIME
q -t 1 127.0.0.1:9 127.0.0.2:9 >/dev/null 2>&1; code=$?
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
expect "two silent hosts with -t 1: exit 1 in about one second ($took s)" \
  eval '[ "$code" = 1 ] && within "$took" 0.9 1.8'
# another_responder SKEW NAME: one more responder, stopped at the end with the others; sets
# another to its server text (the first responder stays $responder_pid).
# another_responder SKEW NAME [MODE [ROOT-DISPERSION]]: one more responder; sets another.
another_responder() {
  local first_pid=$responder_pid first_port=$responder_port
  mkdir "$work/$2"
  start_responder "$1" "$work/$2" 127.0.0.1 "${3:-answer}" "${4:-}" || exit 1
  another=127.0.0.1:$responder_port
  started "$responder_pid"
  responder_pid=$first_pid responder_port=$first_port
}
# The selection: a mark before each line, then the combined offset. A second responder with the
# same skew is the first one's twin; the first one named again is one source, asked once.
another_responder 2.5 twin
twin=$another
out=$(q -S -t 0.3 "$server" "$twin" 127.0.0.1:9 "$server" 2>/dev/null); code=$?
echo "$out"
expect "-S: exit 0 when a majority agrees" [ "$code" = 0 ]
expect "-S: the marks (chosen, agrees, no reply, asked already)" \
  [ "$(cut -c1 <<<"$out" | head -4 | sort | tr -d '\n')" = "*+=?" ]
expect "-S: the host named again is marked last" has "$out" "^= $server \(127\.0\.0\.1\): offset \+2\.(49|50)"
expect "-S: the selection line" \
  has "$out" "^selection: offset \+2\.(49|50)[0-9]+ s \+/- [0-9.]+ s, the truth within \[\+[0-9.]+, \+[0-9.]+\] s; 2 of 3 agree$"
out=$(q -S -j -t 0.3 "$server" 127.0.0.1:9 2>/dev/null); code=$?
expect "-S -j: a verdict per host and the selection object" /usr/bin/python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.argv[1].splitlines()]
assert [l["verdict"] for l in lines[:2]] == ["*", "?"], lines
s = lines[2]["selection"]
assert s["outcome"] == 0 and s["truechimers"] == 1 and s["chosen"] == 0, s
assert s["low"] <= s["offset"] <= s["high"], s
' "$out"

# --check: the monitoring plugins' status line and exit codes. A responder 7 s ahead is the
# falseticker beside the twins; beside one of them named twice it is one of two that disagree. A
# host that fails among several is a warning whatever its failure, and the line names it with
# what is wrong: no reply, a kiss-o'-death's code, too far to believe.
another_responder 7 off
off=$another
another_responder 2.5 rate RATE
rate=$another
another_responder 2.5 far answer 2.0
far=$another
# The plugins' format: "SERVICE STATE: text", and after "|" performance data, each
# 'label'=value[unit];[warn];[crit];[min];[max].
plugin_line='^SNTP (OK|WARNING|CRITICAL|UNKNOWN): [^|]*(\|([a-z]+=[-0-9.]+[a-z%]*;[-0-9.]*;[-0-9.]*;[-0-9.]*;[-0-9.]*( |$))+)?$'
while IFS='|' read -r args want pattern; do
  # shellcheck disable=SC2086
  out=$(q --check $args 2>/dev/null | tr -d '\r'); code=$?
  expect "--check $args: exit $want, $out" eval '[ "$code" = "$want" ] && has "$out" "$plugin_line" && has "$out" "$pattern"'
done <<ROWS
$server|0|^SNTP OK: offset \+2\.(49|50)[0-9]+ s within 0\.0[0-9]+ s, stratum 2, 1 of 1 agree.offset=2\.(49|50)[0-9]+s;60;120;; delay=[0-9.]+s;;;0; stratum=2;;;0;16 distance=[0-9.]+s;;;0; truechimers=1;;;0;1 falsetickers=0;;;0;1 authenticated=0;;;0;1$
-w 1 -c 4 $server|1|^SNTP WARNING: .*offset of 1 s or more.offset=[0-9.]+s;1;4;;
--warning=1 --critical=2 $server|2|^SNTP CRITICAL: .*offset of 2 s or more.
--crit-stratum 2 $server|2|^SNTP CRITICAL: .*stratum 2 or more.*stratum=2;;2;0;16
-t 0.3 127.0.0.1:9|2|^SNTP CRITICAL: no usable reply: 127.0.0.1:9: no reply$
$server $twin $off|1|^SNTP WARNING: .*2 of 3 agree; $off: not believed .offset \+(6\.9|7\.0)[0-9]* s.[|].*falsetickers=1;;;0;3 authenticated=0;;;0;3$
$server $server $off|2|^SNTP CRITICAL: no majority of the servers agrees .2 of 2 gave a usable reply.; $server: not believed
-t 0.3 $server $twin 127.0.0.1:9|1|^SNTP WARNING: .*2 of 3 agree; 127.0.0.1:9: no reply[|]
$server $off|2|^SNTP CRITICAL: no majority of the servers agrees
-t x $server|3|^SNTP UNKNOWN: bad usage
-H $server -H $twin -w 3 -c 4|0|^SNTP OK: .*2 of 2 agree[|]
-q -t 0.3 127.0.0.1:9|2|^SNTP CRITICAL: no usable reply: 127.0.0.1:9: no reply$
-w 3 -c 4 $server $twin $rate|1|^SNTP WARNING: .*2 of 3 agree; $rate: kiss-o'-death RATE[|]
$far|2|^SNTP CRITICAL: $far: root distance 2\.0[0-9]* s, beyond the 1\.5 s limit$
[::1|3|^SNTP UNKNOWN: .*is not a host
ROWS
# Bad usage is said once, on the status line alone.
out=$(q --check -t x "$server" 2>"$work/err" | tr -d '\r'); code=$?
expect "--check, bad usage: UNKNOWN on the status line, nothing on standard error ($(cat "$work/err"))" \
  eval '[ "$code" = 3 ] && has "$out" "^SNTP UNKNOWN: bad usage" && [ ! -s "$work/err" ]'

# --prometheus: the text exposition format, as promtool checks it, with each host's metrics and
# the selection's.
out=$(q --prometheus -t 0.3 "$server" 127.0.0.1:9 2>/dev/null); code=$?
expect "--prometheus: exit 1 (one host silent)" [ "$code" = 1 ]
if command -v promtool >/dev/null; then
  expect "--prometheus: promtool check metrics finds nothing wrong" \
    sh -c '[ -n "$1" ] && printf "%s\n" "$1" | promtool check metrics' _ "$out"
else
  echo "skipped: promtool check metrics (needs Debian's prometheus package)"
fi
for pattern in "^sntp_offset_seconds\{server=\"$server\",address=\"127\.0\.0\.1\"\} 2\.(49|50)" \
  "^sntp_up\{server=\"$server\",address=\"127\.0\.0\.1\"\} 1$" \
  "^sntp_up\{server=\"127\.0\.0\.1:9\",address=\"127\.0\.0\.1\"\} 0$" \
  "^sntp_reason\{server=\"127\.0\.0\.1:9\",address=\"127\.0\.0\.1\",reason=\"TIMEOUT\"\} 1$" \
  "^# TYPE sntp_root_distance_seconds gauge$" "^sntp_selection_up 1$" "^sntp_selection_truechimers 1$" \
  "^sntp_selection_offset_seconds 2\.(49|50)"; do
  expect "--prometheus: a line $pattern" has "$out" "$pattern"
done
expect "--prometheus: no offset for the silent host" \
  eval '! has "$out" "^sntp_offset_seconds\\{server=\"127\\.0\\.0\\.1:9\""'

# Every series a reply has, for every reply: an unsynchronised server's leap indicator 3, a
# kiss-o'-death's code, each server's verdict, the server's own figures.
another_responder 2.5 unsync unsynchronised
unsync=$another
out=$(q --prometheus -t 0.3 "$server" "$twin" "$off" "$rate" "$unsync" 2>/dev/null)
if command -v promtool >/dev/null; then
  expect "--prometheus, five kinds of server: promtool check metrics finds nothing wrong" \
    sh -c 'printf "%s\n" "$1" | promtool check metrics' _ "$out"
fi
for pattern in "^sntp_leap\{server=\"$unsync\",address=\"127\.0\.0\.1\"\} 3$" \
  "^sntp_stratum\{server=\"$unsync\",address=\"127\.0\.0\.1\"\} 2$" \
  "^sntp_reason\{server=\"$unsync\",address=\"127\.0\.0\.1\",reason=\"UNSYNCHRONISED\"\} 1$" \
  "^sntp_reason\{server=\"$rate\",address=\"127\.0\.0\.1\",reason=\"KISS\",kiss_code=\"RATE\"\} 1$" \
  "^sntp_stratum\{server=\"$rate\",address=\"127\.0\.0\.1\"\} 0$" \
  "^sntp_verdict\{server=\"$off\",address=\"127\.0\.0\.1\",verdict=\"falseticker\"\} 1$" \
  "^sntp_verdict\{server=\"$rate\",address=\"127\.0\.0\.1\",verdict=\"no_answer\"\} 1$" \
  "^sntp_verdict\{server=\"$server\",address=\"127\.0\.0\.1\",verdict=\"(chosen|combined)\"\} 1$" \
  "^sntp_root_delay_seconds\{server=\"$server\",address=\"127\.0\.0\.1\"\} [0-9.e-]+$" \
  "^sntp_root_dispersion_seconds\{server=\"$server\",address=\"127\.0\.0\.1\"\} [0-9.e-]+$" \
  "^sntp_precision_seconds\{server=\"$unsync\",address=\"127\.0\.0\.1\"\} [0-9.e-]+$" \
  "^sntp_reference_timestamp_seconds\{server=\"$unsync\",address=\"127\.0\.0\.1\"\} 1[0-9.e+]+$" \
  "^sntp_nts_asked\{server=\"$server\",address=\"127\.0\.0\.1\"\} 0$"; do
  expect "--prometheus: a line $pattern" has "$out" "$pattern"
done
expect "--prometheus: no offset for the unsynchronised server" \
  eval '! has "$out" "^sntp_offset_seconds\\{server=\"$unsync\""'

# A host given twice is one series: the same labels twice make promtool (and the textfile
# collector) refuse the whole file.
out=$(q --prometheus "$server" "$server" 2>/dev/null)
check "--prometheus, a host given twice: one series" "$(grep -c '^sntp_up{' <<<"$out")" 1
if command -v promtool >/dev/null; then
  expect "--prometheus, a host given twice: promtool finds nothing wrong" \
    sh -c 'printf "%s\n" "$1" | promtool check metrics' _ "$out"
fi
# A host text that is not UTF-8 (natively: Windows hands the tool its arguments converted from the
# ANSI code page) is written with U+FFFD, as in JSON. Its name is looked up in a private hosts
# file (a mount namespace of its own), where it names the responder.
# with_hosts LINES COMMAND...: COMMAND in a mount namespace of its own whose hosts file, its only
# name service, holds LINES (no name is asked of any name server).
with_hosts() {
  local names
  names=$(mktemp -d)
  printf '%s\n' "$1" >"$names/hosts"
  printf 'hosts: files\n' >"$names/nsswitch.conf"
  shift
  unshare -m sh -c 'mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf && shift && exec "$@"' \
    _ "$names" "$@"
  local code=$?
  rm -rf "$names"
  return $code
}
if [ "$mode" = native ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  out=$(with_hosts "$(printf '127.0.0.1 \xffodd')" "$build/sntpquery" --prometheus "$(printf '\xffodd'):$responder_port" 2>&1)
  expect "--prometheus, a host that is not UTF-8: U+FFFD in its label" \
    has "$out" "^sntp_up\\{server=\"$(printf '\xef\xbf\xbd')odd:$responder_port\",address=\"127\\.0\\.0\\.1\"\\} 1$"
  if command -v promtool >/dev/null; then
    expect "--prometheus, a host that is not UTF-8: promtool finds nothing wrong" \
      sh -c 'printf "%s\n" "$1" | promtool check metrics' _ "$out"
  fi
else
  echo "skipped: a host text that is not UTF-8 (natively, as root, with unshare)"
fi

# --output FILE: what the mode prints, written to a new file that takes FILE's place, whatever
# the outcome; the exit status stays the outcome's. A silent host among good ones (exit 1) still
# leaves a fresh file, where the old file (a stale one is put there first) said all was well.
out_dir=$work/textfile
mkdir "$out_dir"
printf 'sntp_up{server="stale"} 1\n' >"$out_dir/sntp.prom"
q --prometheus --output "$out_dir/sntp.prom" -t 0.3 "$server" 127.0.0.1:9 >"$work/printed" 2>/dev/null; code=$?
expect "--output: exit 1 (one host silent), the outcome's" [ "$code" = 1 ]
expect "--output: nothing on standard output" [ ! -s "$work/printed" ]
expect "--output: the file is fresh: the silent host's sntp_up 0" \
  grep -q '^sntp_up{server="127.0.0.1:9",address="127.0.0.1"} 0' "$out_dir/sntp.prom"
expect "--output: the stale line is gone" eval '! grep -q stale "$out_dir/sntp.prom"'
expect "--output: no temporary file left ($(ls -A "$out_dir" | tr '\n' ' '))" \
  [ "$(ls -A "$out_dir")" = sntp.prom ]
if [ "$mode" = native ]; then
  expect "--output: the file is readable by others (the collector's user): $(stat -c %A "$out_dir/sntp.prom")" \
    [ "$(stat -c %a "$out_dir/sntp.prom")" = 644 ]
  if command -v promtool >/dev/null; then
    expect "--output: promtool check metrics accepts the file" promtool check metrics <"$out_dir/sntp.prom"
  fi
  # Ended by a signal while it waits (a timer's stop, an interrupt): no temporary file stays.
  "$build/sntpquery" --prometheus --output "$out_dir/sntp.prom" -t 10 127.0.0.1:9 2>/dev/null &
  pid=$!
  started "$pid"
  sleep 0.3
  kill -TERM "$pid"
  wait "$pid"; code=$?
  expect "--output, stopped by SIGTERM: exit 143, the old file kept, no temporary file ($(ls -A "$out_dir" | tr '\n' ' '))" \
    eval '[ "$code" = 143 ] && [ "$(ls -A "$out_dir")" = sntp.prom ] && grep -q "127.0.0.1:9" "$out_dir/sntp.prom"'
fi
if [ "$mode" = native ] && [ "$(id -u)" = 0 ]; then
  # Process 1 of a PID namespace (a container's entry point) that an earlier run of the same id
  # left a temporary file behind for: a name of its own, never blocked by the old one.
  printf 'left behind\n' >"$out_dir/.sntp.prom.1.tmp"
  unshare --pid --fork "$build/sntpquery" --prometheus --output "$out_dir/sntp.prom" -t 0.3 "$server" \
    2>"$work/err"; code=$?
  expect "--output as process 1 beside a temporary file of an earlier process 1: exit 0, the file fresh ($(cat "$work/err"))" \
    eval '[ "$code" = 0 ] && grep -q "^sntp_up{server=\"$server\",address=\"127.0.0.1\"} 1" "$out_dir/sntp.prom"'
  rm -f "$out_dir/.sntp.prom.1.tmp"
  # A full disk: --check says UNKNOWN on its status line and exits 3 (its statuses are 0-3);
  # without --check it is 74.
  out=$(unshare --mount sh -c '
    mount -t tmpfs -o size=8k tmpfs "$2" || exit 99
    dd if=/dev/zero of="$2/fill" bs=1k count=64 2>/dev/null
    "$1" --check --output "$2/check.txt" -t 0.3 "$3"; echo "exit $?"
    "$1" --prometheus --output "$2/sntp.prom" -t 0.3 "$3" 2>/dev/null; echo "exit $?"
    ls -A "$2"' sh "$build/sntpquery" "$out_dir" "$server" 2>&1)
  echo "$out"
  expect "--check --output on a full disk: UNKNOWN, exit 3" \
    eval 'has "$out" "^SNTP UNKNOWN: cannot write .*check.txt: No space left on device$" && has "$out" "^exit 3$"'
  expect "--output on a full disk without --check: exit 74, no temporary file left" \
    eval 'has "$out" "^exit 74$" && ! has "$out" "\.tmp$"'
fi
out=$(q --check --output "$out_dir/check.txt" -t 0.3 127.0.0.1:9 | tr -d '\r'); code=$?
expect "--check --output: exit 2, the status line in the file" \
  eval '[ "$code" = 2 ] && [ -z "$out" ] && grep -q "^SNTP CRITICAL: no usable reply" "$out_dir/check.txt"'
q --output "$work/no-such-folder/x" "$server" >/dev/null 2>"$work/err"; code=$?
expect "--output into a folder that does not exist: exit 74, says so ($(tr -d '\r' <"$work/err"))" \
  eval '[ "$code" = 74 ] && has "$(cat "$work/err")" "no-such-folder/x"'

# A server 60 ms away, -t 10 as check_ntp_time's users write it (ten seconds): OK both ways.
# (Read as milliseconds it was CRITICAL, no usable reply.)
relay=$(relay_program "$work")
start_relay "$work/relay.log" "$relay" 127.0.0.1 0 127.0.0.1 "$responder_port" --up 30 --down 30 ||
  { fail "the relay did not start"; finish; }
started "$relay_pid"
far=127.0.0.1:$relay_port
out=$(q --check -w 3 -c 4 -t 10 "$far" | tr -d '\r'); code=$?
expect "--check -t 10, a server 60 ms away: OK ($out)" eval '[ "$code" = 0 ] && has "$out" "^SNTP OK: "'

# Beside check_ntp_time on the same server: the same state, the same exit code, the same offset.
if [ "$mode" = native ] && [ -x /usr/lib/nagios/plugins/check_ntp_time ]; then
  for thresholds in "-w 60 -c 120" "-w 1 -c 4" "-w 1 -c 2"; do
    # shellcheck disable=SC2086
    theirs=$(/usr/lib/nagios/plugins/check_ntp_time -H 127.0.0.1 -p "$responder_port" $thresholds); their_code=$?
    # shellcheck disable=SC2086
    ours=$(q --check $thresholds "$server"); our_code=$?
    echo "check_ntp_time: $theirs"
    echo "sntpquery:      $ours"
    their_offset=$(sed -n 's/.*|offset=\([-0-9.]*\)s;.*/\1/p' <<<"$theirs")
    our_offset=$(sed -n 's/.*|offset=\([-0-9.]*\)s;.*/\1/p' <<<"$ours")
    expect "--check $thresholds beside check_ntp_time: exit $our_code and $their_code, the same state" \
      [ "$our_code" = "$their_code" -a "$(cut -d: -f1 <<<"$ours" | cut -d' ' -f2)" = "$(cut -d: -f1 <<<"$theirs" | cut -d' ' -f2)" ]
    expect "--check $thresholds beside check_ntp_time: offsets $our_offset and $their_offset agree within 10 ms" \
      near "$our_offset" "$their_offset" 0.01
  done
  theirs=$(/usr/lib/nagios/plugins/check_ntp_time -H 127.0.0.1 -p "$relay_port" -w 3 -c 4 -t 10); their_code=$?
  ours=$(q --check -H 127.0.0.1:"$relay_port" -w 3 -c 4 -t 10); our_code=$?
  echo "check_ntp_time: $theirs"
  echo "sntpquery:      $ours"
  expect "--check -t 10, 60 ms away, beside check_ntp_time: exit $our_code and $their_code" \
    [ "$our_code" = "$their_code" ]
  # A host that does not resolve (a hosts file of its own, no name server asked) is UNKNOWN.
  theirs=$(with_hosts "127.0.0.1 localhost" /usr/lib/nagios/plugins/check_ntp_time -H nothere.test -t 2); their_code=$?
  ours=$(with_hosts "127.0.0.1 localhost" "$build/sntpquery" --check -H nothere.test -t 2); our_code=$?
  echo "check_ntp_time: $theirs"
  echo "sntpquery:      $ours"
  expect "--check, a host that does not resolve: UNKNOWN (3) as check_ntp_time says ($their_code)" \
    eval '[ "$our_code" = 3 ] && [ "$their_code" = 3 ] && has "$ours" "^SNTP UNKNOWN: nothere.test: does not resolve"'
  # Among several, a name that does not resolve is one host failing (a name service's hiccup for
  # one source): a warning that names it, not UNKNOWN for the whole service.
  ours=$(with_hosts "127.0.0.1 localhost" "$build/sntpquery" --check -w 3 -c 4 -H "$server" -H "$twin" -H nothere.test -t 2); our_code=$?
  expect "--check, two hosts answer and one does not resolve: WARNING, says which ($ours)" \
    eval '[ "$our_code" = 1 ] && has "$ours" "^SNTP WARNING: .*2 of 3 agree; nothere.test: does not resolve"'
else
  echo "skipped: the comparison with check_ntp_time (native only, needs monitoring-plugins-basic)"
fi

finish
