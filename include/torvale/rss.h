/*
 * Torvale: the DownloadRss family: RSS feeds, items and filters. C++ only: it works with
 * std::string and jsoncpp's Json::Value, and its functions have C++ linkage.
 *
 * Texts are NUL-terminated UTF-8; buffers that a function hands out are released with
 * free(). Messages go to syslog as for the other families. Times are seconds since the
 * epoch.
 */
#ifndef TORVALE_RSS_H
#define TORVALE_RSS_H

#include <json/value.h>
#include <string>

#include "torvale/types.h"

/* ---- The store: helpers ------------------------------------------------------------- */

/* Allocates `size` bytes into *buf (released with free). Returns size, or -1 for a size
 * below 1 (silently) or no memory. */
TORVALE_API int AllocBuffer(char **buf, int size) noexcept;

/* A new copy of `text` made safe between single quotes, in *out (released with free).
 * Returns 0, or -1 (a null pointer, no memory). */
TORVALE_API int EscapeString(const char *text, char **out) noexcept;

/* 1 when a boolean column's text is exactly "t", else 0 (also for null). */
TORVALE_API int ConvertPGBoolToInt(const char *text) noexcept;

/* An RFC 822 date ("Sat, 07 Sep 2002 09:42:31 GMT") or an ISO 8601 one
 * ("2002-09-07T09:42:31+02:00") as the instant it names, its zone applied (a date without
 * a zone is UTC); 0 when the text does not match. */
TORVALE_API long ConvertPubDateToTime(const char *text) noexcept;
TORVALE_API long ConvertDcDateToTime(const char *text) noexcept;

/* ---- The store: queries ------------------------------------------------------------- */

/* The number of rows that the statement `sql` returns, or -1. */
TORVALE_API int RssGetRowCount(const char *sql) noexcept;

/* The newest item date of the feed, 0 when it has no items, -1 on failure. */
TORVALE_API long RssGetLatestItemDate(int feed_id) noexcept;

/* Above 0 when the feed holds an item with this url, 0 when not, -1 on failure. */
TORVALE_API int RssIsItemExists(int feed_id, const char *url) noexcept;

/* Fills a JSON value from the current row of a result (see DownloadRssFeedGet and
 * DownloadRssFilterGet for the shapes). */
typedef void (*RssRowFill)(DBResult_tag *result, unsigned int row, Json::Value &value);

/*
 * Reads the row `id` of the RSS table `table` ("rss_feed", "rss_item" or "rss_filter";
 * any other name is refused) and hands it to `fill`. Returns 0, or -1 with `value`
 * untouched (bad table, no such row, no connection, failing statement).
 */
TORVALE_API int RssDBRowGet(const char *table, int id, Json::Value &value,
                            RssRowFill fill) noexcept;

/* ---- The store: writers ------------------------------------------------------------- */

/* Adds a feed row for `user` with an empty title, updated now. Returns 0, or -1. */
TORVALE_API int RssFeedAdd(const char *url, const char *user) noexcept;

/* Sets (flag non-zero) or clears the feed's is_updating flag. Returns the rows changed,
 * or -1. */
TORVALE_API int RssFeedUpdatingSet(int feed_id, int flag) noexcept;

/* Sets the feed's last update time. Returns 0, or -1. */
TORVALE_API int RssFeedLastUpdateSet(int feed_id, long time) noexcept;

/* Marks every item of the feed as seen by the filters. Returns 0, or -1. */
TORVALE_API int RssItemSetAllOld(int feed_id) noexcept;

/* Stores one item object of a parsed feed (new, so the filters will see it). Its date is
 * that of "pubDate", else of "dcDate", else 0; its size the leading decimal number of
 * "size" (0 for none, a negative one or one past 64 bits). Returns 0, or -1. */
TORVALE_API int RssItemAdd(int feed_id, const Json::Value &item) noexcept;

