#!/usr/bin/env bash
# The torvale CLI end to end against the test database: output, JSON and exit codes.
set -uo pipefail
tv=$1
fails=0
check() { # name, expected, actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
status() { "$@" >/dev/null 2>&1; echo $?; }

psql -q -U admin -d download -c "TRUNCATE sysconf, download_daemon_conf, download_bt_conf" >/dev/null

check "db init" 0 "$(status "$tv" db init)"
check "conf get on an empty table fails" 1 "$(status "$tv" conf get)"
check "unknown verb is usage" 2 "$(status "$tv" conf frobnicate)"
check "no family is usage" 2 "$(status "$tv")"
check "help" 0 "$(status "$tv" conf set --help)"
check "bad number is usage" 2 "$(status "$tv" conf set --order x)"
check "too long a schedule fails" 1 "$(status "$tv" conf set --when 0123456789ab)"

"$tv" conf set --when "00:00-06:00" --order 2 --seeding-ratio 150 --seeding-interval 60 >/dev/null
"$tv" conf set --order 3 >/dev/null
check "conf get --json" '{"alt_rate_limit_kib":0,"bt_dht":1,"bt_lsd":1,"bt_natpmp":1,"bt_port":6881,"bt_upnp":1,"bt_utp":1,"download_order":3,"download_when":"00:00-06:00","enabled":1,"free_space_margin":0,"max_active":3,"max_per_host":0,"max_per_user":0,"rate_limit_kib":0,"seeding_interval":60,"seeding_ratio":150}' \
  "$("$tv" conf get --json | tr -d ' \n')"
check "conf get table" "download_when       00:00-06:00" "$("$tv" conf get | grep download_when)"

# The daemon's weekly grid: days and hours as ranges, usage errors 2.
check "a negative limit is usage" 2 "$(status "$tv" conf set --rate-limit -1)"
psql -q -U admin -d download -c "TRUNCATE download_schedule" >/dev/null
full_day=$(printf '  F%.0s' $(seq 24))
check "schedule full until set" "wed $full_day" "$("$tv" conf schedule show | grep '^wed')"
"$tv" conf schedule set mon-fri 8-18 off >/dev/null
"$tv" conf schedule set sat 0-24 limited >/dev/null
"$tv" conf schedule set sun-mon 23-24 limited >/dev/null
check "schedule rows" "50 off,26 limited" "$(psql -qAt -U admin -d download -c "SELECT string_agg(n || ' ' || slot, ',' ORDER BY slot DESC) FROM (SELECT slot, count(*) n FROM download_schedule GROUP BY slot) c")"
check "schedule monday" "mon $(printf '  F%.0s' $(seq 8))$(printf '  -%.0s' $(seq 10))$(printf '  F%.0s' $(seq 5))  L" \
  "$("$tv" conf schedule show | grep '^mon')"
check "schedule json" '{"day":"fri","slots":["full","full","full","full","full","full","full","full","off",' \
  "$("$tv" conf schedule show --json | tr -d ' \n' | grep -o '{"day":"fri","slots":\[\("[a-z]*",\)\{9\}')"
for bad in "mon 18-8 off" "moon 0-1 off" "mon 0-25 off" "mon 0-1 maybe" "mon 1 off" "mon-xyz 0-1 off" "mon 0-1"; do
  # shellcheck disable=SC2086
  check "schedule set $bad is usage" 2 "$(status "$tv" conf schedule set $bad)"
done
check "schedule kept after bad input" 76 "$(psql -qAt -U admin -d download -c "SELECT count(*) FROM download_schedule")"
psql -q -U admin -d download -c "TRUNCATE download_schedule" >/dev/null

# Task creation, field writes and the trigger.
q() { psql -qAt -U admin -d download -c "$1"; }
q "TRUNCATE download_queue, user_setting RESTART IDENTITY" >/dev/null
q "INSERT INTO user_setting(username, uid, share_folder) VALUES ('cli''user', 1, '/volume1/cli')" >/dev/null
check "task add magnet" '[{"destination":"/volume1/cli","filename":"Show.S01","flags":"4","source":"magnet:?xt=urn:btih:AB&dn=Show.S01&tr=x","task_id":"1"}]' \
  "$("$tv" task add 'magnet:?xt=urn:btih:AB&dn=Show.S01&tr=x' --user "cli'user" --json | tr -d ' \n')"
torrent=$(mktemp)
printf 'd4:infod4:name3:abcee' >"$torrent"
check "task add-file torrent" "2 $(basename "$torrent") 4 /dst" \
  "$("$tv" task add-file "$torrent" --user "cli'user" --dest /dst --extra x | awk 'NR==2 {print $1, $3, $4, $5}')"
check "task add-file kind" 0 "$(status "$tv" task add-file "$torrent" --user "cli'user" --kind 1)"
check "task add-file to the share" "2|/volume1/cli" "$(q "SELECT task_flags || '|' || destination FROM download_queue WHERE task_id=3")"
rm -f "$torrent"
check "stored bytes" "21" "$(q "SELECT length(torrent) FROM download_queue WHERE task_id=2")"
check "task add for a user without share fails" 1 "$(status "$tv" task add http://h/f --user nobody)"
check "task add needs a link" 2 "$(status "$tv" task add --user "cli'user")"
for link in file:///etc/passwd /etc 'javascript:alert(1)' "$(printf 'http://a/\r\nX')"; do
  check "task add refuses [$link]" 1 "$(status "$tv" task add "$link" --user "cli'user" --dest /d)"
done
check "and says why" "torvale: taskmgt:NN Refused link [http://a/\x0D\x0AX]: it holds a control byte" \
  "$("$tv" task add "$(printf 'http://a/\r\nX')" --user "cli'user" --dest /d 2>&1 >/dev/null | head -1 | sed 's/:[0-9]* Refused/:NN Refused/')"
check "and adds no task" "3" "$(q "SELECT count(*) FROM download_queue")"
check "task set status and flags" 0 "$(status "$tv" task set 1 --status 3 --flags +0x30)"
check "task set flags clear" '{"flags":48,"task_id":1}' "$("$tv" task set 1 --flags -4 --json | tr -d ' \n')"
check "task set stored" "3|48" "$(q "SELECT status || '|' || task_flags FROM download_queue WHERE task_id=1")"
check "task set unknown task" 1 "$(status "$tv" task set 99 --status 3)"
check "task set bad flags" 2 "$(status "$tv" task set 1 --flags 4)"
check "task set started 0 fails" 1 "$(status "$tv" task set 1 --started 0)"
check "task progress forced" 0 "$(status "$tv" task progress 1 --size 500 --peers 3 --force)"
check "task progress stored" "500|3" "$(q "SELECT current_size || '|' || total_peers FROM download_queue WHERE task_id=1")"
check "trigger" 0 "$(status "$tv" trigger)"
check "trigger --progress" 0 "$(status "$tv" trigger --progress)"

# Next-task selection and task control.
q "TRUNCATE download_queue, user_setting RESTART IDENTITY" >/dev/null
q "INSERT INTO user_setting(username) VALUES ('ann'), ('Bob'), ('off')" >/dev/null
q "UPDATE user_setting SET user_disabled=true WHERE username='off'" >/dev/null
q "INSERT INTO download_queue(username, status, pid, url) VALUES ('ann', 1, -1, 'http://h/1'),
   ('ann', 1, -1, 'http://h/2'), ('bob', 1, -1, 'ftp://f/3'), ('off', 1, -1, 'http://h/4'),
   ('bob', 2, 1, 'ftp://f/5')" >/dev/null
check "task next" "task_id    1" "$("$tv" task next | head -1)"
check "task next --rotate after ann" '{"last_user":"bob","task_id":3}' \
  "$("$tv" task next --rotate --after ann --json | tr -d ' \n')"
check "task next --rotate wraps" '{"last_user":"ann","task_id":1}' \
  "$("$tv" task next --rotate --after bob --json | tr -d ' \n')"
check "task pause" "task_ids  1 2" "$("$tv" task pause 1 2 | tail -1)"
check "task next skips paused" "task_id    3" "$("$tv" task next | head -1)"
check "task next --ftp-limit" "task_id    0" "$("$tv" task next --ftp-limit 1 | head -1)"
# The queue rules: bob's ftp host has its one slot taken.
check "conf set --max-active --rate-limit --alt-rate-limit" '0|8192|1024|1' \
  "$("$tv" conf set --max-active 0 --rate-limit 8192 --alt-rate-limit 1024 --json | jq -r '"\(.max_active)|\(.rate_limit_kib)|\(.alt_rate_limit_kib)|\(.enabled)"')"
check "conf set --max-active refuses a negative" 2 "$(status "$tv" conf set --max-active -1)"
check "conf set --max-per-host" '1|0|0' \
  "$("$tv" conf set --max-per-host 1 --json | jq -r '"\(.max_per_host)|\(.max_per_user)|\(.free_space_margin)"')"
check "task next --explain --dry-run" '0 3 bob waiting: host busy' \
  "$("$tv" task next --explain --dry-run --json | jq -r '"\(.task_id) \(.passed[0].task_id) \(.passed[0].user) \(.passed[0].reason)"')"
check "task show reason" 'waiting: host busy' "$("$tv" task show 3 --json | jq -r .reason)"
check "task list reasons" '1: 2: 3:waiting: host busy 4: 5:' \
  "$("$tv" task list --sort task_id --asc --json | jq -r 'map("\(.id):\(.reason)") | join(" ")')"
check "conf set rules off" '0' "$("$tv" conf set --max-per-host 0 --json | jq -r .max_per_host)"
check "conf set margin past 100 is usage" 2 "$(status "$tv" conf set --free-space-margin 101)"
check "user weight set" '{"user":"ann","weight":3}' "$("$tv" user weight set ann 3 --json | tr -d ' \n')"
check "user weight 0 is usage" 2 "$(status "$tv" user weight set ann 0)"
check "user weight of a user without settings" 1 "$(status "$tv" user weight set nobody 2)"
check "task continue" '{"done":"continue","task_ids":[2]}' "$("$tv" task continue 2 --json | tr -d ' \n')"
check "task pause negative id" 2 "$(status "$tv" task pause -1)"
check "task seeding" 0 "$(status "$tv" task seeding 2 --ratio 150 --interval 600)"
check "task seeding stored" "150|600" "$(q "SELECT seeding_ratio || '|' || seeding_interval FROM download_queue WHERE task_id=2")"
check "task seeding unknown task" 1 "$(status "$tv" task seeding 99 --ratio 1 --interval 1)"
q "UPDATE download_queue SET status=5 WHERE task_id IN (2, 3)" >/dev/null
check "task clear --user" 0 "$(status "$tv" task clear --user ANN)"
check "task clear kept the others" "1:3 3:5 4:1 5:2" \
  "$(q "SELECT string_agg(task_id || ':' || status, ' ' ORDER BY task_id) FROM download_queue")"
check "task resume-all" 0 "$(status "$tv" task resume-all)"
check "task pause-all --user" 0 "$(status "$tv" task pause-all --user bob)"
check "task bulk results" "1:1 3:5 4:1 5:3" \
  "$(q "SELECT string_agg(task_id || ':' || status, ' ' ORDER BY task_id) FROM download_queue")"
check "task delete" '{"deleted":1}' "$("$tv" task delete 4 44 --json | tr -d ' \n')"
check "task delete-all asks for --yes" 2 "$(status "$tv" task delete-all)"
check "task delete-all" 0 "$(status "$tv" task delete-all --yes)"
check "task next on an empty queue" "task_id    0" "$("$tv" task next | head -1)"
q "INSERT INTO download_queue(username, status, pid) VALUES ('ann', 2, $$), ('ann', 6, -1),
   ('ann', 8, $$), ('ann', 7, $$)" >/dev/null
check "task count --downloading" "count  1" "$("$tv" task count --downloading)"
check "task count --downloading repairs" "101" "$(q "SELECT status FROM download_queue WHERE status=101")"
check "task count --seeding" '{"count":2}' "$("$tv" task count --seeding --json | tr -d ' \n')"
check "task count --seeding --user is usage" 2 "$(status "$tv" task count --seeding --user ann)"

# torvale user / util
psql -q -U admin -d download -c "TRUNCATE user_setting" >/dev/null
cliuser="tvcli$$"
useradd -M -N "$cliuser" >/dev/null 2>&1
check "user show without settings fails" 1 "$(status "$tv" user show "$cliuser")"
check "share set for an unknown user fails" 1 "$(status "$tv" user share set "nouser$$" video)"
check "watch set needs FOLDER or --off" 2 "$(status "$tv" user watch set "$cliuser")"
check "watch set FOLDER --off is usage" 2 "$(status "$tv" user watch set "$cliuser" /w --off)"
"$tv" user share set "$cliuser" video >/dev/null
# A watch folder is the user's own: in a share the user may write (or their home).
wroot=$(mktemp -d)
mkdir -p "$wroot/etc/torvale" "$wroot/vol/watch"
chown "$cliuser" "$wroot/vol/watch"
printf 'video\t%s/vol\t0\n' "$wroot" >"$wroot/etc/torvale/shares"
check "watch set of a folder outside the user's shares fails" 1 \
  "$(TORVALE_ROOT=$wroot status "$tv" user watch set "$cliuser" /etc)"
TORVALE_ROOT=$wroot "$tv" user watch set "$(echo "$cliuser" | tr a-z A-Z)" "$wroot//vol/./watch/" --delete-torrent >/dev/null
check "user show --json" "{\"delete_torrent\":1,\"disabled\":0,\"share\":\"video\",\"user\":\"$cliuser\",\"watch_enabled\":1,\"watch_folder\":\"$wroot/vol/watch\",\"weight\":1}" \
  "$("$tv" user show "$cliuser" --json | tr -d ' \n')"
check "watch check taken" "free    false" "$("$tv" user watch check other "$wroot/vol/watch/" | grep free)"
check "watch check own folder" "free    true" "$("$tv" user watch check "$cliuser" "$wroot/vol/watch" | grep free)"
"$tv" user disable "$cliuser" >/dev/null
check "disable switches watching off" "watch_enabled   0" "$("$tv" user show "$cliuser" | grep watch_enabled)"
check "disabled user" "disabled        1" "$("$tv" user show "$cliuser" | grep '^disabled')"
"$tv" user enable "$cliuser" >/dev/null
check "enabled user" "disabled        0" "$("$tv" user show "$cliuser" | grep '^disabled')"
"$tv" user watch set "$cliuser" --off >/dev/null
check "watch off keeps the folder" "watch_folder    $wroot/vol/watch" "$("$tv" user show "$cliuser" | grep watch_folder)"
rm -rf "$wroot"
userdel "$cliuser" >/dev/null 2>&1
check "link-kind magnet" '{"kind":"magnet"}' "$("$tv" util link-kind 'MAGNET:?xt=1' --json | tr -d ' \n')"
check "link-kind sftp" "kind  sftp" "$("$tv" util link-kind SFTP://host/f)"
check "link-kind other" "kind  other" "$("$tv" util link-kind ftp://host/f)"
freedir=$(mktemp -d)
touch "$freedir/a.tar.gz"
check "free-name numbers before the extension" "path  $freedir/a.tar1.gz" "$("$tv" util free-name "$freedir" a.tar.gz)"
check "free-name of a free name" "path  $freedir/b" "$("$tv" util free-name "$freedir" b)"
rm -rf "$freedir"

# task list / show / count / rate: 450 tasks, more than one page of the listing.
psql -q -U admin -d download -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
TRUNCATE download_queue RESTART IDENTITY;
INSERT INTO download_queue(username, pid, url, filename, status, total_size, current_size,
                           current_rate, destination, extra_info)
SELECT 'u' || (i % 7), -1, 'http://h/' || i, 'f' || i, (ARRAY[1, 2, 3, 8])[1 + i % 4],
       CASE WHEN i % 5 = 0 THEN 0 ELSE 1000 * i END, 10 * i, (i % 3) * 400, 'd' || i, 'x' || i
FROM generate_series(1, 450) AS i;
SQL
ids() { "$tv" task list --json "$@" | grep -o '"id":[0-9]*' | cut -d: -f2 | tr '\n' ' '; }
distinct() { "$tv" task list --json "$@" | grep -o '"id":[0-9]*' | sort -u | wc -l; }
check "task list pages through every task" 450 "$(distinct)"
check "task list by user name, descending" 450 "$(distinct --sort username --desc)"
check "task list by progress" 450 "$(distinct --by-progress)"
check "task list by time left" 450 "$(distinct --by-time-left --desc)"
check "task list of one user" 64 "$(distinct --user U3)"
check "task list with a condition" 225 "$(distinct --where 'status=1 or status=3')"
check "task list limit and offset" "3 4 5 " "$(ids --limit 3 --offset 2)"
check "task list by time left puts estimates first" "17 " "$(ids --by-time-left --limit 1)"
check "task list table" "1       u1            downloading  1000 B     1.0%   400 B/s      -         f1" \
  "$("$tv" task list --limit 1 | tail -1)"
check "task show" "extra_info         x7" "$("$tv" task show 7 | grep extra_info)"
check "task show --json status" '"status_name":"paused",' "$("$tv" task show 2 --json | tr -d ' \n' | grep -o '"status_name":"[a-z]*",')"
check "task show of a missing task fails" 1 "$(status "$tv" task show 451)"
check "task count" '{"count":450}' "$("$tv" task count --json | tr -d ' \n')"
check "task count of one user" "count  64" "$("$tv" task count --user u3)"
check "task list with a hostile sort column fails" 1 "$(status "$tv" task list --sort 'task_id;')"
check "task list with a bad condition fails" 1 "$(status "$tv" task list --where 'status=1;')"
check "the reason of a failure is on stderr" "torvale: queue (#) Failed to escape condition." \
  "$("$tv" task list --where 'x;y' 2>&1 >/dev/null | grep 'escape condition' | sed 's/([0-9]*)/(#)/')"
check "task list --by-progress --sort is usage" 2 "$(status "$tv" task list --by-progress --sort pid)"
check "task list --limit -1 is usage" 2 "$(status "$tv" task list --limit -1)"
check "task rate of an unknown user fails" 1 "$(status "$tv" task rate "nouser$$")"
check "task rate" 0 "$(status "$tv" task rate root)"

# Host utilities in a scratch layout.
root=$(mktemp -d)
export TORVALE_ROOT=$root
mkdir -p "$root/proc" "$root/var/services" "$root/vol1/@tmp" "$root/etc/torvale" "$root/var/packages/Torvale/etc"
echo "/dev/sdz1 $root/vol1 ext4 rw 0 0" >"$root/proc/mounts"
ln -s "$root/vol1/@tmp" "$root/var/services/download"
printf 'video\t/volume1/video\t0\nsecret\t/volume1/secret\t0x4\n' >"$root/etc/torvale/shares"
check "util tmpdir" "tmpdir  $root/vol1/@tmp" "$("$tv" util tmpdir)"
check "util share" '{"encrypted":true,"share":"secret"}' "$("$tv" util share /volume1/secret/x --json | tr -d ' \n')"
check "util share of no share fails" 1 "$(status "$tv" util share /volume1)"
check "util quota of an external disk fits" 0 "$(status "$tv" util quota 0 /volumeUSB1/x 1)"
check "util quota of an unknown volume does not" 1 "$(status "$tv" util quota 0 /volume9/x 1)"
check "util quota with a negative uid is usage" 2 "$(status "$tv" util quota -1 /volume1/x 1)"
check "settings get --default" "value  7" "$("$tv" settings get download_rss_item_max --default 7 | grep value)"
mkdir -p "$root/vol1/@tmp/9/x y"
check "util rm-temp" 0 "$(status "$tv" util rm-temp "$root/vol1/@tmp/9")"
check "util rm-temp removed it" "" "$(ls "$root/vol1/@tmp")"
mkdir -p "$root/victim/keep"
ln -s "$root/victim" "$root/vol1/@tmp/42"
chown -h nobody "$root/vol1/@tmp/42"
check "util rm-temp through a planted link fails" 1 "$(status "$tv" util rm-temp "$root/vol1/@tmp/42/")"
check "and leaves the target's files" "keep" "$(ls "$root/victim")"
rm -f "$root/vol1/@tmp/42"
check "util index" "3 $root/vol1" "$("$tv" util index "$root/vol1" >/dev/null; cat "$root/var/spool/torvale/index")"
mkdir -p "$root/var/packages/Torvale/target/bin"
cp "$(dirname "$tv")/navodlmail" "$root/var/packages/Torvale/target/bin/"
echo 'download_email_notification="1"' >"$root/var/packages/Torvale/etc/settings.conf"
TORVALE_SENDMAIL= "$tv" util notify ann "A film" /volume1/video/film bt >/dev/null
check "util notify mails through the package mailer" "Subject: Download finished: A film" \
  "$(grep Subject "$root/var/packages/Torvale/var/mail/ann")"
check "util notify says what it did" '{"desktop":"off","mail":"sent","name":"Afilm","user":"ann"}' \
  "$(TORVALE_SENDMAIL= "$tv" util notify ann "A film" /volume1/video/film bt --json | tr -d ' \n')"
echo 'download_desktop_notification="1"' >>"$root/var/packages/Torvale/etc/settings.conf"
check "util notify fails when a notice switched on was not sent" 1 \
  "$(TORVALE_SENDMAIL= status "$tv" util notify ann "A film" /volume1/video/film bt)"
check "and says which" "desktop  failed" \
  "$(TORVALE_SENDMAIL= "$tv" util notify ann "A film" /volume1/video/film bt 2>/dev/null | grep desktop)"
printf 'torrent bytes' >"$root/set"
check "task fileset put" 0 "$(status "$tv" task fileset put 2 "$root/set")"
check "task fileset get" "written  $root/vol1/@tmp/2/2.torrent" "$("$tv" task fileset get 2 | grep written)"
check "task fileset bytes" "torrent bytes" "$(cat "$root/vol1/@tmp/2/2.torrent")"
check "task fileset get of a link task fails" 1 "$(status "$tv" task fileset get 1)"
# A feed served on loopback (which the fetches may reach only when allowed), fetched
# and parsed.
data=$(cd "$(dirname "$0")/data/rss" && pwd)
mkdir -p "$root/tmp"
echo 'download_fetch_allow_hosts="127.0.0.1"' >>"$root/var/packages/Torvale/etc/settings.conf"
port=$((20000 + RANDOM % 20000))
(cd "$data" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
check "rss parse of a served feed" "Link after enclosure http://dl.btjunkie.org/torrent/123/download.torrent" \
  "$("$tv" rss parse "http://127.0.0.1:$port/rss2_enclosures.xml" | grep 'Link after' | awk '{$3=$3; print $1, $2, $3, $NF}')"
check "rss parse --json total" "5" "$("$tv" rss parse --json "$data/rss2_enclosures.xml" | grep '"total"' | tr -dc 0-9)"
check "rss parse keeps a local file" "yes" "$([ -f "$data/rss2_enclosures.xml" ] && echo yes)"
check "rss parse of a missing feed fails" 1 "$(status "$tv" rss parse "http://127.0.0.1:$port/none.xml")"
check "rss parse of an Atom feed fails" 1 "$(status "$tv" rss parse "$data/atom.xml")"
check "rss fetches leave no file" "" "$(ls "$root/tmp/dl_rss")"
# Untrusted text on a terminal: a line break cannot forge a row, controls are shown.
printf '<rss><channel><title>t</title><item><title>a&#10;forged row</title><link>http://e/1</link></item><item><title>csi&#155;[31m</title><link>http://e/2</link></item></channel></rss>' >"$root/ctl.xml"
check "rss parse shows a line break in a title" "a\nforged row" \
  "$("$tv" rss parse "$root/ctl.xml" | grep forged | awk '{print $1, $2}')"
check "and the 8-bit CSI" 'csi\u009b[31m' "$("$tv" rss parse "$root/ctl.xml" | grep csi | awk '{print $1}')"
q "INSERT INTO download_queue(task_id, username, url, filename, status, pid) VALUES
   (900, E'ev\\x1b[2Jil', E'u\\nforged', E'f\\u009b1m', 1, -1)" >/dev/null
check "task list shows controls in names, users and urls" '900 ev\x1b[2Jil f\u009b1m' \
  "$("$tv" task list --where 'task_id=900' | awk 'NR==2 {print $1, $2, $NF}')"
check "task show too" 'u\nforged' "$("$tv" task show 900 | grep '^url' | awk '{print $2}')"
q "DELETE FROM download_queue WHERE task_id=900" >/dev/null
check "rss parse refuses an address that is not http(s)" \
  "torvale: rss_internal:NN Refused feed address [file:///etc/passwd]: not http:// or https:// with a host" \
  "$("$tv" rss parse file:///etc/passwd 2>&1 >/dev/null | head -1 | sed 's/:[0-9]* Refused/:NN Refused/')"
check "rss feed add refuses an option-like address" 1 "$(status "$tv" rss feed add --user root -- --config=/etc/shadow)"
check "and stores no feed" "0" "$(q "SELECT count(*) FROM rss_feed WHERE url LIKE '--%'")"
# The RSS road: a feed with a filter, the updater, and the task the daemon starts next.
q "TRUNCATE download_queue, rss_feed, rss_item, rss_filter, rss_history, rss_series, rss_series_episode RESTART IDENTITY" >/dev/null
"$tv" user share set root /volume1/root >/dev/null
feed_url="http://127.0.0.1:$port/size_forms.xml"
check "rss feed add" "title         Sizes" "$("$tv" rss feed add "$feed_url" --user root | grep title)"
check "rss filter add" 0 "$(status "$tv" rss filter add 1 'sizes in b' --match b --not-match first --dest /volume1/video)"
check "rss filter add to a missing feed fails" "torvale: no feed 99" "$("$tv" rss filter add 99 lost --dest /x 2>&1 >/dev/null | tail -1)"
check "and stores nothing" "0" "$(q "SELECT count(*) FROM rss_filter WHERE feed_id=99")"
"$tv" rss feed clear 1 >/dev/null
out=$("$tv" rss update-all)
check "rss update-all" "feed 1  ok  12 new items, 4 new tasks  $feed_url" "$(echo "$out" | head -1)"
check "and its decisions" "items decided: 4 queued, 0 duplicates, 8 unmatched, 0 failed" "$(echo "$out" | grep decided)"
check "rss update-all again: the server says nothing changed" "feed 1  not modified  0 new items, 0 new tasks  $feed_url" "$("$tv" rss update-all | head -1)"
check "the chosen items are tasks" "http://e.org/2 http://e.org/5 http://e.org/6 http://e.org/7" "$(q "SELECT string_agg(url, ' ' ORDER BY url) FROM download_queue")"
check "task next picks the oldest" "task_id    1" "$("$tv" task next | grep task_id)"
check "rss items" "12 items" "$("$tv" rss items 1 | tail -1)"
check "rss items --why --json" "4" "$("$tv" rss items 1 --why --json | grep -c '"outcome" : "queued"')"
check "rss history" "4 keys" "$("$tv" rss history --user ROOT | tail -1)"
check "rss history forget KEY" "removed  1" "$("$tv" rss history forget url:http://e.org/2 --user root | grep removed)"
check "rss history forget of a bare address" "removed  1" "$("$tv" rss history forget HTTP://E.org:80/5 --user root | grep removed)"
check "rss history forget of nothing fails and says so" "1|torvale: no history entry of user [root] matches [url:http://e.org/2]" \
  "$(status "$tv" rss history forget url:http://e.org/2 --user root)|$("$tv" rss history forget url:http://e.org/2 --user root 2>&1 >/dev/null | tail -1)"
check "rss history forget needs KEY or --all" 2 "$(status "$tv" rss history forget --user root)"
check "rss filter test changes nothing" '"take" : 0,|4' \
  "$("$tv" rss filter test 1 --filter 1 --json | grep -o '"take" : 0,')|$(q "SELECT count(*) FROM download_queue")"
check "rss feed list --json" "1" "$("$tv" rss feed list --json | grep '"total"' | tr -dc 0-9)"
check "rss feed update of a missing feed fails" 1 "$(status "$tv" rss feed update 99)"
check "rss feed add of a dead url fails and says why" "torvale: adding http://127.0.0.1:$port/none failed: not fetched" \
  "$("$tv" rss feed add "http://127.0.0.1:$port/none" --user root 2>&1 >/dev/null | tail -1)"
check "rss recover" "cleared  0" "$("$tv" rss recover)"
# Release names and the series filters, as scripts call them.
check "rss parse-name --json" '{"absolute":null,"codec":null,"country":null,"date":null,"episodes":[2,3],"pack":false,"read":true,"reason":null,"resolution":"720p","revision":1,"season":1,"show":"show name","source":"HDTV","year":null}' \
  "$("$tv" rss parse-name --json "Show.Name.S01E02-E03.PROPER.720p.HDTV" | /usr/bin/python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin), separators=(",", ":"), sort_keys=True))')"
check "rss parse-name" "date 2026-12-08|source WEB-DL" \
  "$("$tv" rss parse-name "The.Daily.Show.2026.12.08.WEB-DL" | grep -E '^(date|source) ' | awk '{print $1, $2}' | paste -sd'|')"
check "rss series add" 0 "$(status "$tv" rss series add --user root --all-feeds "Show Name" --quality 720p,1080p --cutoff "1080p WEB-DL" --wait 30 --packs --from S01E02)"
check "rss series add of a followed show fails" "torvale: user root follows show.name already" \
  "$("$tv" rss series add --user root --feed 1 show.name 2>&1 >/dev/null | tail -1)"
check "rss series add needs --feed or --all-feeds" 1 "$(status "$tv" rss series add --user root Other)"
check "rss series list" "root Show Name all 720p,1080p 1080p WEB-DL 30 yes S01E02" \
  "$("$tv" rss series list --user root | tail -1 | sed 's/^[0-9]* *//; s/ *$//; s/  */ /g')"
check "rss series list --json" "1" "$("$tv" rss series list --json | grep '"total"' | tr -dc 0-9)"
check "rss series show" "missing: none" "$("$tv" rss series show "show name" --user root | tail -1)"
check "rss series show --json" '"missing" : [],' "$("$tv" rss series show "Show Name" --user root --json | grep -o '"missing" : \[\],')"
check "rss series remove" 0 "$(status "$tv" rss series remove "SHOW NAME" --user root)"
check "rss series remove of none fails" 1 "$(status "$tv" rss series remove "Show Name" --user root)"
# The password of a feed address is used for the fetch and shown nowhere.
secret="http://tv:s3cret@127.0.0.1:$port"
check "rss feed add with a password says so masked" "torvale: adding http://tv:***@127.0.0.1:$port/none failed: not fetched" \
  "$("$tv" rss feed add "$secret/none" --user root 2>&1 >/dev/null | tail -1)"
check "rss parse with a password never shows it" "0" "$("$tv" rss parse "$secret/none.xml" 2>&1 | grep -c s3cret)"
q "INSERT INTO rss_feed (url, username) VALUES ('$secret/size_forms.xml', 'root')" >/dev/null
out=$("$tv" rss update-all 2>&1; "$tv" rss feed list; "$tv" rss feed list --json; "$tv" rss update-all --json 2>&1)
check "rss update-all and feed list mask the password" "0 masked" \
  "$(echo "$out" | grep -c s3cret) $(echo "$out" | grep -c 'tv:\*\*\*@' | sed 's/^[1-9][0-9]*$/masked/')"
q "DELETE FROM rss_feed WHERE url LIKE '%s3cret%'" >/dev/null
# The updater over a good feed and a failing one: the timer's unit and scripts read the
# exit status.
q "INSERT INTO rss_feed (url, username) VALUES ('http://127.0.0.1:$port/gone.xml', 'root')" >/dev/null
gone=$(q "SELECT id FROM rss_feed WHERE url LIKE '%gone.xml'")
out=$("$tv" rss update-all 2>/dev/null)
check "the failing feed's line" "feed $gone  not fetched  0 new items, 0 new tasks  http://127.0.0.1:$port/gone.xml" \
  "$(echo "$out" | grep "^feed $gone ")"
check "rss feed list --json says how it went" '"last_outcome" : "not fetched",' \
  "$("$tv" rss feed list --json | grep -o '"last_outcome" : "not fetched",')"
check "the failed feed waits: update-all leaves it alone" "1 feeds wait for their next try after failures" \
  "$("$tv" rss update-all | grep wait)"
check "and so does rss update" "updated     false" "$("$tv" rss update "$gone" | grep updated)"
check "unless --now" 1 "$(status "$tv" rss update "$gone" --now)"
q "UPDATE rss_feed SET next_try=0" >/dev/null
check "update-all with a failing feed exits 1" 1 "$(status "$tv" rss update-all)"
q "UPDATE rss_feed SET next_try=0" >/dev/null
check "and so does --json" "1" "$("$tv" rss update-all --json 2>/dev/null | grep '"failed"' | tr -dc 0-9)"
kill "$server"
unset TORVALE_ROOT
rm -rf "$root"

# The tests after this one find downloads allowed at every hour again.
psql -q -U admin -d download -c "UPDATE sysconf SET download_when = ''" \
  -c "TRUNCATE download_schedule, download_daemon_conf" >/dev/null
[ $fails -eq 0 ] && echo "CLI checks passed"
exit $fails
