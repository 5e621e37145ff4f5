#!/usr/bin/env bash
# The alerting rules shipped (examples/prometheus/sntp-alerts.yml), as an administrator runs them:
# promtool check rules, then promtool test rules fed with the files that sntpquery --prometheus
# wrote against real servers gone bad, in a network namespace of this test's own: chronyd serving
# this machine's clock (good) and chronyd with no source (unsynchronised: leap 3, stratum 0), the
# project's responder as a second good server, one 3 s wrong, one silent, one that sends a "RATE"
# kiss-o'-death, and the good chronyd asked with NTS, which it does not serve (an NTS server that
# stopped authenticating). Then the good one beside the wrong one alone: no majority. Every bad
# case fires its alert naming the server; the good servers fire none.
# Usage: alerts.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mode=native
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
skip_unless_namespaces chronyd
command -v promtool >/dev/null || skip "needs promtool (Debian's prometheus package)"
source "$here/../../scripts/lib/common.sh"

client=sntp-alc-$$ servers=sntp-als-$$
work=$(mktemp -d)
cleanup() {
  stop_all_started
  for n in "$client" "$servers"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
rules=$source_dir/examples/prometheus/sntp-alerts.yml
expect "promtool check rules accepts the rules shipped" promtool check rules "$rules"

ip netns add "$client"
ip -n "$client" link set lo up
veth_link "$client" "$servers" "alr$$" 198.18.95.1/24 198.18.95.2 198.18.95.3 198.18.95.4 \
  198.18.95.5 198.18.95.6 198.18.95.7
for instance in good unsync; do
  mkdir "$work/$instance"
  address=198.18.95.2
  [ "$instance" = unsync ] && address=198.18.95.6
  local_line="local stratum 8"
  [ "$instance" = unsync ] && local_line=
  chrony_local=$local_line start_chronyd "$servers" "$work/$instance" "bindaddress $address" ||
    { fail "chronyd ($instance) did not start"; finish; }
  started "$server_pid"
done
# responder ADDRESS SKEW MODE: the project's responder on port 123 there.
responder() {
  ip netns exec "$servers" "$build/sntpresponder" "$1" 123 "$2" "$3" >"$work/responder-$1.log" 2>&1 &
  started $!
  for _ in $(seq 50); do grep -q answering "$work/responder-$1.log" && return 0; sleep 0.1; done
  fail "the responder at $1 did not start"
}
responder 198.18.95.3 0 answer
responder 198.18.95.4 3 answer
responder 198.18.95.5 0 silent
responder 198.18.95.7 0 RATE

sq() { ip netns exec "$client" "$build/sntpquery" "$@"; }
sq --prometheus --output "$work/bad.prom" -t 1 198.18.95.2 198.18.95.3 198.18.95.4 198.18.95.5 \
  198.18.95.6 198.18.95.7 nts:198.18.95.2
sq --prometheus --output "$work/disagree.prom" -t 1 198.18.95.2 198.18.95.4
grep -E '^sntp_(up|reason|verdict|selection_up)' "$work/bad.prom" "$work/disagree.prom"

# The tests for promtool: each file's series as they stood for a quarter of an hour, and at ten
# minutes the alerts expected, each with its series' labels and its rule's, its summary made from
# them; every rule not named fires for none.
/usr/bin/python3 - "$rules" "$work" >"$work/tests.yml" <<'PY' || { fail "the tests could not be made"; finish; }
import json, re, sys
rules_path, work = sys.argv[1], sys.argv[2]
# Each rule's labels, summary, and the metric its alerts come from (read from the rules file: a
# text of the form the file has, without a YAML reader).
rules, current = {}, None
for line in open(rules_path):
    m = re.match(r"\s+- alert: (\w+)", line)
    if m:
        current = rules.setdefault(m.group(1), {"labels": {}})
        continue
    m = re.match(r"\s+expr: (?:abs\()?(\w+)", line)
    if m and current is not None:
        current["metric"] = m.group(1)
    m = re.match(r"\s+severity: (\w+)", line)
    if m and current is not None:
        current["labels"]["severity"] = m.group(1)
    m = re.match(r'\s+summary: "(.*)"', line)
    if m and current is not None:
        current["summary"] = m.group(1)

def series(path):
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        m = re.match(r"(\w+)(?:\{(.*)\})? (\S+)$", line.strip())
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out.append((m.group(1), labels, m.group(3)))
    return out

def quoted(labels):
    return "{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}"

# What fires, by file: (alert, server) pairs; the server None for the selection's.
expected = {
    "bad.prom": [
        ("SntpServerOffset", "198.18.95.4"), ("SntpServerNotBelieved", "198.18.95.4"),
        ("SntpServerDown", "198.18.95.5"), ("SntpServerDown", "nts:198.18.95.2"),
        ("SntpServerUnsynchronised", "198.18.95.6"), ("SntpServerRefuses", "198.18.95.7"),
        ("SntpServerNotAuthenticated", "nts:198.18.95.2"),
    ],
    "disagree.prom": [
        ("SntpServerOffset", "198.18.95.4"), ("SntpServerNotBelieved", "198.18.95.2"),
        ("SntpServerNotBelieved", "198.18.95.4"), ("SntpNoMajority", None),
    ],
}
print("rule_files: [%s]" % json.dumps(rules_path))
print("evaluation_interval: 1m")
print("tests:")
for name, pairs in expected.items():
    found = series(f"{work}/{name}")
    print("  - interval: 1m")
    print("    input_series:")
    for metric, labels, value in found:
        print(f"      - series: {json.dumps(metric + quoted(labels))}")
        print(f"        values: {json.dumps(value + '+0x15')}")
    print("    alert_rule_test:")
    for alert, rule in rules.items():
        print(f"      - eval_time: 10m\n        alertname: {alert}\n        exp_alerts:")
        for a, server in pairs:
            if a != alert:
                continue
            matching = [l for m, l, v in found if m == rule["metric"] and l.get("server") == server]
            if alert == "SntpServerNotBelieved":
                matching = [l for l in matching if l.get("verdict") == "falseticker"]
            if alert == "SntpServerNotAuthenticated":
                matching = [l for l in matching]
            assert len(matching) == 1, (alert, server, matching)
            labels = dict(matching[0], **rule["labels"])
            summary = re.sub(r"\{\{ \$labels\.(\w+) \}\}", lambda m: labels[m.group(1)],
                             rule["summary"])
            print(f"          - exp_labels: {json.dumps(labels)}")
            print(f"            exp_annotations: {json.dumps({'summary': summary})}")
        if not any(a == alert for a, _ in pairs):
            print("          []")
PY
out=$(cd "$work" && promtool test rules tests.yml 2>&1); code=$?
echo "$out"
expect "promtool test rules: every bad case fires its alert naming the server, the good servers none" \
  [ "$code" = 0 ]
finish
