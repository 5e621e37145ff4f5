#!/bin/sh
# The include graph runs one way: library -> sntp -> platform. No file includes a header of a
# layer above its own, and the tests' and tools' headers are no one's. Within the two lower
# layers, the rooms of QueryServer (legacy/) and of the extended query (extended/) use what both
# share but not each other, and the shared files use neither. The library's extended query
# names no system call of its own: it reaches the system through the engine.
# Usage: check_layers.sh SOURCE-DIR
set -u
cd "$1" || exit 1
status=0
check() {  # check FILES... -- ALLOWED-PATTERN
  pattern=$1
  shift
  for file in "$@"; do
    grep -Hn '^#include "' "$file" | while IFS= read -r line; do
      header=$(printf '%s\n' "$line" | sed 's/.*#include "\([^"]*\)".*/\1/')
      if ! printf '%s\n' "$header" | grep -Eq "$pattern"; then
        echo "against the arrows: $line"
      fi
    done
  done
}
sources() { find "$@" \( -name '*.h' -o -name '*.cpp' \) | sort; }
shared_platform=$(sources platform -not -path 'platform/legacy/*' -not -path 'platform/extended/*')
shared_sntp=$(sources sntp -not -path 'sntp/legacy/*' -not -path 'sntp/extended/*')
report=$( {
  # shellcheck disable=SC2086
  check '^platform/[a-z_]+\.h$|^platform/posix/messages\.h$' $shared_platform
  check '^platform/(legacy/)?[a-z_]+\.h$|^platform/posix/messages\.h$' $(sources platform/legacy)
  check '^platform/(extended/(openssl/)?)?[a-z_]+\.h$' $(sources platform/extended)
  # shellcheck disable=SC2086
  check '^sntp/[a-z_]+\.h$|^platform/[a-z_]+\.h$' $shared_sntp
  check '^sntp/(legacy/)?[a-z_]+\.h$|^platform/(legacy/)?[a-z_]+\.h$' $(sources sntp/legacy)
  check '^sntp/(extended/(nts/)?)?[a-z_]+\.h$|^platform/(extended/)?[a-z_]+\.h$' $(sources sntp/extended)
  check '^(library|sntp|platform)/' $(sources library)
  # The extended query's call reaches the system only through the engine (sntp/extended/).
  check '^library/|^sntp/|^platform/cancel\.h$' library/extended.cpp library/records.h library/records.cpp
} )
if [ -n "$report" ]; then
  printf '%s\n' "$report"
  status=1
else
  echo "the includes run one way: library -> sntp -> platform, and QueryServer's rooms and the extended query's apart"
fi
exit $status
