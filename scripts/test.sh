#!/usr/bin/env bash
# Installs what is missing, starts a throwaway PostgreSQL cluster, then builds and runs
# the whole test suite twice: a plain build and one under ASan and UBSan; last, each
# libFuzzer target runs for a short while (TORVALE_FUZZ_SECONDS, default 20) on its
# seed corpus.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/deps.sh

pgdir="$repo/build-test-pg"
# The server runs as "postgres" when we are root; it must be able to reach its directory.
if [ "$(id -u)" -eq 0 ] && ! (cd / && runuser -u postgres -- test -x "$repo"); then
  pgdir="/tmp/torvale-test-pg-$(printf %s "$repo" | cksum | cut -d' ' -f1)"
fi
cleanup() { scripts/pg.sh stop "$pgdir" || true; rm -rf "$pgdir"; }
cleanup
trap cleanup EXIT
scripts/pg.sh start "$pgdir" --fast
eval "$(scripts/pg.sh env "$pgdir")"
# The stress suite restarts the server of the tests.
export TORVALE_TEST_PGDIR=$pgdir

jobs=$(nproc)
# A test that fails is run once more, and fails the pass only if it fails again; the log
# keeps the first failure. (The daemon's database-restart test failed once in five runs
# under ASan: a task that did not finish within 40 s of the restart.)
retry="--repeat until-pass:2"
# The quick start configures build/ without tests: each pass here names its options, so
# that no cached option leaves it without tests, and a pass that runs none fails.
echo "== the test passes keep their tests after the quick start"
scripts/check_build_options.sh
echo "== plain build"
cmake -S . -B build -G Ninja -DTORVALE_TESTS=ON -DTORVALE_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --no-tests=error --output-on-failure $retry)
echo "== Debian packages"
tests/check_packages.sh
echo "== figures of the stress suite"
grep -h '^figure: ' build/Testing/Temporary/LastTest.log | sed 's/^figure: /  /' || true

echo "== ASan + UBSan build"
cmake -S . -B build-san -G Ninja -DTORVALE_TESTS=ON -DTORVALE_SANITIZE=ON -DTORVALE_BENCH=OFF >/dev/null
cmake --build build-san -j "$jobs"
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --no-tests=error --output-on-failure $retry)

echo "== fuzz targets (${TORVALE_FUZZ_SECONDS:-20} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTORVALE_FUZZ=ON -DTORVALE_TESTS=OFF \
  -DTORVALE_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  # New inputs go to the first directory, a scratch one; the seeds are read where they are.
  corpus=$(mktemp -d)
  seeds=("tests/data/fuzz/${name#fuzz_}")
  [ "$name" = fuzz_feed ] && seeds+=(tests/data/rss) # the parser's own test documents
  rc=0
  "$target" -max_total_time="${TORVALE_FUZZ_SECONDS:-20}" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$corpus" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  grep -E '^(Done|==[0-9]+==ERROR)' "build-fuzz/$name.log" | sed "s/^/$name: /" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "build-fuzz/$name.log"
    echo "$name found a crash"
    exit 1
  fi
done
