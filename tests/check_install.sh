#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a consumer against it, once with
# pkg-config and once as a CMake package.
set -euo pipefail
build=$1 source=$2 version=$3
prefix=$(mktemp -d /tmp/torvale-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/torvale/torvale.h share/torvale/schema.sql bin/torvale; do
  [ -e "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
# The installed programs find the library of their own installation, whatever the prefix.
env -u LD_LIBRARY_PATH "$prefix/bin/torvale" --help >/dev/null
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/torvale" --version)" = "torvale $version" ] ||
  { echo "torvale --version: $("$prefix/bin/torvale" --version)"; exit 1; }
rc=0
env -u LD_LIBRARY_PATH "$prefix/var/packages/Torvale/target/bin/navodlmail" 2>"$prefix/usage" || rc=$?
[ "$rc" -eq 2 ] && grep -q '^usage: navodlmail' "$prefix/usage" || { echo "mailer usage: $rc"; exit 1; }
if readelf -d "$prefix"/lib*/libtorvale.so* 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then
  echo "the library keeps a run path"
  exit 1
fi
libdir=$(dirname "$(find "$prefix" -name torvale.pc)")
export PKG_CONFIG_PATH=$libdir
c++ -std=c++17 -o "$prefix/consumer" "$source" $(pkg-config --cflags --libs torvale) -Wl,-rpath,"$prefix/lib"
"$prefix/consumer"

mkdir -p "$prefix/cmake-consumer"
cat > "$prefix/cmake-consumer/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.24)
project(consumer CXX)
find_package(torvale REQUIRED)
add_executable(consumer $source)
target_link_libraries(consumer PRIVATE torvale::torvale)
CM
cmake -S "$prefix/cmake-consumer" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
echo "pkg-config and CMake consumers built"
