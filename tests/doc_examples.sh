#!/usr/bin/env bash
# Every C example in the README and the docs, as a user meets it: installed with cmake --install
# into a stage, each example compiled as written (its #include <sntpclient.h>) with the flags
# pkg-config gives and the run path the README tells of, without a warning, and run. They ask
# "ntp.example.org": in a network namespace of this test's own, whose hosts file (its only name
# service) gives that name an address of the namespace, where the project's responder answers
# on port 123 with a clock 1 s ahead. The example of authenticated time asks "nts.example.org":
# chronyd serving NTS at another address of the namespace, with a certificate of the test's own
# authority, which the examples trust through OpenSSL's SSL_CERT_FILE (as the system's store).
# Usage: doc_examples.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1
source_dir=$2
mode=native
source "$(dirname "$0")/lib/checks.sh"
skip_unless_namespaces chronyd openssl
source "$(dirname "$0")/../scripts/lib/common.sh"
work=$(mktemp -d)
ns=sntp-docs-$$
cleanup() {
  stop_started "${server_pid:-}"
  stop_started "${chrony_pid:-}"
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work" "/etc/netns/$ns"
}
trap cleanup EXIT
stage=$work/stage
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 ||
  { echo "FAIL: cmake --install"; cat "$work/install.log"; exit 1; }
export PKG_CONFIG_PATH=$stage/lib/pkgconfig

# Each ```c block of the documents, in a file of its own.
/usr/bin/python3 - "$source_dir" "$work/examples" <<'PY'
import pathlib, re, sys
root, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
out.mkdir()
documents = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
for document in documents:
    for n, block in enumerate(re.findall(r"^```c\n(.*?)^```", document.read_text(), re.S | re.M)):
        (out / f"{document.stem}-{n}.c").write_text(block)
PY
examples=("$work"/examples/*.c)
expect "the documents hold C examples (${#examples[@]})" [ "${#examples[@]}" -ge 2 ]

ip netns add "$ns"
ip -n "$ns" link set lo up
# A network of the namespace's own (both ends of a veth pair), so that it has an address besides
# the loopback, as a machine on a network has.
ip -n "$ns" link add sntpdocs0 type veth peer name sntpdocs1
ip -n "$ns" addr add 198.18.9.1/24 dev sntpdocs0
ip -n "$ns" addr add 198.18.9.2/24 dev sntpdocs0
ip -n "$ns" addr add 198.18.9.3/24 dev sntpdocs0
ip -n "$ns" link set sntpdocs0 up
ip -n "$ns" link set sntpdocs1 up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n198.18.9.2 ntp.example.org time.example.org clock.example.org\n198.18.9.3 nts.example.org\n' >"/etc/netns/$ns/hosts"
printf 'hosts: files\n' >"/etc/netns/$ns/nsswitch.conf"
ip netns exec "$ns" "$build/sntpresponder" 198.18.9.2 123 1 >"$work/responder.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q answering "$work/responder.log" && break; sleep 0.1; done
mkdir "$work/pki" "$work/chrony" "$work/chrony/socket"
chmod 700 "$work/chrony/socket"
make_test_ca "$work/pki"
make_test_cert "$work/pki" nts 30 "DNS:nts.example.org"
chrony_conf "$work/chrony" "bindaddress 198.18.9.3" "bindcmdaddress $work/chrony/socket/chronyd.sock" \
  "ntsserverkey $work/pki/nts.key" "ntsservercert $work/pki/nts.pem" "ntsport 4460" \
  "ntsdumpdir $work/chrony"
ip netns exec "$ns" chronyd -d -x -u root -f "$work/chrony/chrony.conf" >"$work/chrony/log" 2>&1 &
chrony_pid=$!
for _ in $(seq 50); do
  ip netns exec "$ns" ss -Hltn 'sport = :4460' | grep -q . && break
  sleep 0.1
done
export SSL_CERT_FILE=$work/pki/ca.pem

for example in "${examples[@]}"; do
  name=$(basename "$example" .c)
  # shellcheck disable=SC2046
  if cc -std=c99 -Wall -Wextra -Werror "$example" -o "$work/$name" \
      $(pkg-config --cflags --libs sntpclient) -Wl,-rpath,"$(pkg-config --variable=libdir sntpclient)" \
      2>"$work/$name.log"; then
    echo "ok: $name compiles against the installed tree"
  else
    expect "$name compiles against the installed tree: $(cat "$work/$name.log")" false
    continue
  fi
  out=$(ip netns exec "$ns" "$work/$name" 2>&1); code=$?
  expect "$name runs: exit $code, $out" [ "$code" = 0 ]
  if has "$out" "authenticated"; then
    # chronyd serves this machine's own clock.
    expect "$name tells an authenticated offset near zero" has "$out" "offset [+-]0\.00[0-9]* s .*authenticated 1"
  else
    expect "$name tells the server's clock 1 s ahead" has "$out" "(\+| )(1\.00|0\.99)[0-9]* s|is \+?(0\.99|1\.00)"
  fi
done
finish
