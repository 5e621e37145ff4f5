# Sourced by every test script: checks that count their failures and the one last line, the skips
# that say why, the programs a script started stopped by their pids, JSON read with Python, the
# project's responder and relay, and a program of the build run natively or under Wine. Scripts
# that run a built program set `mode` (native or wine) and `build` (the build folder).

failures=0
tried_again=0
# expect WHAT CONDITION...: runs the condition and reports it.
expect() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# check WHAT GOT WANT: whether two texts are the same, both shown when they are not.
check() {
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAIL: $1: got $2, want $3"; failures=$((failures + 1)); fi
}
# fail WHAT: a failure found by the script's own logic.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# has TEXT PATTERN: whether the text has a line matching the extended pattern.
has() { grep -qE -- "$2" <<<"$1"; }
# The last line: PASS, with the measurements tried again if there were any, or how many failed.
finish() {
  [ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
  if [ "$tried_again" = 0 ]; then echo "PASS"; else echo "PASS ($tried_again measurements tried again)"; fi
}

# skip WHY: the script cannot run here; CTest counts it as skipped.
skip() { echo "skipped: $*"; exit 77; }
# skip_unless_namespaces [PROGRAM...]: root, ip netns and the programs named.
skip_unless_namespaces() {
  if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then skip "needs root and ip netns"; fi
  local program
  for program in "$@"; do command -v "$program" >/dev/null || skip "needs $program"; done
}
skip_unless_wine() {
  if [ "${mode:-}" = wine ] && ! command -v wine >/dev/null; then skip "Wine is not installed"; fi
}
# skip_unless_wine_prefix: Wine and a prepared prefix in WINEPREFIX (for Wine servers of a
# script's own).
skip_unless_wine_prefix() {
  command -v wine >/dev/null || skip "Wine is not installed"
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/drive_c" ] || skip "no prepared Wine prefix in WINEPREFIX"
}

# started PID: a program this script started, to be stopped by stop_all_started.
started_pids=()
started() { started_pids+=("$1"); }
stop_all_started() {
  local pid
  for pid in "${started_pids[@]}"; do stop_started "$pid"; done
  started_pids=()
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

# stop_started PID: stops a program this script started, by its pid, and waits for it.
stop_started() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# start_responder SKEW WORK-DIR [ADDRESS [MODE]]: the responder on ADDRESS (127.0.0.1), on a port
# the system chooses, its clock SKEW seconds ahead, answering as MODE says (sntpresponder's: answer,
# silent, unsynchronised, a kiss code); sets responder_pid and responder_port.
responder_pid=
responder_port=
start_responder() {
  local log=$2/responder.log address=${3:-127.0.0.1} mode_arg=${4:-answer} more=()
  [ -n "${5:-}" ] && more=("$5")  # the root dispersion it claims
  if [ "$mode" = wine ]; then
    wine "$build/sntpresponder.exe" "$address" 0 "$1" "$mode_arg" "${more[@]}" >"$log" 2>&1 &
  else
    "$build/sntpresponder" "$address" 0 "$1" "$mode_arg" "${more[@]}" >"$log" 2>&1 &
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

# json_field NAME TEXT: a field's value in sntpquery's JSON line, read by Python's json (a text
# without its quotes, null as null, nothing for a line that is no JSON).
json_field() {
  /usr/bin/python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[2])[sys.argv[1]]
except (ValueError, KeyError, TypeError):
    sys.exit(0)
print("null" if v is None else v)' "$1" "$2"
}
# json_lines FIELD... < LINES: each JSON line's fields, space-separated, null as "null".
json_lines() {
  /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    try:
        d = json.loads(line)
    except ValueError:
        continue
    print(" ".join("null" if d.get(f) is None else str(d.get(f)) for f in sys.argv[1:]))' "$@"
}

# near X WANT BOUND: whether the number X is within BOUND of WANT (an empty X is not).
near() { awk -v x="$1" -v want="$2" -v b="$3" 'BEGIN { d = x - want; exit !(x != "" && d <= b && -d <= b) }'; }
# within V LO HI: whether the number V lies in [LO, HI].
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }

# within_half_delay ERROR WANT DELAY [FIXED]: whether an offset's error lies within half of its
# round trip of WANT, the round trip less FIXED (seconds the path is known to add: a relay's
# delays), with 0.5 ms for the clocks' own reading. SNTP's error is at most half the round trip:
# a late wake-up on either side lengthens the round trip by as much as it moves the offset, so
# this holds on every measurement, and only a wrong answer goes beyond it.
within_half_delay() {
  awk -v e="$1" -v w="$2" -v d="$3" -v f="${4:-0}" \
    'BEGIN { x = e - w; if (x < 0) x = -x; exit !(e != "" && d != "" && x <= (d - f) / 2 + 0.0005) }'
}

# measure_tick [--before PREPARATION] CHECK COMMAND...: a measurement through QueryServer, which
# times the round trip with the millisecond tick and reports no round trip of its own, so a late
# wake-up cannot be told from a wrong offset: COMMAND runs with its output in $out and its exit
# status in $status, and again, three times in all at most, while `eval CHECK` fails; it succeeds
# when CHECK held on the last try. Each try put aside is shown and counted in the last line.
# PREPARATION, evaluated before each try, sets up what a try uses up (a relay's list of delays).
out=
status=
measure_tick() {
  local before=: check try
  if [ "$1" = --before ]; then before=$2; shift 2; fi
  check=$1
  shift
  for try in 1 2 3; do
    eval "$before" || return 1
    out=$("$@")
    status=$?
    eval "$check" && return 0
    if [ "$try" != 3 ]; then
      echo "tried again: try $try was out of bound: $(paste -sd' ' <<<"$out")"
      tried_again=$((tried_again + 1))
    fi
  done
  return 1
}
# legacy_seconds TEXT: QueryServer's offset in seconds from sntpquery --legacy's days.
legacy_seconds() { awk '/^offset:/ { printf "%.6f", $2 * 86400 }' <<<"$1"; }

# expect_serving_own_clock ADDRESS STRATUM: a server that serves this machine's own clock, asked
# through the extended query and through QueryServer in two zones (it measures against local time:
# near 0 in UTC, near -5 h 30 min in Asia/Kolkata).
expect_serving_own_clock() {
  local address=$1 stratum=$2 out status near_enough offset delay
  out=$(run_built sntpquery -j "$address")
  status=$?
  offset=$(json_field offset "$out") delay=$(json_field delay "$out")
  echo "extended: $out"
  expect "extended query: exit 0, outcome 0" [ "$status" = 0 -a "$(json_field outcome "$out")" = 0 ]
  expect "extended query: offset $offset s within half its delay ($delay s) of 0" \
    within_half_delay "$offset" 0 "$delay"
  expect "extended query: stratum $stratum, leap 0" [ "$(json_field stratum "$out")/$(json_field leap "$out")" = "$stratum/0" ]
  measure_tick 'near "$(legacy_seconds "$out")" 0 0.005' run_built sntpquery --legacy "$address"
  near_enough=$?
  echo "QueryServer, UTC: $(paste -sd' ' <<<"$out")"
  expect "QueryServer in UTC: outcome 0, offset $(legacy_seconds "$out") s near 0" \
    [ "$status" = 0 -a "$near_enough" = 0 ]
  TZ=Asia/Kolkata measure_tick 'near "$(legacy_seconds "$out")" -19800 0.005' run_built sntpquery --legacy "$address"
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

# Certificates for authenticated time, made by a certificate authority of the test's own (EC
# P-256, as NTS servers use): make_test_ca DIR writes DIR/ca.key and DIR/ca.pem;
# make_test_cert DIR NAME DAYS SAN writes DIR/NAME.key, DIR/NAME.crt and DIR/NAME.pem (the
# certificate, then the CA's), for the subjectAltName SAN ("DNS:name,IP:address"), DAYS from
# now (-1: expired yesterday).
make_test_key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@" 2>/dev/null; }
make_test_ca() {
  make_test_key -x509 -keyout "$1/ca.key" -out "$1/ca.pem" -days 30 -subj "/CN=sntpclient test CA"
}
make_test_cert() {
  local dir=$1 name=$2
  make_test_key -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$4" >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days "$3" -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
  cat "$dir/$name.crt" "$dir/ca.pem" >"$dir/$name.pem"
}

# veth_link CLIENT NAMESPACE NAME CLIENT-ADDRESS/PREFIX ADDRESS...: a new namespace joined to the
# namespace CLIENT by a veth pair, NAMEa in CLIENT with CLIENT-ADDRESS, NAMEb in NAMESPACE with
# each ADDRESS (of the same prefix length).
veth_link() {
  local client=$1 ns=$2 name=$3 mine=$4 address
  shift 4
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "${name}a" netns "$client" type veth peer name "${name}b" netns "$ns"
  ip -n "$client" addr add "$mine" dev "${name}a"
  for address in "$@"; do ip -n "$ns" addr add "$address/${mine#*/}" dev "${name}b"; done
  ip -n "$client" link set "${name}a" up
  ip -n "$ns" link set "${name}b" up
}

# make_cmake_user DIR MAIN.C: a CMake project in DIR, as a user writes one, that finds the installed
# library with find_package(sntpclient) and links MAIN.C against sntpclient::sntpclient.
make_cmake_user() {
  mkdir "$1"
  cp "$2" "$1/main.c"
  cat >"$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(user C)
find_package(sntpclient 1 REQUIRED)
add_executable(user main.c)
target_link_libraries(user PRIVATE sntpclient::sntpclient)
CMAKE
}
