#!/usr/bin/env bash
# The road of one download, from an RSS item to a finished task, played with the torvale
# command against the database that PGHOST/PGPORT name, in the scratch host layout
# ROOT (made when missing): a feed served on loopback, a subscription with a filter, the
# periodic updater, then `torvale daemon` started for the road: it fetches a file served
# beside the feed (its progress shown), finishes it into the share as its user with the
# finish mail and indexing; the magnets and a torrent file go to the BitTorrent engine;
# clearing; the daemon stops.
#
#   scripts/road.sh TORVALE ROOT
#
# Running it again works: the feed then publishes the next episodes.
set -euo pipefail
tv=$(realpath "$1")
root=$(realpath -m "$2")
say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
field() { "$tv" "$@" --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["'"$FIELD"'"])'; }

user=$(id -un)
share=/volume1/downloads
export TORVALE_ROOT=$root

# ---- The host layout: package, settings, shares, volume, temporary directory. --------
mkdir -p "$root/proc" "$root/tmp" "$root/etc/torvale" "$root/var/services" \
  "$root/volume1/@download" "$root/volume1/downloads" "$root/var/packages/Torvale/etc" \
  "$root/var/packages/Torvale/target/bin" "$root/site"
echo "/dev/demo1 $root/volume1 ext4 rw,noatime 0 0" >"$root/proc/mounts"
ln -sfn "$root/volume1/@download" "$root/var/services/download"
# The share "downloads" as the finish reaches it: its folder on this host.
printf 'downloads\t%s/volume1/downloads\t0\n' "$root" >"$root/etc/torvale/shares"
# The quick start installs the package mailer here (cmake --install --component package).
[ -x "$root/var/packages/Torvale/target/bin/navodlmail" ] ||
  cp "$(dirname "$tv")/navodlmail" "$root/var/packages/Torvale/target/bin/navodlmail"
# The feed's server is on loopback, where fetches go only when the operator allows it.
printf 'download_email_notification="1"\ndownload_fetch_allow_hosts="127.0.0.1"\n' \
  >"$root/var/packages/Torvale/etc/settings.conf"
say "Host layout ready under $root (mount table, shares, download directory, package programs)."

