#!/usr/bin/env bash
# Checks that the compiled histogram walks still prefetch what they are written
# to prefetch. A compiler may silently drop prefetches (GCC deletes calls to an
# out-of-line helper that only prefetches), which keeps every result and loses
# a large part of the walk's speed, so no other test would notice.
#   prefetch_guard.sh <objdump> <walk.cpp object file>
set -euo pipefail
objdump=$1
object=$2
# Prefetch instructions per function, by demangled name.
counts=$("$objdump" -d -C --no-show-raw-insn "$object" |
  awk '/^[0-9a-f]+ <.*>:$/ {name = $0} /prefetch/ {count[name]++}
       END {for (n in count) print count[n] "\t" n}')

# check <function name pattern> <least prefetches in each match>
failed=0
check() {
  local matches
  matches=$(printf '%s\n' "$counts" | grep -F -- "$1" || true)
  if [ -z "$matches" ]; then
    echo "no prefetching function matches '$1'"
    failed=1
    return
  fi
  while IFS=$'\t' read -r count name; do
    if [ "$count" -lt "$2" ]; then
      echo "$count prefetches (expected at least $2) in ${name:0:160}"
      failed=1
    fi
  done <<<"$matches"
}
# The entry point, with both row walks inlined: the row-offset walk prefetches
# a further row's offsets and value, then the ids of a nearer row (14 as
# compiled); the dense row walk the ids of a row ahead (first line, last line,
# or every line) and its value (10 as compiled). Losing either walk's
# prefetches falls below the bound.
check "accumulate_impl<" 20
# The walks restricted to a range of features inline the same two row walks.
check "accumulate_features_impl<" 20
exit "$failed"
