#!/usr/bin/env bash
# The systemd units as installed: systemd-analyze finds nothing to say about them, and
# the updater carries its time limit and its sandbox.
# Usage: check_units.sh BUILD_DIR CLI
set -euo pipefail
build=$1 cli=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
service=$build/systemd/torvale-rss-update.service
# The unit names the installed program; verify runs it against the built one.
sed "s|^ExecStart=[^ ]*|ExecStart=$cli|" "$service" >"$dir/torvale-rss-update.service"
sed "s|^ExecStart=[^ ]*|ExecStart=$cli|" "$build/systemd/torvale-web.service" >"$dir/torvale-web.service"
sed "s|^ExecStart=[^ ]*|ExecStart=$cli|" "$build/systemd/torvale-daemon.service" >"$dir/torvale-daemon.service"
cp "$(dirname "$0")/../scripts/systemd/torvale-rss-update.timer" "$dir/"
out=$(cd "$dir" && systemd-analyze verify torvale-rss-update.service torvale-rss-update.timer \
  torvale-web.service torvale-daemon.service 2>&1)
if [ -n "$out" ]; then
  echo "systemd-analyze verify: $out"
  exit 1
fi
for line in 'RuntimeMaxSec=' 'PrivateTmp=yes' 'NoNewPrivileges=yes'; do
  grep -q "^$line" "$service" || { echo "the updater unit lacks $line"; exit 1; }
done
for line in 'PrivateTmp=yes' 'NoNewPrivileges=yes' 'ProtectSystem=' 'CapabilityBoundingSet='; do
  grep -q "^$line" "$build/systemd/torvale-daemon.service" || { echo "the daemon unit lacks $line"; exit 1; }
done
web=$build/systemd/torvale-web.service
for line in 'DynamicUser=yes' 'SupplementaryGroups=shadow' 'MemoryMax=' 'TasksMax=' 'NoNewPrivileges=yes'; do
  grep -q "^$line" "$web" || { echo "the console unit lacks $line"; exit 1; }
done
echo "units verified"
