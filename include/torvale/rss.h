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

/* An RFC 822 date ("Sat, 07 Sep 2002 09:42:31 GMT"; the zone is ignored) or an ISO 8601
 * one ("2002-09-07T09:42:31Z"), read as local time; 0 when the text does not match. */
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
 * Fetches `url` with the package's wget (5-second timeout, one try) into a new file of
 * this process under /tmp/dl_rss (made with mode 01777 when missing), and puts the
 * file's path in `path`. Returns 0, or -1 (the file is then removed).
 */
TORVALE_API int RssFeedDownloadToTemp(const char *url, std::string &path) noexcept;

/*
 * Parses the RSS 2.0 file at `path` into `doc`: {"title": the channel title, "items":
 * [{"name", "url", "link", "size", "pubDate", "dcDate"}, ...], "total": the item count},
 * every item member a string. An encoding declaration that the parser does not support
 * is rewritten to UTF-8 once. Nothing beyond the file is read: no DTD, no external
 * entity, no XInclude. Returns 1 when at least one item was found, else -1 (no RSS
 * document, unparsable, no items). The file is removed in every case.
 */
TORVALE_API int RssFeedParse(const std::string &path, Json::Value &doc) noexcept;

/* The number times the unit ("B", "KB", "MB", "GB", upper or lower case; any other
 * counts 0) formatted "%f"; "" when either is empty. */
TORVALE_API std::string StringUnitToRealSize(std::string number, std::string unit) noexcept;

/* The download url of a torrent index site's details page (four sites are known); any
 * other link unchanged. */
TORVALE_API std::string ConvertTorrentLink(const std::string &link) noexcept;

#endif /* TORVALE_RSS_H */
