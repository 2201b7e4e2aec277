#!/usr/bin/env bash
# Checks that the compiled row partition still fetches each row's cell ahead.
# A compiler may drop or hoist a prefetch without changing any result, and the
# partition of deep nodes then waits on every row's cell, so no other test
# would notice.
#   partition_prefetch_guard.sh <objdump> <partition.cpp object file>
set -euo pipefail
objdump=$1
object=$2
# Prefetch instructions per instance of the pass, by demangled name.
counts=$("$objdump" -d -C --no-show-raw-insn "$object" |
  awk '/^[0-9a-f]+ <.*>:$/ {name = $0; if (name ~ /one_pass</) seen[name] = 0}
       /prefetch/ && name ~ /one_pass</ {seen[name]++}
       END {for (n in seen) print seen[n] "\t" n}')
if [ -z "$counts" ]; then
  echo "no instance of the partition pass found"
  exit 1
fi
failed=0
# Every column route (full, marked, marked numeric, marked categorical, dense
# rows, side table) prefetches; only the row-major walk over sparse rows and
# the cursor along a sparse column, which have no single cell to fetch (the
# cursor reads its column in order), do not.
while IFS=$'\t' read -r count name; do
  case "$name" in
    *namespace\)::RowMajor\<*) ;;
    *namespace\)::ColumnCursor\<*) ;;
    *)
      if [ "$count" -lt 1 ]; then
        echo "no prefetch in ${name:0:200}"
        failed=1
      fi
      ;;
  esac
done <<<"$counts"
exit "$failed"
