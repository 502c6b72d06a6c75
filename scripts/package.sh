#!/usr/bin/env bash
# Builds the Debian packages into dist/: torvale (library, CLI, package mailer, schema,
# systemd units) and torvale-dev (headers, pkg-config file, CMake package), from a
# build of their own in build-package/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/deps.sh
build=build-package
# Debian's hardening flags, as its own packages are built.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS) CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
  CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTORVALE_TESTS=OFF -DTORVALE_BENCH=OFF -DTORVALE_INSTALL_RPATH=OFF \
  -DTORVALE_MAILER_DIR=/var/packages/Torvale/target/bin -DTORVALE_UNIT_DIR=/lib/systemd/system \
  -DTORVALE_PAM_DIR=/etc/pam.d \
  >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p dist
rm -f dist/*.deb
cp "$build"/*.deb dist/
ls dist/*.deb
