#!/usr/bin/env bash
# Configures a scratch build directory as the quick start does, then as the test command
# does, and fails unless the second leaves tests to run: a cached option of the first
# must never empty the test passes. Reads both configure lines from the scripts
# themselves, so that it checks what they really run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
configure_line() { grep -m1 -E '^cmake -S \. -B build ' "$1" | sed 's/ >\/dev\/null$//'; }
for script in scripts/quickstart.sh scripts/test.sh; do
  line=$(configure_line "$script")
  [ -n "$line" ] || { echo "no configure line in $script"; exit 1; }
  eval "${line/ -B build / -B $scratch }" >/dev/null
done
total=$(cd "$scratch" && ctest -N | sed -n 's/^Total Tests: //p')
if [ "${total:-0}" -eq 0 ]; then
  echo "after the quick start's configuration the test pass has no tests"
  exit 1
fi
echo "the test pass keeps its tests after the quick start ($total registered before build)"
