-- The download database. Applying this file again changes nothing.
-- Times are seconds since the epoch in 32-bit integers; booleans read back as 't'/'f'.
-- No foreign keys: removing a feed leaves its items and filters alone.

CREATE TABLE IF NOT EXISTS download_queue (
    task_id           serial PRIMARY KEY,
    username          text,
    pid               integer,
    url               text,
    filename          text,
    created_time      integer,
    started_time      integer,
    status            integer,
    total_size        bigint,
    current_size      bigint,
    current_rate      integer,
    total_peers       integer,
    connected_peers   integer,
    total_pieces      integer,
    downloaded_pieces integer,
    available_pieces  integer,
    torrent           bytea,
    upload_rate       integer,
    total_upload      bigint,
    seeding_ratio     integer,
    seeding_interval  integer,
    seeding_elapsed   integer,
    seeders           integer NOT NULL DEFAULT 0,
    leechers          integer NOT NULL DEFAULT 0,
    task_flags        integer NOT NULL DEFAULT 0,
    destination       text,
    extra_info        text
);

-- Next-task selection: the waiting rows that no worker holds, oldest first.
CREATE INDEX IF NOT EXISTS download_queue_waiting_idx
    ON download_queue (task_id) WHERE status = 1 AND pid = -1;
-- The rotation among users: the first waiting row after (or before) a user, in the
-- order of lower(username) then task_id, is one index probe instead of a sort of every
-- waiting row.
CREATE INDEX IF NOT EXISTS download_queue_waiting_user_idx
    ON download_queue (lower(username), task_id) WHERE status = 1 AND pid = -1;
