// RSS filters: which new items of a feed become download tasks, and where they go.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_filter";

// Each text sits between single quotes, so add() and set() pass only texts that escape_texts has
// escaped, while feed_id goes in as a number through %d.
constexpr char kAdd[] = "INSERT INTO rss_filter (feed_id, name, match, not_match, destination)  "
                        "VALUES (%d, '%s', '%s', '%s', '%s')";
// The four escaped texts come first and the filter's id last, the order set() passes them in.
constexpr char kSet[] = "UPDATE rss_filter SET  name='%s', match='%s', not_match='%s', "
                        "destination='%s'  WHERE id=%d";
// The %s here only ever receives the literal true or false chosen in DownloadRssFilterEnableSet,
// never text from a caller.
constexpr char kEnable[] = "UPDATE rss_filter SET enable=%s WHERE id=%d";
// The join with rss_feed brings in the feed's username, and the last two %s take the offset and
// limit clauses that paging() builds.
constexpr char kList[] =
    "SELECT rss_filter.id, rss_filter.feed_id, rss_feed.username, name, match, not_match, "
    "destination, enable  FROM rss_filter, rss_feed  WHERE rss_filter.feed_id=rss_feed.id AND "
    "feed_id=%d ORDER BY name ASC  %s %s";
// No paging clauses here, so the count covers every filter of the feed, whatever offset and limit
// the listing used.
constexpr char kCount[] = "SELECT id  FROM rss_filter  WHERE feed_id=%d ";

using torvale::db::kExecFailed;

using torvale::rss::Buffer;

// A text field of the record: up to its terminator, or the whole field when a caller
// filled it without one.
template <size_t N> std::string field(const char (&text)[N]) {
    // strnlen stops at N, so an array filled to the end without a terminator yields N characters
    // and nothing past it is read.
    return std::string(text, strnlen(text, N));
}

// The four texts of the record escaped, in the order of the statements.
bool escape_texts(const DownloadRssFilterInfo &info, Buffer (&out)[4]) {
    // This order (name, match, not_match, destination) must stay the order of the %s fields in
    // kAdd and kSet.
    const std::string texts[4] = {field(info.name), field(info.match), field(info.not_match),
                                  field(info.destination)};
    for (int i = 0; i < 4; ++i) {
        out[i] = torvale::rss::escaped(texts[i].c_str());
        // A null from escaped() fails the whole record, so no statement is ever built with a
        // missing text.
        if (out[i] == nullptr)
            return false;
    }
    return true;
}

int add(const DownloadRssFilterInfo &info) {
    Buffer e[4];
    if (!escape_texts(info, e))
        return -1;
    std::string sql =
        torvale::db::format(kAdd, info.feed_id, e[0].get(), e[1].get(), e[2].get(), e[3].get());
    // Any result other than -1 from the write counts as success, so the caller sees only 0 or -1.
    return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
}

int set(int id, const DownloadRssFilterInfo &info) {
    Buffer e[4];
    if (!escape_texts(info, e))
        return -1;
    std::string sql = torvale::db::format(kSet, e[0].get(), e[1].get(), e[2].get(), e[3].get(), id);
    return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
}

int list(Json::Value &value, int feed_id, int offset, int limit) {
    char offset_clause[64], limit_clause[64];
    torvale::rss::paging(offset, limit, offset_clause, limit_clause);
    char sql[512];
    // A false return ends the listing with -1 before any query runs.
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kList, feed_id, offset_clause,
                                   limit_clause))
        return -1;
    torvale::db::Result result = torvale::db::query(
        TV_SITE, {"%s:%d Failed to connect database", "%s:%d Failed to exec [%s] (%s)"}, sql);
    if (result == nullptr)
        return -1;
    Json::Value items(Json::arrayValue);
    unsigned row = 0;
    // NAVODBFetchRow advances row itself and returns -1 once the rows run out.
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        Json::Value entry;
        RssFilterRowToJson(result.get(), row, entry);
        // The row converter reads only rss_filter columns, so the username from the join is added
        // here.
        entry["username"] = torvale::db::field_text(result.get(), row, "username");
        items.append(std::move(entry));
    }
    char count_sql[512];
    if (!torvale::db::format_fixed(TV_SITE, count_sql, sizeof count_sql, kCount, feed_id))
        return -1;
    // The total comes from a second query, so with paging it can be larger than the number of
    // items.
    int total = RssGetRowCount(count_sql);
    if (total == -1) {
        TV_LOG("%s:%d Failed to get row count [%s]", count_sql);
        return -1;
    }
    value["total"] = total;
    // These two keys are written only after both queries succeed.
    value["items"] = std::move(items);
    return 0;
}

} // namespace

TORVALE_API int DownloadRssFilterAdd(const DownloadRssFilterInfo *info) noexcept {
    if (info == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return add(*info); });
}

TORVALE_API int DownloadRssFilterSet(int id, const DownloadRssFilterInfo *info) noexcept {
    if (info == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return set(id, *info); });
}

TORVALE_API int DownloadRssFilterEnableSet(int id, int enable) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        // Any nonzero enable counts as true.
        std::string sql = torvale::db::format(kEnable, enable != 0 ? "true" : "false", id);
        return torvale::db::write(TV_SITE, kExecFailed, sql);
    });
}

TORVALE_API int DownloadRssFilterRemove(int id) noexcept {
    // Removing and reading one row go through shared helpers that take the table name.
    return RssDBRemove("rss_filter", id);
}

TORVALE_API int DownloadRssFilterGet(int id, Json::Value &value) noexcept {
    return RssDBRowGet("rss_filter", id, value, RssFilterRowToJson);
}

TORVALE_API int DownloadRssFilterList(Json::Value &value, int feed_id, int offset,
                                      int limit) noexcept {
    // Built aside, so that a failure leaves the caller's value as it was.
    return torvale::guarded(TV_SITE, -1, [&] {
        Json::Value built(Json::objectValue);
        if (list(built, feed_id, offset, limit) != 0)
            return -1;
        // The swap happens only on success, so a failed listing leaves the caller's value
        // untouched.
        value.swap(built);
        return 0;
    });
}

TORVALE_API void RssFilterRowToJson(DBResult_tag *result, unsigned int row,
                                    Json::Value &value) noexcept {
    torvale::guarded(TV_SITE, 0, [&] {
        using torvale::db::field_int;
        using torvale::db::field_text;
        value["id"] = static_cast<int>(field_int(result, row, "id"));
        value["feed_id"] = static_cast<int>(field_int(result, row, "feed_id"));
        for (const char *key : {"name", "match", "not_match", "destination"})
            value[key] = field_text(result, row, key);
        // The enable column holds a database boolean, which is turned into an int for the JSON.
        value["enable"] = ConvertPGBoolToInt(NAVODBFetchField(result, row, "enable"));
        return 0;
    });
}
