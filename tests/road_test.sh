#!/usr/bin/env bash
# The road of one download (scripts/road.sh), twice in one scratch layout, against the
# test database, with the real download daemon: what each step must have left behind.
set -uo pipefail
tv=$1
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d /tmp/torvale-road.XXXXXX)
trap 'rm -rf "$root"' EXIT
q() { psql -qAt -U admin -d download -c "$1"; }
fails=0
check() { if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi; }

q "TRUNCATE download_queue, download_task_note, user_setting, rss_feed, rss_item, rss_filter, rss_history, sysconf, download_daemon_conf, download_schedule, download_bt_conf RESTART IDENTITY" >/dev/null
for run in 1 2; do
  out=$("$repo/scripts/road.sh" "$tv" "$root" 2>&1) || { echo "$out"; echo "FAIL road run $run"; exit 1; }
  check "run $run: the filter chose the 720p episodes" 1 "$(grep -c "^feed [0-9]*  ok  $((run + 2)) new items, 2 new tasks" <<<"$out")"
  check "run $run: the decisions" "items decided: 2 queued, $((run - 1)) duplicates, 1 unmatched, 0 failed" \
    "$(grep '^items decided' <<<"$out")"
done
check "the repost, a duplicate by its info-hash" 1 \
  "$(grep -c 'duplicate .*btih:[0-9a-f]\{40\} was first queued .*S01E1 720p (repost)' <<<"$out")"
check "one subscription, one filter" "1 1" "$(q "SELECT (SELECT count(*) FROM rss_feed) || ' ' || (SELECT count(*) FROM rss_filter)")"
check "seven items stored, none left new" "7 0" "$(q "SELECT count(*) || ' ' || count(*) FILTER (WHERE is_new) FROM rss_item")"
check "the 480p episodes never became tasks" 0 "$(q "SELECT count(*) FROM download_queue WHERE url LIKE '%480p%'")"
check "finished tasks cleared, the magnets waiting again" "4 waiting" \
  "$(q "SELECT count(*) || ' waiting' FROM download_queue WHERE status=1 AND url LIKE 'magnet:%'")"
check "the invented torrent files refused with a readable reason" 2 \
  "$(q "SELECT count(*) FROM download_queue JOIN download_task_note USING (task_id)
        WHERE status=101 AND error LIKE 'the torrent file is not valid: %'")"
check "no task waits for an engine" 0 \
  "$(q "SELECT count(*) FROM download_task_note WHERE reason='waiting: no engine'")"
check "the daemon fetched and finished both files, cleared since" "2 0" \
  "$(printf '%s %s' "$(find "$root/volume1/downloads" -name 'demo-*.iso' | wc -l)" \
    "$(q "SELECT count(*) FROM download_queue WHERE url LIKE 'http://127.0.0.1:%'")")"
check "each finished file the same bytes as served" 2 \
  "$(for f in "$root"/volume1/downloads/demo-*.iso; do cmp -s "$f" "$root/site/${f##*/}" && echo same; done | wc -l)"
check "temporary files only of the tasks still queued" 0 \
  "$(for d in "$root"/volume1/@download/.transfer/*; do
       [ -e "$d" ] && [ "$(q "SELECT count(*) FROM download_queue WHERE task_id=${d##*/}")" = 0 ] && echo "$d"
     done | wc -l)"
check "progress was shown while it ran" 1 "$(grep -c 'MiB of 6.0 MiB' <<<"$out" | sed 's/^[1-9][0-9]*$/1/')"
check "the daemon stopped at the end, its segments gone" 0 \
  "$(TORVALE_ROOT=$root "$tv" trigger --json | grep -c '"daemon_segment" : true')"
check "two messages in the mailbox" 2 "$(grep -c '^From navodlmail ' "$root/var/packages/Torvale/var/mail/$(id -un)")"
check "two folders indexed" 2 "$(wc -l <"$root/var/spool/torvale/index")"
check "the per-task torrent files" 2 "$(find "$root/volume1/@download" -name '[0-9]*.torrent' | wc -l)"
[ $fails -eq 0 ] && echo "the road passed twice"
exit $fails