/* Removes the feed's oldest items (by date, then id) beyond `cap`. Failures are logged. */
TORVALE_API void RssItemRemoveOld(int feed_id, unsigned int cap) noexcept;

/*
 * Merges a parsed feed document (RssFeedParse) into the store: sets the feed's last
 * update time and, while the feed has none, its title; stores each item that is newer
 * than the newest stored one (or undated), has a url and a name, and is not stored yet;
 * then trims the feed to the item cap of the package settings file
 * (download_rss_item_max, written as 1500 when absent; 0 keeps everything). Returns 0
 * (an item that cannot be stored costs only that item), or -1 when the time or title
 * cannot be set.
 */
TORVALE_API int RssItemMultipleAdd(int feed_id, const Json::Value &doc) noexcept;

/* Deletes the row `id` of the RSS table `table` (as for RssDBRowGet). Returns the rows
 * deleted, or -1. */
TORVALE_API int RssDBRemove(const char *table, int id) noexcept;

/* Gives the feed `title` while it has no title yet. Returns 0 (also for an empty title,
 * which changes nothing), or -1 (null title, failing statement). */
TORVALE_API int DownloadRssFeedTitleUpdate(int feed_id, const char *title) noexcept;

/* ---- Fetch and parse ------------------------------------------------------------------ */

/*
 * Fetches `url` (http or https only, on every redirect, at most 5 of them; TLS verified;
 * 5 s to connect and 5 s without a byte at the most; each address checked against
 * download_fetch_allow_hosts and download_fetch_block_private as it is connected to)
 * into a new file of this process under /tmp/dl_rss (made with mode 01777 when missing;
 * when another user holds that name, in a directory of this process's own beside it),
 * and puts the file's path in `path`. Returns 0, or -1 (the file is then removed).
 */
TORVALE_API int RssFeedDownloadToTemp(const char *url, std::string &path) noexcept;

/*
 * Parses the RSS 2.0 file at `path` into `doc`: {"title": the channel title, "items":
 * [{"name", "url", "link", "size", "pubDate", "dcDate"}, ...], "total": the item count},
 * every item member a string. An item with a <guid> also has "guid" (its text) and
 * "guidIsPermaLink" (a boolean: false only for isPermaLink="false"); one without a link
 * whose guid is a permalink takes the guid as "link" (and as "url" without enclosure). An encoding
 * declaration that the parser does not support is rewritten to UTF-8 once. Nothing beyond the file
 * is read: no DTD, no external entity, no XInclude. Returns 1 when at least one item was found,
 * else -1 (no RSS document, unparsable, no items). The file is removed in every case.
 */
TORVALE_API int RssFeedParse(const std::string &path, Json::Value &doc) noexcept;

/* The number times the unit ("B", "KB", "MB", "GB", upper or lower case; any other
 * counts 0) formatted "%f"; "" when either is empty. */
TORVALE_API std::string StringUnitToRealSize(std::string number, std::string unit) noexcept;

/* The download url of a torrent index site's details page (four sites are known); any
 * other link unchanged. */
TORVALE_API std::string ConvertTorrentLink(const std::string &link) noexcept;

/* ---- Filters ------------------------------------------------------------------------ */

/*
 * A filter of a feed: new items whose title contains `match` (letter case ignored; empty:
 * any) and does not contain `not_match` (empty: no condition) become download tasks of
 * the feed's owner, saved in `destination`. Clear the record with zeros before filling
 * it; texts are read up to their terminator or the end of their field.
 */
typedef struct DownloadRssFilterInfo {
    int id;      /* not read: DownloadRssFilterSet takes the id as an argument */
    int feed_id; /* read by DownloadRssFilterAdd only */
    char name[256];
    char match[256];
    char not_match[256];
    char destination[4096];
    int reserved;
} DownloadRssFilterInfo;

/* Adds a filter (enabled) to the record's feed. Returns 0, or -1. */
TORVALE_API int DownloadRssFilterAdd(const DownloadRssFilterInfo *info) noexcept;

