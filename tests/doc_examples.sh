#!/usr/bin/env bash
# Every C example in the README and the docs, as a user meets it: installed with cmake --install
# into a stage, each example compiled as written (its #include <sntpclient.h>) with the flags
# pkg-config gives and the run path the README tells of, without a warning, and run. They ask
# "ntp.example.org": in a network namespace of this test's own, whose hosts file (its only name
# service) gives that name an address of the namespace, where the project's responder answers
# on port 123 with a clock 1 s ahead.
# Usage: doc_examples.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1
source_dir=$2
mode=native
source "$(dirname "$0")/lib/checks.sh"
skip_unless_namespaces
work=$(mktemp -d)
ns=sntp-docs-$$
cleanup() {
  stop_started "${server_pid:-}"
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
ip -n "$ns" link set sntpdocs0 up
ip -n "$ns" link set sntpdocs1 up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n198.18.9.2 ntp.example.org time.example.org clock.example.org\n' >"/etc/netns/$ns/hosts"
printf 'hosts: files\n' >"/etc/netns/$ns/nsswitch.conf"
ip netns exec "$ns" "$build/sntpresponder" 198.18.9.2 123 1 >"$work/responder.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q answering "$work/responder.log" && break; sleep 0.1; done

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
  expect "$name tells the server's clock 1 s ahead" has "$out" "(\+| )(1\.00|0\.99)[0-9]* s|is \+?(0\.99|1\.00)"
done
finish
