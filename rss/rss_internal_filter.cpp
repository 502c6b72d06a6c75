// Filter evaluation: the new items of a feed that its filters choose become tasks.
#include <cstdlib>
#include <memory>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "rss_internal";

constexpr char kSelect[] =
    "SELECT rss_item.title, rss_item.url, rss_feed.username, rss_filter.destination  FROM "
    "rss_filter, rss_item, rss_feed  WHERE rss_item.is_new='t' AND rss_filter.enable='t'  AND "
    "rss_item.feed_id=rss_filter.feed_id  AND rss_feed.id=rss_filter.feed_id  AND "
    "rss_item.feed_id=@NAVO:INT  AND rss_filter.id=@NAVO:INT  @NAVO:NEVAR @NAVO:NEVAR";
constexpr char kMatch[] = " AND rss_item.title ILIKE '%@NAVO:LVAR%'";
constexpr char kNotMatch[] = " AND rss_item.title NOT ILIKE '%@NAVO:LVAR%'";
// An item offered again after a failed evaluation must not queue the same download twice.
constexpr char kQueued[] =
    "SELECT task_id FROM download_queue WHERE lower(username)=lower('%s') AND url='%s'";

constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

// A clause of the selection: built from `text` when it is not empty, else "".
torvale::db::Text clause(const char *tmpl, const std::string &text) {
    if (text.empty())
        return torvale::db::Text(static_cast<char *>(std::calloc(1, 1)));
    return torvale::db::Text(NAVODBEscapeStringEX3(1, tmpl, text.c_str()));
}

// Adds the urls that `filter` selects to `chosen`, unless an earlier filter chose them.
bool select(int feed_id, const Json::Value &filter, Json::Value &chosen) {
    torvale::db::Text match = clause(kMatch, filter["match"].asString());
    torvale::db::Text not_match = clause(kNotMatch, filter["not_match"].asString());
    torvale::db::Text sql;
    if (match != nullptr && not_match != nullptr)
        sql.reset(NAVODBEscapeStringEX3(1, kSelect, feed_id, filter["id"].asInt(), match.get(),
                                        not_match.get()));
    if (sql == nullptr) {
        TV_LOG("%s:%d Failed to generate SQL");
        return false;
    }
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql.get());
    if (result == nullptr)
        return false;
    unsigned row = 0;
    for (int i = 0, rows = NAVODBNumRows(result.get()); i < rows; ++i) {
        if (NAVODBFetchRow(result.get(), &row) == -1) {
            TV_LOG("%s:%d Failed to fetch row");
            return false;
        }
        const char *url = torvale::db::field_text(result.get(), row, "url");
        if (chosen.isMember(url))
            continue;
        Json::Value entry(Json::objectValue);
        entry["user"] = torvale::db::field_text(result.get(), row, "username");
        entry["dst"] = torvale::db::field_text(result.get(), row, "destination");
        chosen[url] = std::move(entry);
    }
    return true;
}

// Whether the user has a task for `url` already. A failing check adds the task anyway:
// a second copy is better than none.
bool already_queued(const std::string &user, const std::string &url) {
    std::string sql = torvale::db::format(kQueued, torvale::db::escape(user.c_str()).c_str(),
                                          torvale::db::escape(url.c_str()).c_str());
    return RssGetRowCount(sql.c_str()) > 0;
}

int mark_old(int feed_id) {
    if (RssItemSetAllOld(feed_id) == -1) {
        TV_LOG("%s:%d Failed to set items of feed [%d] to old", feed_id);
        return -1;
    }
    return 0;
}

int check(int feed_id, int &added) {
    added = 0;
    Json::Value filters;
    if (DownloadRssFilterList(filters, feed_id, 0, 0) == -1) {
        TV_LOG("%s:%d Failed to list filter of feed [%d]", feed_id);
        return -1;
    }
    if (filters["total"].asInt() == 0)
        return mark_old(feed_id);
    if (torvale::db::connect(TV_SITE, kWords) == nullptr)
        return -1;
    Json::Value chosen(Json::objectValue);
    for (const Json::Value &filter : filters["items"])
        if (!select(feed_id, filter, chosen))
            return -1;
    // Member names come in byte order of the urls.
    for (const std::string &url : chosen.getMemberNames()) {
        std::string user = chosen[url]["user"].asString();
        std::string dst = chosen[url]["dst"].asString();
        if (already_queued(user, url))
            continue;
        if (DownloadTaskAddWithDst(user.c_str(), url.c_str(), dst.c_str()) == -1) {
            TV_LOG("%s:%d Failed to add task, user [%s], url [%s], dst [%s]", user.c_str(),
                   url.c_str(), dst.c_str());
            return -1;
        }
        ++added;
    }
    return mark_old(feed_id);
}

} // namespace

namespace torvale::rss {

int filter_check(int feed_id, int &added) noexcept {
    added = 0;
    return torvale::guarded(TV_SITE, -1, [&] { return check(feed_id, added); });
}

} // namespace torvale::rss

TORVALE_API int RssFilterCheck(int feed_id) noexcept {
    int added = 0;
    return torvale::rss::filter_check(feed_id, added);
}