/* Replaces name, match, not_match and destination of filter `id`. Returns 0 (also when
 * there is no such filter), or -1. */
TORVALE_API int DownloadRssFilterSet(int id, const DownloadRssFilterInfo *info) noexcept;

/* Switches filter `id` on (enable non-zero) or off: a filter switched off takes nothing.
 * Returns the rows changed (0 for no such filter), or -1. */
TORVALE_API int DownloadRssFilterEnableSet(int id, int enable) noexcept;

/* Removes filter `id`. Returns the rows deleted (0 for none), or -1. */
TORVALE_API int DownloadRssFilterRemove(int id) noexcept;

/* Fills `value` with filter `id`: {"id", "feed_id", "name", "match", "not_match",
 * "destination", "enable" (0/1)}. Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssFilterGet(int id, Json::Value &value) noexcept;

/* Fills `value` with {"total": all filters of the feed, "items": [filter records with
 * "username", the feed's owner, ...]} sorted by name; `offset` and `limit` page when
 * above 0. Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssFilterList(Json::Value &value, int feed_id, int offset,
                                      int limit) noexcept;

/* The filter converter of RssDBRowGet. */
TORVALE_API void RssFilterRowToJson(DBResult_tag *result, unsigned int row,
                                    Json::Value &value) noexcept;

/*
 * Runs the feed's enabled filters over its new items: each chosen item (the first filter
 * by name that selects it gives the destination) becomes a download task of the feed's
 * owner, in byte order of the urls, unless that user has a task with that url already
 * or their download history knows one of its keys (see DownloadRssHistoryList). Every
 * new item gets its decision ("queued", "duplicate", "no-filter-matched", "failed"; see
 * DownloadRssItemDecisionList) and turns old, except one whose task could not be added:
 * it stays new for the next evaluation, up to 5 tries. One failed item does not stop
 * the others. Returns 0, or -1 when an item failed or nothing could be decided.
 */
TORVALE_API int RssFilterCheck(int feed_id) noexcept;

/* ---- Feeds ---------------------------------------------------------------------------- */

/*
 * Subscribes `user` to the feed at `url` and updates it once. A new feed gets, with
 * `download_all` non-zero, a filter "all" that takes every item to `destination` (null:
 * the user's default share). When the update fails, a feed row made by this call is
 * removed again (one that existed is kept) and -1 returned; NLIBCErrGet then tells
 * 0x0B00 (not fetched) from 0x4000 (not parsed). Returns 0, or -1.
 */
TORVALE_API int DownloadRssFeedAdd(const char *url, const char *user, int download_all,
                                   const char *destination) noexcept;

/* Fetches, parses, merges and filters feed `id`, unless an update of it is running
 * (then 0 at once). Returns 0, or -1 (NLIBCErrGet: 0x0B00, 0x4000 as above). */
TORVALE_API int DownloadRssFeedUpdate(int id) noexcept;

/* As DownloadRssFeedUpdate for a feed the caller has marked: no test of the mark, which
 * is cleared at the end on every path. */
TORVALE_API int DownloadRssFeedUpdateNoFlagCheck(int id) noexcept;

/* Updates every feed that no update is running for: all are marked first, then updated
 * in turn. A feed whose last update failed waits: it is left out until its next try (15
 * minutes after the first failure, doubling with each further one, at most a day; see
 * DownloadRssFeedOutcomeList). Returns 0 (also when some failed), or -1 when they cannot
 * be listed or marked. */
TORVALE_API int DownloadRssFeedUpdateAll(void) noexcept;

/* What DownloadRssFeedUpdateAllReport tells about each feed once its update ended:
 * {"id", "url", "title", "result" (0/-1), "error" (0, 0x0B00, 0x4000), "new_items",
 * "new_tasks", "fetch_ms", "parse_ms", "merge_ms", "filter_ms", and the evaluation's
 * decisions "queued", "duplicates", "unmatched", "failed_items"}. Called also with
 * {"id", "url", "index", "count"} as each update starts. */