-- Per-user statements compare lower(username).
CREATE INDEX IF NOT EXISTS download_queue_user_idx ON download_queue (lower(username));
-- Counts and sweeps by status (downloading, seeding, paused, errors).
CREATE INDEX IF NOT EXISTS download_queue_status_idx ON download_queue (status);
-- Listings of the whole queue ordered by owner read a page from here instead of
-- sorting every task (ties by task id are sorted within each owner's group). The name
-- is never updated, so the daemon's frequent progress writes do not touch this index.
CREATE INDEX IF NOT EXISTS download_queue_username_idx ON download_queue (username);

CREATE TABLE IF NOT EXISTS user_setting (
    username            text NOT NULL,
    uid                 integer,
    share_folder        text NOT NULL DEFAULT '',
    user_disabled       boolean NOT NULL DEFAULT false,
    enable_watchffolder boolean NOT NULL DEFAULT false,
    delete_watchtorrent boolean NOT NULL DEFAULT false,
    watchfolder         text NOT NULL DEFAULT ''
);

-- One settings row per user, whatever the letter case of the name.
CREATE UNIQUE INDEX IF NOT EXISTS user_setting_user_idx ON user_setting (lower(username));

CREATE TABLE IF NOT EXISTS sysconf (
    download_enabled integer,
    download_when    text,
    download_order   integer,
    seeding_ratio    integer,
    seeding_interval integer
);

-- At most one configuration row: storing it is one INSERT ... ON CONFLICT against this
-- key, so two processes storing at once update one row instead of making two. A database
-- that two racing stores left with more rows keeps one (every store wrote all rows alike).
DELETE FROM sysconf a USING sysconf b WHERE a.ctid > b.ctid;
CREATE UNIQUE INDEX IF NOT EXISTS sysconf_one_row_idx ON sysconf ((true));

CREATE TABLE IF NOT EXISTS rss_feed (
    id          serial PRIMARY KEY,
    url         text,
    username    text,
    title       text NOT NULL DEFAULT '',
    last_update integer NOT NULL DEFAULT 0,
    is_updating boolean NOT NULL DEFAULT false
);

CREATE INDEX IF NOT EXISTS rss_feed_user_idx ON rss_feed (username);

CREATE TABLE IF NOT EXISTS rss_item (
    id      serial PRIMARY KEY,
    feed_id integer,
    title   text,
    url     text,
    link    text,
    date    integer,
    size    bigint,
    is_new  boolean NOT NULL DEFAULT true
);

CREATE INDEX IF NOT EXISTS rss_item_feed_url_idx ON rss_item (feed_id, url);
-- One stored item per feed and url, so that two updates of one feed (a lost session and
-- the updater that recovered its mark) store nothing twice: the merge inserts with ON
-- CONFLICT DO NOTHING. A database that stored an item twice keeps its oldest row.
-- Hashed, since a url may be longer than an index entry can be.
DO $$
BEGIN
    IF to_regclass('rss_item_feed_url_key') IS NULL THEN
        DELETE FROM rss_item a USING rss_item b
            WHERE a.feed_id = b.feed_id AND a.url = b.url AND a.id > b.id;
        CREATE UNIQUE INDEX rss_item_feed_url_key ON rss_item (feed_id, md5(url));
    END IF;
END $$;
CREATE INDEX IF NOT EXISTS rss_item_feed_date_idx ON rss_item (feed_id, date);
-- Items a feed's pruning removed, by the md5 of their url, so that a document longer
-- than the item cap does not bring them back as new on every update; the updater keeps
-- the most recent ones of each feed only.
CREATE TABLE IF NOT EXISTS rss_item_seen (
    feed_id integer NOT NULL,
    url_md5 text    NOT NULL,
    seen_at bigint  NOT NULL DEFAULT 0,
    PRIMARY KEY (feed_id, url_md5)
);

CREATE TABLE IF NOT EXISTS rss_filter (
    id          serial PRIMARY KEY,
    feed_id     integer,
    name        text,
    match       text,
    not_match   text,
    destination text,
    enable      boolean NOT NULL DEFAULT true
);

CREATE INDEX IF NOT EXISTS rss_filter_feed_idx ON rss_filter (feed_id);

-- One subscription per user and address, so that two subscribing at once make one row.
-- A database that such a race left with more keeps the oldest row of each, and the
-- filters and items of the others move to it (items it holds already are dropped).
-- Hashed, since an address may be longer than an index entry can be.
DO $$
BEGIN
    IF to_regclass('rss_feed_user_url_idx') IS NULL THEN
        CREATE TEMPORARY TABLE rss_feed_merge ON COMMIT DROP AS
            SELECT id, min(id) OVER (PARTITION BY username, url) AS keep FROM rss_feed
            WHERE username IS NOT NULL AND url IS NOT NULL;
        DELETE FROM rss_feed_merge WHERE id = keep;
        UPDATE rss_filter f SET feed_id = m.keep FROM rss_feed_merge m WHERE f.feed_id = m.id;
        -- Of the items with one url, the kept feed's own stays, else the oldest moves.
        UPDATE rss_item i SET feed_id = m.keep FROM rss_feed_merge m WHERE i.feed_id = m.id
            AND NOT EXISTS (SELECT 1 FROM rss_item k WHERE k.feed_id = m.keep AND k.url = i.url)
            AND i.id = (SELECT min(j.id) FROM rss_item j JOIN rss_feed_merge n ON j.feed_id = n.id
                        WHERE n.keep = m.keep AND j.url IS NOT DISTINCT FROM i.url);
        DELETE FROM rss_item i USING rss_feed_merge m WHERE i.feed_id = m.id;
        DELETE FROM rss_feed f USING rss_feed_merge m WHERE f.id = m.id;
        CREATE UNIQUE INDEX rss_feed_user_url_idx ON rss_feed (md5(username), md5(url));
    END IF;
END $$;

-- What the filters made of each item: its guid (the feed's own identity for it, kept
-- beside the link, which some feeds change on every fetch), the outcome of its
-- evaluation ('queued', 'duplicate', 'no-filter-matched', 'failed'), the reason a
-- person reads, its details as a JSON object, and how often a failed one was tried.
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS guid text NOT NULL DEFAULT '';
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS guid_permalink boolean NOT NULL DEFAULT false;
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS outcome text NOT NULL DEFAULT '';
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS reason text NOT NULL DEFAULT '';
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS detail text NOT NULL DEFAULT '';
ALTER TABLE rss_item ADD COLUMN IF NOT EXISTS tries integer NOT NULL DEFAULT 0;
-- The merge skips an item whose guid the feed has stored already: the same item offered
-- again under a new link.
CREATE INDEX IF NOT EXISTS rss_item_feed_guid_idx ON rss_item (feed_id, md5(guid)) WHERE guid <> '';

-- What each user's filters queued, by every key that names the download: "btih:" and
-- the info-hash of a magnet, "url:" and the normalised address, "guid:" and the item's
-- guid. A guid that is no permalink names an item within its feed only: its `scope` is
-- the feed's address ('' for the others). Rows outlive tasks and feeds; they go after
-- the retention, or when a person forgets them.
CREATE TABLE IF NOT EXISTS rss_history (
    username     text NOT NULL,
    key          text NOT NULL,
    scope        text NOT NULL DEFAULT '',
    first_queued integer NOT NULL,
    task_id      integer,
    feed_id      integer,
    title        text NOT NULL DEFAULT ''
);
-- Hashed, since a key may be longer than an index entry can be.
CREATE UNIQUE INDEX IF NOT EXISTS rss_history_key_idx
    ON rss_history (lower(username), md5(key), md5(scope));
-- How each feed's last update went ('ok', 'not fetched', 'not parsed', 'failed'), the
-- first error line of a failed one, how many updates in a row failed, and the time
-- before which the updater leaves the feed alone: a site that is down or refuses is not
-- asked again at full rate.
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS last_outcome text NOT NULL DEFAULT '';
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS last_error text NOT NULL DEFAULT '';
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS failures integer NOT NULL DEFAULT 0;
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS next_try integer NOT NULL DEFAULT 0;
-- The validators of the feed's last full answer, sent back in conditional requests.
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS etag text NOT NULL DEFAULT '';
ALTER TABLE rss_feed ADD COLUMN IF NOT EXISTS last_modified text NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS rss_history_time_idx ON rss_history (first_queued);

-- The host a task's link reaches, as the per-host limit counts it: lower case, without
-- account, port or a trailing dot, the brackets of an IPv6 literal kept; NULL for
-- magnets and links of other schemes or without a host. The account part ends at the
-- last '@' before the path, as clients read it ("http://a@b@host/" reaches host).
CREATE OR REPLACE FUNCTION download_url_host(url text) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT nullif(rtrim(substring(lower(url) FROM
        '^(?:https?|ftps?|sftp)://(?:[^/?#]*@)?(\[[^]/?#]*\]|[^/?#:]*)'), '.'), '') $$;
-- Kept by the server on every insert and every change of url, filled for existing rows
-- when the column is added.
ALTER TABLE download_queue ADD COLUMN IF NOT EXISTS host text
    GENERATED ALWAYS AS (download_url_host(url)) STORED;
-- The running tasks (downloading, or the helper of one) by host: the per-host counts.
CREATE INDEX IF NOT EXISTS download_queue_running_idx
    ON download_queue (host) WHERE status IN (2, 6);

-- The rules of next-task selection, one row; no row, or 0 in a field, is the rule off:
-- running tasks per user, running tasks per host, and the percentage of a volume (and
-- of a quota, for downloads of unknown size) that must stay free.
CREATE TABLE IF NOT EXISTS download_rules (
    max_per_user      integer NOT NULL DEFAULT 0,
    max_per_host      integer NOT NULL DEFAULT 0,
    free_space_margin integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS download_rules_one_row_idx ON download_rules ((true));
-- A user's share of the running slots (weight), and when the user was last given one:
-- among users with equal shares the one served longest ago goes first.
ALTER TABLE user_setting ADD COLUMN IF NOT EXISTS weight integer NOT NULL DEFAULT 1;
ALTER TABLE user_setting ADD COLUMN IF NOT EXISTS last_turn bigint NOT NULL DEFAULT 0;
CREATE SEQUENCE IF NOT EXISTS download_turn_seq;
-- The users without a running task, in the order of their turns: the fair share reads
-- them from here, as many as it needs.
CREATE INDEX IF NOT EXISTS user_setting_turn_idx ON user_setting (last_turn, lower(username))
    WHERE user_disabled != 't';

-- The candidates of the fair share: the first waiting task of each user that may have
-- one more, users in the order of their running tasks for their weight, then the one
-- served longest ago, then the name; the links of busy hosts and the tasks in `passed`
-- left out. Users without a running task come first, read from user_setting_turn_idx as
-- far as needed; the few users with running tasks are sorted after them. A function
-- rather than a statement, so that its plans are made once per session, and made with
-- the index instead of a sort of every user (with sorts priced out, plans cost enough to
-- be compiled: that would take a quarter of a second, hence no JIT).
CREATE OR REPLACE FUNCTION download_fair_candidates(max_per_user integer,
        max_per_host integer, ftp_limit integer, passed integer[], wanted integer)
    RETURNS TABLE (task_id integer, username text, host text, ftp boolean,
                   total_size bigint, current_size bigint, destination text,
                   share_folder text)
    LANGUAGE plpgsql STABLE SET enable_sort = off SET jit = off AS $$
#variable_conflict use_column
DECLARE
    busy text[] := '{}';
    busy_ftp text[] := '{}';
    taken integer;
BEGIN
    IF max_per_host > 0 THEN
        busy := ARRAY(SELECT q.host FROM download_queue q WHERE q.status IN (2, 6)
                      AND q.host IS NOT NULL GROUP BY q.host HAVING count(*) >= max_per_host);
    END IF;
    IF ftp_limit > 0 THEN
        busy_ftp := ARRAY(SELECT q.host FROM download_queue q WHERE q.status IN (2, 6)
                          AND q.url ILIKE 'ftp://%' AND q.host IS NOT NULL
                          GROUP BY q.host HAVING count(*) >= ftp_limit);
    END IF;
    RETURN QUERY
        SELECT t.task_id, t.username, t.host, t.ftp, t.total_size, t.current_size,
               t.destination, u.share_folder
        FROM (SELECT s.share_folder, s.last_turn, lower(s.username) AS lu
              FROM user_setting s
              WHERE s.user_disabled != 't' AND lower(s.username) NOT IN (
                  SELECT lower(r.username) FROM download_queue r
                  WHERE r.status IN (2, 6) AND r.username IS NOT NULL)
              ORDER BY s.last_turn, lower(s.username)) u
        CROSS JOIN LATERAL (
            SELECT q.task_id, q.username, q.host, q.url ILIKE 'ftp://%' AS ftp,
                   q.total_size, q.current_size, q.destination
            FROM download_queue q
            WHERE lower(q.username) = u.lu AND q.status = 1 AND q.pid = -1
              AND (q.host IS NULL OR q.host <> ALL (busy))
              AND NOT coalesce(q.url ILIKE 'ftp://%' AND q.host = ANY (busy_ftp), false)
              AND q.task_id <> ALL (passed)
            ORDER BY q.task_id LIMIT 1) t
        ORDER BY u.last_turn, u.lu LIMIT wanted;
    GET DIAGNOSTICS taken = ROW_COUNT;
    IF taken >= wanted OR max_per_user <= 0 THEN
        RETURN;
    END IF;
    RETURN QUERY
        WITH running AS (SELECT lower(r.username) AS ru, count(*) AS n FROM download_queue r
                         WHERE r.status IN (2, 6) GROUP BY 1)
        SELECT t.task_id, t.username, t.host, t.ftp, t.total_size, t.current_size,
               t.destination, u.share_folder
        FROM (SELECT s.share_folder, running.n::float8 / greatest(1, least(s.weight, 1000))
                         AS share, s.last_turn, lower(s.username) AS lu
              FROM running JOIN user_setting s ON lower(s.username) = running.ru
              WHERE s.user_disabled != 't' AND running.n < max_per_user) u
        CROSS JOIN LATERAL (
            SELECT q.task_id, q.username, q.host, q.url ILIKE 'ftp://%' AS ftp,
                   q.total_size, q.current_size, q.destination
            FROM download_queue q
            WHERE lower(q.username) = u.lu AND q.status = 1 AND q.pid = -1
              AND (q.host IS NULL OR q.host <> ALL (busy))
              AND NOT coalesce(q.url ILIKE 'ftp://%' AND q.host = ANY (busy_ftp), false)
              AND q.task_id <> ALL (passed)
            ORDER BY q.task_id LIMIT 1) t
        ORDER BY u.share, u.last_turn, u.lu LIMIT wanted - taken;
END $$;

CREATE INDEX IF NOT EXISTS download_rules_ready_idx ON download_rules (max_per_user);

-- The event journal: what happened to each user's downloads, kept after the task rows
-- are gone (pruned by age). The server writes it from triggers, so every caller's
-- change is recorded in the statement that made it, with no round trip of its own.
CREATE TABLE IF NOT EXISTS download_event (
    id       bigserial PRIMARY KEY,
    at       bigint NOT NULL DEFAULT extract(epoch FROM now())::bigint,
    username text NOT NULL,
    kind     text NOT NULL,
    task_id  integer,
    title    text NOT NULL DEFAULT '',
    detail   text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS download_event_user_idx ON download_event (md5(lower(username)), id);
-- Only the waiting events are looked up by task (to write each reason once); the prune
-- walks the oldest ids, which are the oldest events. Every other index would cost each
-- status write.
CREATE INDEX IF NOT EXISTS download_event_waiting_idx ON download_event (task_id, id)
    WHERE kind = 'waiting';

-- Writes one event and wakes the listeners (one empty notification per transaction: a
-- listener reads what is new itself). A failing write never fails the change that
-- caused it: the warning reaches the library's log.
CREATE OR REPLACE FUNCTION download_event_add(who text, what text, task integer,
        name text, about text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO download_event (username, kind, task_id, title, detail)
        VALUES (coalesce(who, ''), what, task, coalesce(left(name, 1024), ''),
                coalesce(left(about, 4096), ''));
    PERFORM pg_notify('torvale_events', '');
EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'torvale event % of task %: %', what, task, SQLERRM;
END $$;

-- Added, deleted, and the status changes a user cares about. How a task was added is
-- the session's torvale.origin when the caller set it ("rss", "watch"), else what the
-- row says: a file or a link. The daemon writes statuses all day, so this function
-- writes its event itself, as download_event_add does: calling it would cost each
-- status write a second statement in the server.
CREATE OR REPLACE FUNCTION download_queue_event() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    -- The row's fields one by one: a copy of the whole row would read its file's bytes.
    who text;
    task integer;
    name text;
    what text;
    about text := '';
BEGIN
    IF TG_OP = 'DELETE' THEN
        who := OLD.username;
        task := OLD.task_id;
        name := OLD.filename;
        what := 'deleted';
    ELSE
        who := NEW.username;
        task := NEW.task_id;
        name := NEW.filename;
    END IF;
    IF TG_OP = 'INSERT' THEN
        what := 'added';
        about := coalesce(nullif(current_setting('torvale.origin', true), ''),
                          CASE WHEN NEW.torrent IS NOT NULL THEN 'file' ELSE 'link' END);
    ELSIF TG_OP = 'UPDATE' THEN
        what := CASE
            WHEN NEW.status >= 101 THEN 'failed'
            WHEN NEW.status IN (2, 6) AND OLD.status NOT IN (2, 6) THEN 'downloading'
            WHEN NEW.status = 3 THEN 'paused'
            WHEN NEW.status = 1 AND OLD.status = 3 THEN 'resumed'
            WHEN NEW.status IN (5, 7, 8) AND OLD.status NOT IN (5, 7, 8) THEN 'finished'
        END;
        IF what IS NULL THEN
            RETURN NULL;
        END IF;
        IF what = 'failed' THEN
            about := 'error ' || NEW.status;
        END IF;
    END IF;
    INSERT INTO download_event (username, kind, task_id, title, detail)
        VALUES (coalesce(who, ''), what, task, coalesce(left(name, 1024), ''), about);
    PERFORM pg_notify('torvale_events', '');
    RETURN NULL;
EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'torvale event % of task %: %', what, task, SQLERRM;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER download_queue_event_row AFTER INSERT OR DELETE ON download_queue
    FOR EACH ROW EXECUTE FUNCTION download_queue_event();
CREATE OR REPLACE TRIGGER download_queue_status_event AFTER UPDATE OF status ON download_queue
    FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status)
    EXECUTE FUNCTION download_queue_event();

-- Progress is no event, but a console shows it live: the task's id on a channel of its
-- own, collapsed by the server within a transaction.
CREATE OR REPLACE FUNCTION download_progress_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('torvale_progress', NEW.task_id::text);
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER download_queue_progress AFTER UPDATE OF current_size ON download_queue
    FOR EACH ROW WHEN (OLD.current_size IS DISTINCT FROM NEW.current_size)
    EXECUTE FUNCTION download_progress_notify();

-- The RSS decisions, once each: an item's outcome is written when it is decided.
CREATE OR REPLACE FUNCTION rss_item_event() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM download_event_add(f.username, CASE NEW.outcome
            WHEN 'queued' THEN 'rss-matched' WHEN 'duplicate' THEN 'rss-duplicate'
            WHEN 'no-filter-matched' THEN 'rss-unmatched' ELSE 'rss-' || NEW.outcome END,
        NULL, NEW.title, CASE WHEN NEW.reason LIKE 'episode: %' THEN substr(NEW.reason, 10)
            ELSE NEW.reason END)
    FROM rss_feed f WHERE f.id = NEW.feed_id;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER rss_item_outcome_event AFTER UPDATE OF outcome ON rss_item
    FOR EACH ROW WHEN (OLD.outcome IS DISTINCT FROM NEW.outcome AND NEW.outcome <> '')
    EXECUTE FUNCTION rss_item_event();

-- A task held back for space or quota: one event when it starts waiting for a reason,
-- none while it keeps waiting for the same one.
CREATE OR REPLACE FUNCTION download_event_waiting(task integer, why text)
    RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    last download_event;
BEGIN
    SELECT * INTO last FROM download_event e WHERE e.task_id = task AND e.kind = 'waiting'
        ORDER BY e.id DESC LIMIT 1;
    -- Still waiting for the same reason: nothing about the task was written since.
    IF last.detail = why AND NOT EXISTS (
            SELECT 1 FROM download_event e
            WHERE md5(lower(e.username)) = md5(lower(last.username)) AND e.id > last.id
              AND e.task_id = task) THEN
        RETURN;
    END IF;
    PERFORM download_event_add(q.username, 'waiting', q.task_id, q.filename, why)
    FROM download_queue q WHERE q.task_id = task;
END $$;

-- The download daemon's settings, one row; no row reads as the defaults: at most 3
-- transfers at once (0: no limit), no rate limit, no alternative limit (KiB/s, 0: none).
CREATE TABLE IF NOT EXISTS download_daemon_conf (
    max_active         integer NOT NULL DEFAULT 3,
    rate_limit_kib     integer NOT NULL DEFAULT 0,
    alt_rate_limit_kib integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS download_daemon_conf_one_row_idx
    ON download_daemon_conf ((true));
-- What the daemon knows of a task beyond its row: its state in the daemon ("transfer"
-- while a worker of the daemon holds it, "failed", "no engine", ...), why it waits, and
-- the readable failure. Removed with the task.
-- The BitTorrent engine's settings, one row; no row reads as the defaults: listening on
-- port 6881, DHT, local discovery, UPnP, NAT-PMP and uTP on.
CREATE TABLE IF NOT EXISTS download_bt_conf (
    port   integer NOT NULL DEFAULT 6881,
    dht    boolean NOT NULL DEFAULT true,
    lsd    boolean NOT NULL DEFAULT true,
    upnp   boolean NOT NULL DEFAULT true,
    natpmp boolean NOT NULL DEFAULT true,
    utp    boolean NOT NULL DEFAULT true
);
CREATE UNIQUE INDEX IF NOT EXISTS download_bt_conf_one_row_idx ON download_bt_conf ((true));
CREATE TABLE IF NOT EXISTS download_task_note (
    task_id integer PRIMARY KEY,
    state   text NOT NULL DEFAULT '',
    reason  text NOT NULL DEFAULT '',
    error   text NOT NULL DEFAULT ''
);
CREATE OR REPLACE FUNCTION download_task_note_forget() RETURNS trigger
    LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM download_task_note WHERE task_id = OLD.task_id;
    RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS download_task_note_forget_trg ON download_queue;
CREATE TRIGGER download_task_note_forget_trg AFTER DELETE ON download_queue
    FOR EACH ROW EXECUTE FUNCTION download_task_note_forget();

-- The daemon's weekly grid of hour slots: day 0 is Monday, hour 0 the hour from
-- midnight, local time. Only slots other than "full" have a row; no row reads as "full".
CREATE TABLE IF NOT EXISTS download_schedule (
    day  smallint NOT NULL CHECK (day BETWEEN 0 AND 6),
    hour smallint NOT NULL CHECK (hour BETWEEN 0 AND 23),
    slot text     NOT NULL CHECK (slot IN ('limited', 'off')),
    PRIMARY KEY (day, hour)
);
-- A download rate limit a user set on one task, KiB/s (0: none beyond the global one).
ALTER TABLE download_queue ADD COLUMN IF NOT EXISTS rate_limit_kib integer NOT NULL DEFAULT 0;
-- Series filters: a show a user follows, in the qualities wanted (a list of "720p",
-- "1080p WEB-DL", "HDTV"; empty: any), upgraded until `cutoff` ('': never), waiting
-- `wait_minutes` after an episode's first release for the best one, with or without
-- season packs, from an episode on. One per show and user; `feed_id` NULL: all the
-- user's feeds.
CREATE TABLE IF NOT EXISTS rss_series (
    id           serial PRIMARY KEY,
    username     text NOT NULL,
    name         text NOT NULL,
    show         text NOT NULL,
    year         text NOT NULL DEFAULT '',
    country      text NOT NULL DEFAULT '',
    feed_id      integer,
    qualities    text NOT NULL DEFAULT '',
    cutoff       text NOT NULL DEFAULT '',
    wait_minutes integer NOT NULL DEFAULT 0,
    packs        boolean NOT NULL DEFAULT false,
    from_season  integer NOT NULL DEFAULT 0,
    from_episode integer NOT NULL DEFAULT 0,
    destination  text NOT NULL DEFAULT '',
    created      integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS rss_series_show_idx
    ON rss_series (md5(username), md5(show), year, country);
-- What each series has, by episode ("S01E02", "S01" for a pack, "2026-12-08", "#123"):
-- the quality and revision of the best release queued, how many upgrades and revisions
-- were taken, and the task. A row in state 'waiting' holds the best release seen in the
-- wait window (`candidate`, a JSON object) until `wait_until`.
CREATE TABLE IF NOT EXISTS rss_series_episode (
    series_id  integer NOT NULL,
    episode    text NOT NULL,
    season     integer NOT NULL DEFAULT -1,
    number     integer NOT NULL DEFAULT -1,
    state      text NOT NULL DEFAULT 'have',
    resolution text NOT NULL DEFAULT '',
    source     text NOT NULL DEFAULT '',
    revision   integer NOT NULL DEFAULT 0,
    upgrades   integer NOT NULL DEFAULT 0,
    revisions  integer NOT NULL DEFAULT 0,
    pack       text NOT NULL DEFAULT '',
    task_id    integer,
    title      text NOT NULL DEFAULT '',
    decided    integer NOT NULL DEFAULT 0,
    wait_until integer NOT NULL DEFAULT 0,
    candidate  text NOT NULL DEFAULT '',
    PRIMARY KEY (series_id, episode)
);

CREATE INDEX IF NOT EXISTS download_event_ready_idx ON download_event (id) WHERE false;
CREATE INDEX IF NOT EXISTS download_daemon_ready_idx ON download_task_note (task_id) WHERE false;
-- Made last: the library takes a database without it for one of an older release.
CREATE INDEX IF NOT EXISTS download_schedule_ready_idx ON download_schedule (day) WHERE false;
