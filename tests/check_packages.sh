#!/usr/bin/env bash
# The Debian packages as people use them: built (scripts/package.sh), checked by lintian
# (only the tags the README explains may remain), installed on this machine with apt,
# used (the CLI, the mailer, the units, the daemon's account, a consumer built with pkg-config and with CMake
# against torvale-dev), purged, and nothing of theirs left. Needs root: run by the test
# command.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if [ "$(id -u)" -ne 0 ]; then
  echo "packages: needs root to install; skipped"
  exit 0
fi
scripts/package.sh >/dev/null
dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q 'install ok installed' ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null
tags=$(lintian dist/*.deb 2>&1 | grep -E '^[EWI]:' || true)
echo "lintian:"
echo "${tags:-  (nothing)}" | sed 's/^/  /'
explained='non-standard-dir-in-var|file-in-unusual-dir|initial-upload-closes-no-bugs|package-name-doesnt-match-sonames'
if echo "$tags" | grep -E '^[EW]:' | grep -v -E "$explained"; then
  echo "lintian tags the README does not explain"
  exit 1
fi

# What exists outside the package manager's own state, before and after.
snapshot() {
  { find /usr /etc /lib /var/packages /var/lib/systemd /opt -xdev 2>/dev/null || true; } | sort
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
snapshot >"$work/before"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./dist/torvale_*.deb ./dist/torvale-dev_*.deb >/dev/null
version=$(dpkg-query -W -f='${Version}' torvale)
[ "$(torvale --version)" = "torvale ${version%-*}" ] || { echo "torvale --version: $(torvale --version)"; exit 1; }
torvale --help >/dev/null
rc=0
/var/packages/Torvale/target/bin/navodlmail 2>/dev/null || rc=$?
[ "$rc" -eq 2 ] || { echo "the mailer's usage: exit $rc"; exit 1; }
out=$(systemd-analyze verify /lib/systemd/system/torvale-rss-update.service \
  /lib/systemd/system/torvale-rss-update.timer /lib/systemd/system/torvale-daemon.service 2>&1)
[ -z "$out" ] || { echo "systemd-analyze verify: $out"; exit 1; }
# The daemon's transfer account and its unit, enabled at install.
getent passwd torvale >/dev/null || { echo "the account torvale is missing after the install"; exit 1; }
[ -L /etc/systemd/system/multi-user.target.wants/torvale-daemon.service ] ||
  { echo "torvale-daemon.service is not enabled after the install"; exit 1; }
# On a host that has the account already, the install above proves nothing about making
# it: the package's postinst runs again in a private mount namespace whose /etc is a
# throwaway layer without the account, where it must make the account and its group.
if unshare --mount --propagation private -- true 2>/dev/null; then
  mkdir "$work/etc-layer"
  unshare --mount --propagation private -- sh -c '
    layer=$1
    mount -t tmpfs tmpfs "$layer" && mkdir "$layer/up" "$layer/work" &&
      mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/up,workdir=$layer/work" /etc || exit 125
    if [ -d /run/systemd/system ]; then mount -t tmpfs tmpfs /run/systemd || exit 125; fi
    if getent passwd torvale >/dev/null; then userdel torvale; fi
    if getent group torvale >/dev/null; then groupdel torvale; fi
    /var/lib/dpkg/info/torvale.postinst configure >/dev/null 2>&1 || exit 1
    getent passwd torvale | grep -q ":/usr/sbin/nologin$" && getent group torvale >/dev/null' \
    sh "$work/etc-layer" || { echo "the postinst does not make the account torvale"; exit 1; }
  rmdir "$work/etc-layer"
fi
c++ -std=c++17 -o "$work/consumer" tests/consumer.cpp $(pkg-config --cflags --libs torvale)
"$work/consumer" >/dev/null
mkdir -p "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.24)
project(consumer CXX)
find_package(torvale REQUIRED)
add_executable(consumer $repo/tests/consumer.cpp)
target_link_libraries(consumer PRIVATE torvale::torvale)
CM
cmake -S "$work/cmake" -B "$work/cmake-build" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq torvale torvale-dev >/dev/null
snapshot >"$work/after"
if ! diff "$work/before" "$work/after"; then
  echo "files left after the purge (> left, < gone)"
  exit 1
fi
echo "packages: installed, used, purged; nothing left ($version)"