typedef void (*DownloadRssFeedObserver)(const Json::Value &entry, void *context);

/* DownloadRssFeedUpdateAll telling `observer` (may be null) how each feed went. */
TORVALE_API int DownloadRssFeedUpdateAllReport(DownloadRssFeedObserver observer,
                                               void *context) noexcept;

/*
 * DownloadRssFeedUpdateAllReport with the feeds fetched side by side in this process:
 * up to `jobs` transfers at once (at least 1), at most 2 to one host, each feed locked
 * and marked while it is fetched and merged, and merged as soon as its answer is in.
 * Fetches go over HTTP(S) only (also after a redirect, at most 5), within
 * download_rss_fetch_seconds and download_rss_fetch_max_bytes (of the decoded body: a
 * compressed answer is welcome). The ETag and Last-Modified of a feed's last full answer
 * are sent back; a 304 parses and merges nothing, sets the feed's update time and is
 * reported with "not_modified" true. A 429 or 503 with Retry-After puts the next try off
 * by as long as it asks (at most a day) when that is longer than the usual wait.
 * `observer` hears the entries of DownloadRssFeedUpdateAllReport, and {"progress": true,
 * "done", "running", "waiting"} whenever those counts change. Returns 0, or -1 when the
 * feeds cannot be listed.
 */
TORVALE_API int DownloadRssFeedUpdateAllParallel(int jobs, DownloadRssFeedObserver observer,
                                                 void *context) noexcept;

/* Clears the update marks that no running update holds (left by an updater that died).
 * Returns how many were cleared, or -1. */
TORVALE_API int DownloadRssFeedRecover(void) noexcept;

/* The id of the feed of `url` for `user` (exact bytes), or of any user; 0 for none; -1. */
TORVALE_API int DownloadRssFeedGetIdByURLAndUser(const char *url, const char *user) noexcept;
TORVALE_API int DownloadRssFeedGetIdByURL(const char *url) noexcept;

/* Fills `value` with feed `id`: {"id", "title", "url", "last_update", "is_updating"}.
 * Returns 0, or -1 (no such feed). */
TORVALE_API int DownloadRssFeedGet(int id, Json::Value &value) noexcept;

/* Fills `value` with {"total", "items": [{"id", "title", "url", "last_update",
 * "username", "is_updating"}], "is_updating": any listed feed updating}, in title order,
 * of `user`'s feeds (null: everybody's); `offset` and `limit` page when above 0.
 * Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssFeedList(Json::Value &value, int offset, int limit,
                                    const char *user) noexcept;

/* Fills `value` with {"items": [{"id", "last_outcome" ("ok", "not fetched", "not parsed",
 * "failed"; "" before any update), "last_error" (the first line a failed update logged),
 * "failures" (in a row), "next_try" (the time before which DownloadRssFeedUpdateAll
 * leaves the feed alone; 0: none)}]}, by id, of `user`'s feeds (null: everybody's).
 * Every update records these; DownloadRssFeedUpdate itself does not wait. Returns 0, or
 * -1 with `value` untouched. */
TORVALE_API int DownloadRssFeedOutcomeList(Json::Value &value, const char *user) noexcept;

/* Fills `ids` with an array of the ids of the feeds not being updated, among `id_list`
 * (decimal ids separated by commas; null: all feeds). Returns 0, or -1 (a malformed
 * list is refused). */
TORVALE_API int DownloadRssFeedListNotUpdating(Json::Value &ids, const char *id_list) noexcept;

/* Marks the feeds of `id_list` (decimal ids separated by commas) as being updated.
 * Returns 0, or -1. */
TORVALE_API int DownloadRssFeedSetUpdating(const char *id_list) noexcept;

/* Sets the feed's title. Returns 0, or -1. */
TORVALE_API int DownloadRssFeedTitleSet(int id, const char *title) noexcept;

