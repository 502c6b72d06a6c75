#!/bin/sh
# The launcher of the test programs that act as root on host paths. As root, the program
# runs in a private mount namespace in which "/" is read-only and only the directories
# named before "--" (scratch, build, the test cluster's) can be written: a test that goes
# wrong fails with "Read-only file system" instead of changing the host. Not as root, the
# program runs as it is (it cannot change what root owns anyway).
#   sandbox.sh DIR... -- PROGRAM [ARG...]
# A host that cannot make the namespace runs no root test, unless TORVALE_TEST_UNSANDBOXED=1.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  while [ "$1" != "--" ]; do shift; done
  shift
  exec "$@"
fi
# The stress suite restarts the test cluster, which writes in its directory.
if [ -n "${TORVALE_TEST_PGDIR:-}" ]; then
  set -- "$TORVALE_TEST_PGDIR" "$@"
fi
inner='
for dir; do
  shift
  [ "$dir" = "--" ] && break
  [ -d "$dir" ] || continue
  mount --bind "$dir" "$dir" || exit 125
done
mount -o remount,bind,ro / || exit 125
exec "$@"'
if unshare --mount --propagation private -- true 2>/dev/null; then
  exec unshare --mount --propagation private -- sh -c "$inner" sandbox "$@"
fi
if [ "${TORVALE_TEST_UNSANDBOXED:-}" = 1 ]; then
  while [ "$1" != "--" ]; do shift; done
  shift
  exec "$@"
fi
echo "sandbox.sh: cannot make a private mount namespace (unshare --mount) to run $* as root;" \
  "set TORVALE_TEST_UNSANDBOXED=1 to run it on the host's file system" >&2
exit 125