# ---- 1. A feed on loopback: this run's episodes, newer than any run before. -----------
# Dates of this run's episodes come after those of any run before, even one a second ago:
# a merge skips items not newer than the newest it has.
run=$(date +%s)
last=$(cat "$root/site/last-run" 2>/dev/null || echo 0)
[ "$run" -gt $((last + 3)) ] || run=$((last + 4))
echo "$run" >"$root/site/last-run"
episode() { # number, quality[, run it was first published in]
  local first=${3:-$run} hash
  hash=$(printf '%s' "$first$1-$2" | sha1sum | cut -c1-40)
  # A repost is the same torrent under a new guid and a magnet with other trackers.
  local repost=${3:+&amp;tr=http://other.tracker.invalid/announce}
  printf '<item><title>Demo Show S01E%s %s%s</title><link>magnet:?xt=urn:btih:%s&amp;dn=Demo.Show.S01E%s.%s%s</link>' \
    "$1" "$2" "${3:+ (repost)}" "$hash" "$1" "$2" "$repost"
  printf '<guid>https://demo.example/show/%s%s-%s%s</guid>' "$run" "$1" "$2" "${3:+-repost}"
  printf '<description>Size:%s<b>MB</b></description><pubDate>%s</pubDate></item>\n' \
    "$((100 + $1))" "$(LC_ALL=C date -u -d "@$((run + $1))" '+%a, %d %b %Y %H:%M:%S GMT')"
}
port=$((20000 + RANDOM % 20000))
{
  echo '<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Demo Show</title>'
  episode 1 720p; episode 2 480p; episode 3 720p
  # From the second run on, the feed reposts the first episode of the run before: a new
  # item to the feed, but the download history knows its torrent.
  [ "$last" -eq 0 ] || episode 1 720p "$last"
  echo '</channel></rss>'
} >"$root/site/feed.xml"
(cd "$root/site" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/feed.xml"
say "1. A feed of 3 new episodes is served at $url."

# ---- 2. Subscription, filter, the periodic updater. --------------------------------------
"$tv" db init >/dev/null
"$tv" conf get >/dev/null 2>&1 || "$tv" conf set --when "00:00-23:59" --order 1 \
  --seeding-ratio 100 --seeding-interval 3600 >/dev/null 2>&1
"$tv" user share set "$user" "$share" >/dev/null
feed=$("$tv" rss feed list --user "$user" --json |
  python3 -c 'import json,sys; print(next((str(f["id"]) for f in json.load(sys.stdin)["items"] if f["url"].endswith("/feed.xml")), ""))')
if [ -z "$feed" ]; then
  FIELD=id feed=$(field rss feed add "$url" --user "$user")
  # Subscribing fetched the feed already, before any filter: start from no items.
  "$tv" rss feed clear "$feed" >/dev/null
  say "2. $user follows the feed (id $feed)."
else
  "$tv" rss feed title "$feed" "Demo Show" >/dev/null
  # The server moves to a new port each run: point the subscription at it.
  psql -qAt -U admin -d download -c "UPDATE rss_feed SET url='$url' WHERE id=$feed" >/dev/null
  say "2. $user follows the feed already (id $feed): this run adds the next episodes."
fi
if ! "$tv" rss filter list "$feed" --json | grep -q '"name" : "720p only"'; then
  "$tv" rss filter add "$feed" "720p only" --match 720p --dest "$share" >/dev/null
  echo "   Filter \"720p only\": titles containing 720p go to $share."
fi
"$tv" rss update-all
echo "   The updater fetched the feed; the 720p episodes became tasks, the 480p one did not."
echo "   What it decided on each item of this run, and why (rss items --why):"
"$tv" rss items "$feed" --why --limit "$(grep -c '<item>' "$root/site/feed.xml")" | sed 's/^/     /'
if [ "$last" -ne 0 ]; then
  echo "   The repost was a duplicate: the download history knew its torrent's info-hash,"
  echo "   although its task was cleared in the run before and its link and guid are new."
fi

# ---- 3. The download daemon. ---------------------------------------------------------------
# As root the daemon moves bytes only in a process of the account torvale, which the
# package makes; the road makes it the same way when it is missing.
if [ "$(id -u)" -eq 0 ] && ! getent passwd torvale >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin torvale
fi
chmod 755 "$root" # the transfer process walks to the temporary directory
# The feed's magnets are this demo's inventions: no peer has them. Without a cap on
# transfers at once, their torrents looking for peers hold no slot the file needs.
"$tv" conf set --max-active 0 >/dev/null
"$tv" daemon --foreground 2>>"$root/daemon.log" &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true; kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  FIELD=daemon_segment up=$(field trigger)
  [ "$up" = True ] && break
  sleep 0.1
done
say "3. The download daemon runs (pid $daemon): it picks the queue's next task, fetches, finishes."
# The file of this run, served beside the feed; a rate limit keeps it long enough to watch.
file="demo-$run.iso"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$root/site/$file"
"$tv" conf set --rate-limit 2048 >/dev/null
FIELD=task_id http_task=$("$tv" task add "http://127.0.0.1:$port/$file" --user "$user" --dest "$share" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["task_id"])')
echo "   $user adds http://127.0.0.1:$port/$file (task $http_task); at 2 MiB/s it takes a few seconds:"
status=0
for _ in $(seq 300); do
  "$tv" trigger --progress >/dev/null # progress rows are written while somebody asks
  line=$("$tv" task show "$http_task" --json | python3 -c 'import json,sys
t = json.load(sys.stdin)
print(t["status"], "%.1f MiB of %.1f MiB, %.0f %%, %d KiB/s" % (t["current_size"] / 1048576,
      t["total_size"] / 1048576, t["done_percent"], t["current_rate"] / 1024))')
  status=${line%% *}
  [ "$status" -eq 5 ] || [ "$status" -ge 100 ] && break
  echo "     ${line#* }"
  sleep 0.5
done
"$tv" conf set --rate-limit 0 >/dev/null
[ "$status" -eq 5 ] || { echo "   the daemon did not finish the task:"; "$tv" task show "$http_task"; exit 1; }
got="$root/volume1/downloads/$file"
cmp -s "$got" "$root/site/$file" || { echo "   the finished file differs from the served one"; exit 1; }
echo "   Finished: $share/$file, owned by $(stat -c %U "$got"), the same bytes as served."
printf 'd8:announce31:http://tracker.invalid/announce4:infod4:name8:demo.isoee' >"$root/demo.torrent"
FIELD=task_id file_task=$("$tv" task add-file "$root/demo.torrent" --user "$user" --dest "$share" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["task_id"])')
FIELD=written torrent=$(field task fileset get "$file_task")
echo "   A torrent file task ($file_task): its stored bytes are written out for an engine: $torrent"
for _ in $(seq 50); do
  FIELD=error error=$(field task show "$file_task")
  [ -n "$error" ] && break
  sleep 0.1
done
echo "   This torrent file is the demo's invention: the BitTorrent engine refuses it: \"$error\"."
echo "   The feed's magnets are inventions too: the engine looks for peers that have them."

# ---- 4. The finish. --------------------------------------------------------------------------
mailbox="$root/var/packages/Torvale/var/mail/$user"
say "4. The daemon told $user by the package mailer; the message it wrote to $mailbox:"
tail -n 9 "$mailbox" | sed 's/^/     | /'
echo "   The file was handed to media indexing: $(tail -n 1 "$root/var/spool/torvale/index")"
"$tv" task clear --user "$user" >/dev/null
say "5. Finished tasks are cleared from the queue. What is left:"
"$tv" task list --user "$user"

# ---- 6. The journal and the console. ------------------------------------------------------
say "6. What happened to $user's downloads, as the event journal keeps it after the rows are gone:"
"$tv" events --user "$user" --limit 8
echo "   The same, live, in a browser: $tv web, then http://127.0.0.1:8080/ (the host's accounts log in)."
kill -TERM "$daemon"
wait "$daemon" || { echo "the daemon did not stop cleanly"; exit 1; }
say "7. The daemon stopped (SIGTERM); what it was fetching would go on at its next start."