/* Deletes the feed row (its items and filters stay). Returns the rows deleted, or -1. */
TORVALE_API int DownloadRssFeedRemove(int id) noexcept;

/* Deletes the feed's items. Returns 0, or -1. */
TORVALE_API int DownloadRssFeedClear(int id) noexcept;

/* Fills `value` with {"total", "items": [{"id", "feed_id", "title", "url", "link",
 * "date", "size" (a real number), "is_new" (0/1)}]}, newest first, of the feed's items
 * whose title contains `keyword` (letter case ignored; null: all); `offset` and `limit`
 * page when above 0. Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssItemList(int feed_id, int offset, int limit, const char *keyword,
                                    Json::Value &value) noexcept;

/* As DownloadRssItemList, each item also with "guid", "guid_permalink" (0/1), and the
 * decision of its evaluation: "outcome" ("queued", "duplicate", "no-filter-matched",
 * "failed"; "" before any), "reason" (a sentence for people), "tries" (of a failed
 * one), and "decision" (an object: "task_id", "filter_id", "filter" for queued; "key",
 * "first_queued", "task_id" for duplicate; "error" for failed). */
TORVALE_API int DownloadRssItemDecisionList(int feed_id, int offset, int limit, const char *keyword,
                                            Json::Value &value) noexcept;

/* ---- Download history ------------------------------------------------------------------ */

/*
 * What the filters queued for each user, kept after the tasks are gone, by key: "btih:"
 * and the info-hash of a magnet (lower-case hex), "guid:" and the item's guid (a guid
 * that is no permalink counts within its feed only: "scope" is then the feed's address),
 * "url:" and the address with scheme and host in lower case, the default port and the
 * fragment dropped. Rows older than download_rss_history_days of the package settings
 * (default 365) are removed by DownloadRssFeedUpdateAll.
 *
 * Fills `value` with {"total", "items": [{"username", "key", "scope", "first_queued",
 * "task_id", "feed_id", "title"}]}, newest first, of `user` (letter case ignored; null:
 * everybody); `offset` and `limit` page when above 0. Returns 0, or -1 with `value`
 * untouched.
 */
TORVALE_API int DownloadRssHistoryList(Json::Value &value, const char *user, int offset,
                                       int limit) noexcept;

/* Forgets the key `key` (in every scope), or all keys when it is null, of `user`, so
 * that the filters may queue that download again. Returns the rows removed, or -1. */
TORVALE_API int DownloadRssHistoryForget(const char *user, const char *key) noexcept;

/* What `filter` (its match, not_match) would do with each stored item of the feed,
 * deciding nothing and changing nothing: {"feed_id", "total", "take": the items it would
 * queue, "items": [{"id", "title", "url", "is_new", "take", "outcome", "reason"}]},
 * newest first, outcome as in DownloadRssItemDecisionList. Returns 0, or -1 with
 * `value` untouched. */
TORVALE_API int DownloadRssFilterTest(int feed_id, const DownloadRssFilterInfo *filter,
                                      Json::Value &value) noexcept;

/* One page of the same, for a feed of any size: the items `offset` to `offset`+`limit`
 * (newest first) decided, with the whole feed's counts: {"feed_id", "total": the feed's
 * items, "matched": those whose title the filter takes, "offset", "limit", "take": the
 * page's items it would queue, "items"}. A page's item is a duplicate when one of its
 * keys is in the user's history or belongs to an item the page queues first; items of
 * other pages do not shadow it. Deciding nothing and changing nothing. `limit` is 1 to
 * 500, `offset` 0 or more. Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssFilterTestPage(int feed_id, const DownloadRssFilterInfo *filter,
                                          int offset, int limit, Json::Value &value) noexcept;

/* ---- Series ------------------------------------------------------------------------- */

