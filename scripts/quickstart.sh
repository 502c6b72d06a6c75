#!/usr/bin/env bash
# Installs what is missing, builds Torvale, starts the embedded database (.pg in the
# project) and runs the main job: the road of one download, from an item of a feed served
# on loopback to a finished, announced and cleared task (scripts/road.sh), in a scratch
# host layout under .demo-root. Running it again works and shows the next episodes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/deps.sh
cmake -S . -B build -G Ninja -DTORVALE_TESTS=OFF -DTORVALE_BENCH=OFF >/dev/null
cmake --build build
scripts/pg.sh start
eval "$(scripts/pg.sh env)"

root="$repo/.demo-root"
cmake --install build --component package --prefix "$root" >/dev/null
scripts/road.sh build/torvale "$root"

echo
echo "The embedded database is running. To use it from a shell:"
echo "  eval \"\$(scripts/pg.sh env)\"; export TORVALE_ROOT=$root; build/torvale --help"
