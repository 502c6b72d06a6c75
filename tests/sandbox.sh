#!/bin/sh
# The launcher of the test programs that act as root on host paths. As root, the program
# runs in a private mount namespace in which "/" is read-only and only the directories
# named before "--" (scratch, build, the test cluster's) can be written: a test that goes
# wrong fails with "Read-only file system" instead of changing the host. The tests that
# make host users write /etc: there they write a private layer over it (an overlay on a
# tmpfs of the namespace), which ends with the program, so no user outlives its test and
# the host's /etc never changes. Not as root, the program runs as it is (it cannot change
# what root owns anyway).
#   sandbox.sh DIR... -- PROGRAM [ARG...]
# A host that cannot make the namespace runs no root test, unless TORVALE_TEST_UNSANDBOXED=1.
set -eu
unsandboxed() {
  while [ "$1" != "--" ]; do shift; done
  shift
  exec "$@"
}
[ "$(id -u)" -eq 0 ] || unsandboxed "$@"
# The stress suite restarts the test cluster, which writes in its directory.
if [ -n "${TORVALE_TEST_PGDIR:-}" ]; then
  set -- "$TORVALE_TEST_PGDIR" "$@"
fi
inner='
layer=$1
shift
for dir; do
  shift
  [ "$dir" = "--" ] && break
  [ -d "$dir" ] || continue
  mount --bind "$dir" "$dir" || exit 125
done
mount -t tmpfs -o mode=0700 tmpfs "$layer" && mkdir "$layer/etc" "$layer/work" &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/etc,workdir=$layer/work" /etc &&
  mount -o remount,bind,ro / || exit 125
exec "$@"'
if unshare --mount --propagation private -- true 2>/dev/null; then
  # The layer's mount point; on the host it stays empty, and goes after the program.
  layer=$(mktemp -d /tmp/torvale-sandbox-etc.XXXXXX)
  rc=0
  unshare --mount --propagation private -- sh -c "$inner" sandbox "$layer" "$@" || rc=$?
  rmdir "$layer" 2>/dev/null || true
  exit "$rc"
fi
[ "${TORVALE_TEST_UNSANDBOXED:-}" != 1 ] || unsandboxed "$@"
echo "sandbox.sh: cannot make a private mount namespace (unshare --mount) to run $* as root;" \
  "set TORVALE_TEST_UNSANDBOXED=1 to run it on the host's file system" >&2
exit 125