/*
 * What the release name `name` reads as: {"show" (lower case, separators as single
 * spaces, a year or country suffix kept apart in "year" and "country"), "season",
 * "episodes" (a list; empty for a season pack or a date), "pack" (true for a season
 * pack), "date" ("YYYY-MM-DD" of a daily show), "absolute", "resolution" ("480p" ...
 * "2160p"), "source" ("WEB-DL", "WEBRip", "HDTV", "BluRay", "REMUX"), "codec", "revision"
 * (0 without a marker; each PROPER, REPACK, REAL adds 1; v2 is 1, v3 2), "read" (false:
 * "reason" says why the name was left unread)}, each null where the name does not say.
 * Returns 0, or -1 (null name) with `value` untouched.
 */
TORVALE_API int DownloadRssReleaseNameParse(const char *name, Json::Value &value) noexcept;

/*
 * Series filters: a show a user follows across their feeds. Each new item of the user's
 * feeds whose name reads as an episode of the show (see DownloadRssReleaseNameParse) is
 * decided by the series, before the phrase filters and instead of them: each episode is
 * queued once; one the user has below the cutoff is upgraded to a better quality (once
 * per quality); a higher revision (PROPER, REPACK) of the quality the user has is queued
 * once; a season pack only while the season lacks an aired episode, once. The item's
 * outcome is then "queued", "skipped", "waiting", "duplicate" or "failed", its reason
 * begins with "episode: " (see DownloadRssItemDecisionList). A name read as nothing, or
 * as another show, is the phrase filters' alone.
 *
 * A series record: {"user", "name" (the show as people write it; "Doctor Who 2005"
 * keeps the year apart), "feed_id" (0 or absent: all the user's feeds, else one of
 * theirs), "qualities" (an array of texts or one text "720p,1080p WEB-DL": resolution,
 * source or both; absent or empty: any), "cutoff" (a quality; "": the first release
 * taken is final), "wait_minutes" (0 to 10080: after an episode's first release, wait
 * this long and take the best one seen), "packs" (true: season packs are taken),
 * "from" ("S01E05", "S02"; "": from the first), "destination" (absent: the user's
 * default share)}.
 *
 * Adds a series. Returns its id, -2 when the user follows that show already, or -1 (a
 * malformed member or a feed not of the user, with its line; a failing statement).
 */
TORVALE_API int DownloadRssSeriesAdd(const Json::Value &series) noexcept;

/* Changes the members given of series `id` ("user" is not changed). Returns 0, -2 when
 * the user follows the show of the new name already, or -1 (as DownloadRssSeriesAdd;
 * no such series). */
TORVALE_API int DownloadRssSeriesSet(int id, const Json::Value &changes) noexcept;

/* Fills `value` with {"total", "items": [series records with "id" and "show", "year",
 * "country" as read from the name, "qualities" an array]}, by user and show, of `user`
 * (exact bytes; null: everybody's). Returns 0, or -1 with `value` untouched. */
TORVALE_API int DownloadRssSeriesList(Json::Value &value, const char *user) noexcept;

/* Fills `value` with `user`'s series of the show `name` names (read as a release name's
 * show: "doctor.who" is "Doctor Who"), and "episodes": [{"episode" ("S01E02", "S01" for
 * a pack, "2026-12-08", "#123"), "state" ("have", "waiting"), "quality", "resolution",
 * "source", "revision", "upgrades", "revisions", "task_id"}] in season and episode
 * order, and "missing": the episodes of the aired range (1 to the highest seen of each
 * season) the user has not. Returns 0, or -1 (no such series) with `value` untouched. */
TORVALE_API int DownloadRssSeriesShow(const char *user, const char *name,
                                      Json::Value &value) noexcept;

/* Removes `user`'s series of the show `name` names, with what it had. Returns the rows
 * removed (0 when there is none), or -1. */
TORVALE_API int DownloadRssSeriesRemove(const char *user, const char *name) noexcept;

#endif /* TORVALE_RSS_H */
