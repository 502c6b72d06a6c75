#!/usr/bin/env bash
# The road of one download, from an RSS item to a finished task, played with the torvale
# command against the database that PGHOST/PGPORT name, in the scratch host layout
# ROOT (made when missing): a feed served on loopback, a subscription with a filter, the
# periodic updater, the daemon's part (next task, worker, progress, per-task torrent
# file, finish), then ownership, the finish notice, indexing and clearing.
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
printf 'downloads\t/volume1/downloads\t0\n' >"$root/etc/torvale/shares"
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

# ---- 3. The daemon's part. ------------------------------------------------------------------
FIELD=task_id next=$(field task next)
say "3. The daemon asks for the next task: $next, the oldest waiting one."
"$tv" task set "$next" --pid $$ --status 2 --started "$(date +%s)" --total-size 104857600 >/dev/null
"$tv" task progress "$next" --size 52428800 --rate 2097152 --peers 12 --connected 5 --force >/dev/null
echo "   Worker $$ downloads it: status downloading, 50 MiB of 100 MiB at 2 MiB/s."
printf 'd8:announce31:http://tracker.invalid/announce4:infod4:name8:demo.isoee' >"$root/demo.torrent"
FIELD=task_id file_task=$("$tv" task add-file "$root/demo.torrent" --user "$user" --dest "$share" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["task_id"])')
FIELD=written torrent=$(field task fileset get "$file_task")
echo "   A torrent file task ($file_task): its stored bytes are written out for the worker: $torrent"
"$tv" task set "$next" --status 5 --pid -1 >/dev/null
"$tv" task set "$file_task" --status 5 >/dev/null
echo "   Both downloads finish (status finished)."

# ---- 4. Finishing as the daemon would. ----------------------------------------------------
done_dir="$root/volume1/downloads/Demo Show $run"
mkdir -p "$done_dir" && echo "episode" >"$done_dir/episode.mkv"
"$tv" util chown "$done_dir" "$user" >/dev/null
say "4. The finished files are given to $user (util chown, which follows no link a user planted)."
TORVALE_SENDMAIL= "$tv" util notify "$user" "Demo Show $run" "$share/Demo Show $run" transmission >/dev/null
mailbox="$root/var/packages/Torvale/var/mail/$user"
echo "   The package mailer tells $user; the message it wrote to $mailbox:"
tail -n 9 "$mailbox" | sed 's/^/     | /'
"$tv" util index "$done_dir" >/dev/null
echo "   The folder is handed to media indexing: $(tail -n 1 "$root/var/spool/torvale/index")"
"$tv" task clear --user "$user" >/dev/null
say "5. Finished tasks are cleared from the queue. What is left:"
"$tv" task list --user "$user"

# ---- 6. The journal and the console. ------------------------------------------------------
say "6. What happened to $user's downloads, as the event journal keeps it after the rows are gone:"
"$tv" events --user "$user" --limit 8
echo "   The same, live, in a browser: $tv web, then http://127.0.0.1:8080/ (the host's accounts log in)."
