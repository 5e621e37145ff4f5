# Sourced by the test scripts that drive the built programs: checks that count their failures, the
# project's responder on 127.0.0.1 started and stopped by its pid, and a program of the build run
# natively or under Wine. The caller sets `mode` (native or wine) and `build` (the build folder).

failures=0
# expect WHAT CONDITION...: runs the condition and reports it.
expect() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# has TEXT PATTERN: whether the text has a line matching the extended pattern.
has() { grep -qE -- "$2" <<<"$1"; }
finish() {
  [ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
  echo "PASS"
}

# run_built PROGRAM ARGUMENT...: a program of the build (Wine's carriage returns taken out).
run_built() {
  local program=$1
  shift
  if [ "$mode" = wine ]; then
    (cd "$build" && wine "$program.exe" "$@" </dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}")
  else
    "$build/$program" "$@"
  fi
}

# Tests that cannot run here say so and why, and end with CTest's skip code.
skip_unless_namespaces() {
  if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "skipped: needs root and ip netns"
    exit 77
  fi
}
skip_unless_wine() {
  if [ "$mode" = wine ] && ! command -v wine >/dev/null; then echo "skipped: Wine is not installed"; exit 77; fi
}

# stop_started PID: stops a program this script started, by its pid, and waits for it.
stop_started() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# start_responder SKEW WORK-DIR [ADDRESS]: the responder on ADDRESS (127.0.0.1), on a port the
# system chooses, its clock SKEW seconds ahead; sets responder_pid and responder_port.
responder_pid=
responder_port=
start_responder() {
  local log=$2/responder.log address=${3:-127.0.0.1}
  if [ "$mode" = wine ]; then
    wine "$build/sntpresponder.exe" "$address" 0 "$1" >"$log" 2>&1 &
  else
    "$build/sntpresponder" "$address" 0 "$1" >"$log" 2>&1 &
  fi
  responder_pid=$!
  for _ in $(seq 100); do grep -q answering "$log" && break; sleep 0.1; done
  responder_port=$(sed -n 's/.*answering on [0-9.]*:\([0-9]*\),.*/\1/p' "$log" | tr -d '\r')
  [ -n "$responder_port" ] || { echo "FAIL: the responder did not start"; cat "$log"; return 1; }
}

stop_responder() {
  stop_started "$responder_pid"
  responder_pid=
}

# json_field NAME TEXT: a field's value in sntpquery's JSON line (a text without its quotes).
json_field() { sed -n "s/.*\"$1\": \"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$2"; }

# The bound of the extended query's offset error against a server of known time: its clock is read
# to the microsecond natively; under Wine the socket layer wakes the client later.
offset_bound=0.002
[ "${mode:-}" = wine ] && offset_bound=0.005

# near X WANT BOUND: whether the number X is within BOUND of WANT (an empty X is not).
near() { awk -v x="$1" -v want="$2" -v b="$3" 'BEGIN { d = x - want; exit !(x != "" && d <= b && -d <= b) }'; }

# measure [--before PREPARATION] CHECK COMMAND...: runs a measurement, COMMAND, with its output in
# $out and its exit status in $status, and runs it again, three times in all at most, while `eval
# CHECK` fails on that; succeeds when CHECK held on the last try. PREPARATION, evaluated in this
# shell before each try, sets up what a try uses up (a relay's list of delays). Now
# and then the client or the responder wakes a few milliseconds late, more so under Wine and on a
# busy machine, and one offset comes out that much off; a fault of the arithmetic or of the
# matching of replies shows on every try. A try put aside is shown.
out=
status=
measure() {
  local before=: check try
  if [ "$1" = --before ]; then before=$2; shift 2; fi
  check=$1
  shift
  for try in 1 2 3; do
    eval "$before" || return 1
    out=$("$@")
    status=$?
    eval "$check" && return 0
    [ "$try" = 3 ] || echo "again, try $try was out of bound: $(paste -sd' ' <<<"$out")"
  done
  return 1
}
# legacy_seconds TEXT: QueryServer's offset in seconds from sntpquery --legacy's days.
legacy_seconds() { awk '/^offset:/ { printf "%.6f", $2 * 86400 }' <<<"$1"; }

# expect_serving_own_clock ADDRESS STRATUM: a server that serves this machine's own clock, asked
# through the extended query and through QueryServer in two zones (it measures against local time:
# near 0 in UTC, near -5 h 30 min in Asia/Kolkata).
expect_serving_own_clock() {
  local address=$1 stratum=$2 out status near_enough bound=$offset_bound
  measure 'near "$(json_field offset "$out")" 0 "$bound"' run_built sntpquery -j "$address"
  near_enough=$?
  echo "extended: $out"
  expect "extended query: exit 0, outcome 0" [ "$status" = 0 -a "$(json_field outcome "$out")" = 0 ]
  expect "extended query: offset $(json_field offset "$out") within $bound s of 0" [ "$near_enough" = 0 ]
  expect "extended query: stratum $stratum, leap 0" [ "$(json_field stratum "$out")/$(json_field leap "$out")" = "$stratum/0" ]
  measure 'near "$(legacy_seconds "$out")" 0 0.005' run_built sntpquery --legacy "$address"
  near_enough=$?
  echo "QueryServer, UTC: $(paste -sd' ' <<<"$out")"
  expect "QueryServer in UTC: outcome 0, offset $(legacy_seconds "$out") s near 0" \
    [ "$status" = 0 -a "$near_enough" = 0 ]
  TZ=Asia/Kolkata measure 'near "$(legacy_seconds "$out")" -19800 0.005' run_built sntpquery --legacy "$address"
  near_enough=$?
  echo "QueryServer, Asia/Kolkata: $(paste -sd' ' <<<"$out")"
  expect "QueryServer in +05:30: outcome 0, offset $(legacy_seconds "$out") s near -19800" \
    [ "$status" = 0 -a "$near_enough" = 0 ]
}

# relay_program WORK-DIR: the path of the project's relay, which runs natively for either build:
# the native build's, or built into WORK-DIR from its one file.
relay_program() {
  if [ -x "$build/sntprelay" ]; then echo "$build/sntprelay"; return 0; fi
  g++ -O2 -std=c++17 -o "$1/sntprelay" "$(dirname "${BASH_SOURCE[0]}")/../tools/relay_main.cpp" || return 1
  echo "$1/sntprelay"
}

# start_relay LOG COMMAND...: the relay, started by COMMAND (its path and arguments, perhaps behind
# "ip netns exec NS", which runs it in place of itself) with its output in LOG; sets relay_pid,
# and relay_port once it is ready.
relay_pid=
relay_port=
start_relay() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do grep -q relaying "$log" && break; sleep 0.05; done
  relay_port=$(sed -n 's/^sntprelay: relaying [0-9.]*:\([0-9]*\) .*/\1/p' "$log")
  [ -n "$relay_port" ] || { echo "FAIL: the relay did not start"; cat "$log"; return 1; }
}

stop_relay() {
  stop_started "$relay_pid"
  relay_pid=
}
