#!/usr/bin/env bash
# Compares the dynamic symbols that the library defines with the committed list.
set -euo pipefail
lib=$1 list=$2
actual=$(nm -D -C --defined-only "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
expected=$(grep -v -E '^\s*(#|$)' "$list" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $list (< built, > list):"
  diff <(echo "$actual") <(echo "$expected") || true
  exit 1
fi
# The soname policy: a soname keeps every symbol it was first released with
# (abi/<soname>); only a new soname may drop or change one.
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
baseline=$(dirname "$list")/abi/$soname
if [ ! -f "$baseline" ]; then
  echo "no abi/$soname: a new soname needs the list of what it exports"
  exit 1
fi
dropped=$(comm -23 <(grep -v -E '^\s*(#|$)' "$baseline" | sort -u) <(echo "$expected"))
if [ -n "$dropped" ]; then
  echo "$soname no longer exports what it was released with (a new soname is needed):"
  echo "$dropped"
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols, as listed; every symbol of $soname kept"
