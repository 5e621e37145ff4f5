#!/bin/sh
# The include graph runs one way: library -> sntp -> platform. No file includes a header of a
# layer above its own, and the tests' and tools' headers are no one's. The platform is split by
# system (unix/, win/) beside what is written once (OpenSSL's TLS and AES-SIV in openssl/), and
# QueryServer's contract keeps rooms of its own in every layer (legacy/, in the platform with
# its own unix/ and win/): they use what both queries share but nothing of the extended query's
# (its sockets, streams, files and TLS), and the extended query nothing of theirs. The protocol
# core (the message, the judgement of a reply, the exchange's arithmetic, the selection, NTS's
# records) includes nothing of the platform, and the library outside its legacy room reaches the
# system only through the engine.
# Usage: check_layers.sh SOURCE-DIR
set -u
cd "$1" || exit 1
status=0
includes() { grep -Hn '^#include "' "$@" 2>/dev/null; }
header_of() { sed 's/.*#include "\([^"]*\)".*/\1/'; }
check() {  # check ALLOWED-PATTERN FILES...: every include matches the pattern
  pattern=$1
  shift
  [ $# -gt 0 ] || return 0
  includes "$@" | while IFS= read -r line; do
    printf '%s\n' "$line" | header_of | grep -Eq "$pattern" || echo "against the arrows: $line"
  done
}
forbid() {  # forbid PATTERN FILES...: no include matches the pattern
  pattern=$1
  shift
  [ $# -gt 0 ] || return 0
  includes "$@" | while IFS= read -r line; do
    printf '%s\n' "$line" | header_of | grep -Eq "$pattern" && echo "against the rooms: $line"
  done
}
sources() { find "$@" \( -name '*.h' -o -name '*.cpp' \) | sort; }
extended_platform='^platform/(net|files|siv|socket_address|stream|tls)\.h$'
platform_not_legacy=$(sources platform -not -path 'platform/legacy/*')
shared_sntp=$(sources sntp -not -path 'sntp/legacy/*' -not -path 'sntp/extended/*')
core=$(sources sntp/message.* sntp/reply.* sntp/outcomes.h sntp/extended/exchange.* \
  sntp/extended/selection.* sntp/extended/nts/records.*)
report=$( {
  # shellcheck disable=SC2086
  check '^platform/((openssl|unix)/)?[a-z_]+\.h$' $platform_not_legacy
  check '^platform/(legacy/)?[a-z_]+\.h$|^platform/legacy/unix/[a-z_]+\.h$' $(sources platform/legacy)
  forbid "$extended_platform" $(sources platform/legacy)
  # shellcheck disable=SC2086
  check '^sntp/[a-z_]+\.h$|^platform/[a-z_]+\.h$' $shared_sntp
  # shellcheck disable=SC2086
  forbid "$extended_platform" $shared_sntp
  check '^sntp/(legacy/)?[a-z_]+\.h$|^platform/(legacy/)?[a-z_]+\.h$' $(sources sntp/legacy)
  forbid "$extended_platform" $(sources sntp/legacy)
  check '^sntp/(extended/(nts/)?)?[a-z_]+\.h$|^platform/[a-z_]+\.h$' $(sources sntp/extended)
  # shellcheck disable=SC2086
  check '^sntp/' $core
  check '^library/(legacy/)?[a-z_]+\.h$|^sntp/|^platform/' $(sources library/legacy)
  check '^library/[a-z_]+\.h$|^sntp/' $(sources library -not -path 'library/legacy/*')
} )
if [ -n "$report" ]; then
  printf '%s\n' "$report"
  status=1
else
  echo "the includes run one way: library -> sntp -> platform; the platform by system, QueryServer's rooms and the extended query's apart, the protocol core without the platform"
fi
exit $status
