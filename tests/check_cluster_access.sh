#!/usr/bin/env bash
# The cluster that scripts/pg.sh starts (the quick start's, and this run's) trusts role
# admin, a superuser, on its socket: no local user but root and the server's own may
# reach that socket. Usage: check_cluster_access.sh (PGHOST and PGPORT set).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root to try the socket as another user"
  exit 77
fi
query=(psql -h "$PGHOST" -p "$PGPORT" -U admin -d download -tAc 'SELECT 1')
[ "$("${query[@]}")" = 1 ] || { echo "root cannot connect"; exit 1; }
if (cd / && runuser -u nobody -- "${query[@]}") >/dev/null 2>&1; then
  echo "a local user other than root connected to the cluster as admin"
  exit 1
fi
echo "only root and the server's user reach the cluster"
