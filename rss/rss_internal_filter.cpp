// Filter evaluation: the new items of a feed that its filters choose become tasks, once
// per download for each user, and every item keeps the decision made on it and why.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <json/json.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "rss/rss_history.h"
#include "rss/rss_internal.h"
#include "rss/series_check.h"
#include "task/link_policy.h"
#include "torvale/event.h"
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
// The items to decide on, with their feed's owner and address.
constexpr char kNewItems[] =
    "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, i.tries, i.is_new, f.username, f.url "
    "AS feed_url FROM rss_item i LEFT JOIN rss_feed f ON f.id=i.feed_id WHERE i.feed_id=%d AND "
    "i.is_new='t'";
// The preview's items: every stored one, with what the filter's two texts say of it
// (the same ILIKE as the evaluation's, so that the preview cannot disagree with it).
constexpr char kPreviewItems[] =
    "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, i.tries, i.is_new, f.username, f.url "
    "AS feed_url, %s AS matched, %s AS excluded FROM rss_item i LEFT JOIN rss_feed f ON "
    "f.id=i.feed_id WHERE i.feed_id=%d ORDER BY i.date DESC, i.id DESC";
// The most items one page of a preview decides.
constexpr int kPreviewPage = 500;
constexpr char kPreviewCounts[] =
    "SELECT count(*) AS total, count(*) FILTER (WHERE %s AND NOT %s) AS matched FROM rss_item i "
    "WHERE i.feed_id=%d";
// A page of the same: the rows skipped are walked in the index alone, and only the
// page's are tested and joined to their feed.
constexpr char kPreviewPageItems[] =
    "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, i.tries, i.is_new, f.username, f.url "
    "AS feed_url, %s AS matched, %s AS excluded FROM (SELECT q.* FROM rss_item q WHERE "
    "q.feed_id=%d ORDER BY q.date DESC, q.id DESC LIMIT %d OFFSET %d) i LEFT JOIN rss_feed f ON "
    "f.id=i.feed_id ORDER BY i.date DESC, i.id DESC";
constexpr char kPreviewMatch[] = "(i.title ILIKE '%@NAVO:LVAR%')";
constexpr char kPreviewExcluded[] = "(i.title ILIKE '%@NAVO:LVAR%')";
constexpr char kDecide[] =
    "UPDATE rss_item i SET outcome=v.outcome, reason=v.reason, detail=v.detail, tries=v.tries, "
    "is_new=v.is_new FROM (VALUES %s) AS v(id, outcome, reason, detail, tries, is_new) WHERE "
    "i.id=v.id";
constexpr char kDecision[] = "(%d, '%s', '%s', '%s', %d, %s)";

// A failed item is tried at this many updates before it turns old with its reason.
constexpr int kTries = 5;

constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

using torvale::rss::HistoryHit;
using torvale::rss::HistoryKey;

// A filter's choice of an item.
struct Choice {
    std::string user, dst, filter;
    int filter_id = 0;
};

// A stored item and what is decided on it.
struct Item {
    int id = 0, tries = 0;
    bool is_new = false;
    std::string title, url, guid, user, feed_url;
    bool permalink = false;
    std::vector<HistoryKey> keys;
    // The decision.
    std::string outcome, reason;
    Json::Value detail{Json::objectValue};
    bool stays_new = false;
};

using Hits = std::map<HistoryKey, HistoryHit>;

std::string utc(long long t) {
    std::time_t time = static_cast<std::time_t>(t);
    std::tm tm{};
    char out[32] = "?";
    if (gmtime_r(&time, &tm) != nullptr)
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return out;
}

// A clause of the selection: built from `text` when it is not empty, else "".
torvale::db::Text clause(const char *tmpl, const std::string &text) {
    if (text.empty())
        return torvale::db::Text(static_cast<char *>(std::calloc(1, 1)));
    return torvale::db::Text(NAVODBEscapeStringEX3(1, tmpl, text.c_str()));
}

// Adds the urls that `filter` selects to `chosen`, unless an earlier filter chose them.
bool select(int feed_id, const Json::Value &filter, std::map<std::string, Choice> &chosen) {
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
        chosen.emplace(torvale::db::field_text(result.get(), row, "url"),
                       Choice{torvale::db::field_text(result.get(), row, "username"),
                              torvale::db::field_text(result.get(), row, "destination"),
                              filter["name"].asString(), filter["id"].asInt()});
    }
    return true;
}

Item read_item(DBResult_tag *result, unsigned row) {
    using torvale::db::field_text;
    Item item;
    item.id = static_cast<int>(torvale::db::field_int(result, row, "id"));
    item.tries = static_cast<int>(torvale::db::field_int(result, row, "tries"));
    item.is_new = ConvertPGBoolToInt(NAVODBFetchField(result, row, "is_new")) == 1;
    item.title = field_text(result, row, "title");
    item.url = field_text(result, row, "url");
    item.guid = field_text(result, row, "guid");
    item.permalink = ConvertPGBoolToInt(NAVODBFetchField(result, row, "guid_permalink")) == 1;
    item.user = field_text(result, row, "username");
    item.feed_url = field_text(result, row, "feed_url");
    item.keys = torvale::rss::item_keys(item.url, item.guid, item.permalink, item.feed_url);
    return item;
}

// Items in byte order of their urls (the order tasks are added in), each url once.
bool read_items(const std::string &sql, std::map<std::string, Item> &items) {
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql);
    if (result == nullptr)
        return false;
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        Item item = read_item(result.get(), row);
        std::string url = item.url;
        items.emplace(std::move(url), std::move(item));
    }
    return true;
}

void decide(Item &item, const char *outcome, std::string reason) {
    item.outcome = outcome;
    item.reason = std::move(reason);
}

// Marks `item` a duplicate when one of its keys is in `hits` (the user's history, their
// tasks, and what this evaluation queued). True when it is one.
bool duplicate(Item &item, const Hits &hits) {
    if (auto task = hits.find({"task:" + item.url, ""}); task != hits.end()) {
        item.detail["key"] = task->first.key;
        item.detail["task_id"] = Json::Int64(task->second.task_id);
        decide(item, "duplicate",
               "the user has task " + std::to_string(task->second.task_id) + " for this address");
        return true;
    }
    for (const HistoryKey &key : item.keys) {
        auto hit = hits.find(key);
        if (hit == hits.end())
            continue;
        item.detail["key"] = key.key;
        if (hit->second.first_queued < 0) { // the preview's own choice
            decide(item, "duplicate", key.key + " is taken by another item of the feed first");
            return true;
        }
        item.detail["first_queued"] = Json::Int64(hit->second.first_queued);
        item.detail["task_id"] = Json::Int64(hit->second.task_id);
        decide(item, "duplicate",
               key.key + " was first queued " + utc(hit->second.first_queued) + " as task " +
                   std::to_string(hit->second.task_id));
        return true;
    }
    return false;
}

// The user's history and tasks for the chosen items.
bool look_up(const std::map<std::string, Item> &items, const std::map<std::string, Choice> &chosen,
             const std::string &user, Hits &hits) {
    std::set<HistoryKey> keys;
    std::set<std::string> urls;
    for (const auto &[url, item] : items) {
        if (chosen.count(url) == 0)
            continue;
        keys.insert(item.keys.begin(), item.keys.end());
        urls.insert(url);
    }
    return torvale::rss::history_find(user, keys, urls, hits);
}

// Adds the task of a chosen item and remembers it; a failure is the item's reason.
void queue(Item &item, const Choice &choice, int feed_id, Hits &hits, torvale::rss::Tally &tally) {
    item.detail["filter_id"] = choice.filter_id;
    item.detail["filter"] = choice.filter;
    // A link the daemon must not take stays refused however often it is tried.
    if (std::string why = torvale::task::link_refusal(item.url.c_str()); !why.empty()) {
        TV_LOG("%s:%d Refused link [%s] of feed [%d]: %s",
               torvale::task::shown_link(item.url).c_str(), feed_id, why.c_str());
        decide(item, "failed", "the link is refused: " + why);
        ++tally.failed;
        return;
    }
    torvale::LogCapture capture;
    // The task and its history rows are one transaction: an updater killed in between
    // leaves neither, and the item new, so that a release is queued exactly once.
    long long task = torvale::rss::history_queue(choice.user, item.keys, feed_id, item.title, [&] {
        return DownloadTaskAddWithDst(choice.user.c_str(), item.url.c_str(), choice.dst.c_str());
    });
    if (task == -1) {
        TV_LOG("%s:%d Failed to add task, user [%s], url [%s], dst [%s]", choice.user.c_str(),
               item.url.c_str(), choice.dst.c_str());
        item.tries += 1;
        item.stays_new = item.tries < kTries;
        item.detail["error"] = capture.first();
        decide(item, "failed",
               "the task was not created (" + capture.first() + ")" +
                   (item.stays_new ? "" : "; given up after " + std::to_string(kTries) + " tries"));
        ++tally.failed;
        return;
    }
    long long now = static_cast<long long>(std::time(nullptr));
    for (const HistoryKey &key : item.keys)
        hits.emplace(key, HistoryHit{now, task});
    item.detail["task_id"] = Json::Int64(task);
    decide(item, "queued",
           "queued as task " + std::to_string(task) + " by filter " +
               std::to_string(choice.filter_id) + " \"" + choice.filter + "\"");
    ++tally.queued;
}

std::string decision_row(const Item &item, Json::StreamWriter &writer) {
    std::ostringstream text;
    writer.write(item.detail, &text);
    std::string detail = text.str();
    return torvale::db::format(
        kDecision, item.id, item.outcome.c_str(), torvale::db::escape(item.reason.c_str()).c_str(),
        torvale::db::escape(detail.c_str()).c_str(), item.tries, item.stays_new ? "true" : "false");
}

// Stores the decisions in one statement; should it fail, each alone, so that one the
// server refuses keeps only that item new.
bool store(const std::map<std::string, Item> &items) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(compact.newStreamWriter());
    std::vector<std::string> rows;
    for (const auto &entry : items)
        rows.push_back(decision_row(entry.second, *writer));
    if (rows.empty())
        return true;
    std::string values;
    for (const std::string &row : rows)
        values += (values.empty() ? "" : ", ") + row;
    if (torvale::db::write(TV_SITE, torvale::db::kExecFailed,
                           torvale::db::format(kDecide, values.c_str())) != -1)
        return true;
    bool all = true;
    for (const std::string &row : rows)
        all = torvale::db::write(TV_SITE, torvale::db::kExecFailed,
                                 torvale::db::format(kDecide, row.c_str())) != -1 &&
              all;
    return all;
}

// Decides on every new item of the feed: queued, duplicate, no-filter-matched, failed.
int check(int feed_id, torvale::rss::Tally &tally) {
    tally = {};
    torvale::db::schema_ready();
    Json::Value filters;
    if (DownloadRssFilterList(filters, feed_id, 0, 0) == -1) {
        TV_LOG("%s:%d Failed to list filter of feed [%d]", feed_id);
        return -1;
    }
    if (torvale::db::connect(TV_SITE, kWords) == nullptr)
        return -1;
    std::map<std::string, Choice> chosen;
    for (const Json::Value &filter : filters["items"])
        if (!select(feed_id, filter, chosen))
            return -1;
    std::map<std::string, Item> items;
    if (!read_items(torvale::db::format(kNewItems, feed_id), items))
        return -1;
    std::string user = items.empty() ? "" : items.begin()->second.user;
    std::unique_ptr<torvale::rss::UserLock> lock;
    Hits hits;
    if (!chosen.empty()) {
        lock = std::make_unique<torvale::rss::UserLock>(user);
        // Unheld, the history cannot be trusted to stay as read: the items stay new.
        if (!lock->held() || !look_up(items, chosen, user, hits))
            return -1;
    }
    // The tasks queued here are the RSS filters' in the users' event journals.
    std::optional<torvale::rss::RssOrigin> origin;
    if (!chosen.empty())
        origin.emplace();
    for (auto &[url, item] : items) {
        auto choice = chosen.find(url);
        if (choice == chosen.end()) {
            decide(item, "no-filter-matched",
                   filters["total"].asInt() == 0 ? "the feed has no filter"
                                                 : "no enabled filter of the feed takes it");
            ++tally.unmatched;
        } else if (duplicate(item, hits)) {
            ++tally.duplicates;
        } else {
            queue(item, choice->second, feed_id, hits, tally);
        }
    }
    if (!store(items)) {
        TV_LOG("%s:%d Failed to set items of feed [%d] to old", feed_id);
        return -1;
    }
    return tally.failed > 0 ? -1 : 0;
}

// The SQL of what filter `info` takes of a title (`matched`) and leaves (`excluded`).
struct PreviewTerms {
    std::string match, not_match;
    torvale::db::Text matched, excluded;
    explicit PreviewTerms(const DownloadRssFilterInfo &info)
        : match(info.match, strnlen(info.match, sizeof info.match)),
          not_match(info.not_match, strnlen(info.not_match, sizeof info.not_match)),
          matched(match.empty() ? strdup("true")
                                : NAVODBEscapeStringEX3(1, kPreviewMatch, match.c_str())),
          excluded(not_match.empty()
                       ? strdup("false")
                       : NAVODBEscapeStringEX3(1, kPreviewExcluded, not_match.c_str())) {}
};

// The decisions of the items `result` holds: an item the terms take is queued unless
// its keys are in the user's history or an item before it (in the evaluation's order)
// is queued with one of them. Appends each to `list`; returns the count queued, or -1.
int decide_rows(DBResult_tag *result, const PreviewTerms &terms, Json::Value &list) {
    std::vector<Item> items;
    std::map<std::string, Item> taken;
    std::map<std::string, Choice> chosen;
    unsigned row = 0;
    while (NAVODBFetchRow(result, &row) != -1) {
        Item item = read_item(result, row);
        bool takes = NAVODBFetchField(result, row, "matched")[0] == 't' &&
                     NAVODBFetchField(result, row, "excluded")[0] == 'f';
        if (!takes)
            decide(item, "no-filter-matched",
                   NAVODBFetchField(result, row, "matched")[0] != 't'
                       ? "the title does not hold \"" + terms.match + "\""
                       : "the title holds \"" + terms.not_match + "\"");
        else if (taken.emplace(item.url, item).second)
            chosen.emplace(item.url, Choice{item.user, "", "", 0});
        items.push_back(std::move(item));
    }
    Hits hits;
    if (!chosen.empty() && !look_up(taken, chosen, taken.begin()->second.user, hits))
        return -1;
    int takes = 0;
    // In the evaluation's order, so that an item it would take first shadows the later.
    for (auto &[url, item] : taken)
        if (!duplicate(item, hits)) {
            decide(item, "queued", "the filter would queue it");
            for (const HistoryKey &key : item.keys)
                hits.emplace(key, HistoryHit{-1, 0});
        }
    for (Item &item : items) {
        if (auto t = taken.find(item.url); item.outcome.empty() && t != taken.end())
            item = t->second;
        Json::Value entry(Json::objectValue);
        entry["id"] = item.id;
        entry["title"] = item.title;
        entry["url"] = item.url;
        entry["is_new"] = item.is_new ? 1 : 0;
        entry["take"] = item.outcome == "queued";
        entry["outcome"] = item.outcome;
        entry["reason"] = item.reason;
        takes += item.outcome == "queued";
        list.append(std::move(entry));
    }
    return takes;
}

// What filter `info` would take of the feed's stored items, deciding nothing.
int preview(int feed_id, const DownloadRssFilterInfo &info, Json::Value &out) {
    torvale::db::schema_ready();
    PreviewTerms terms(info);
    if (terms.matched == nullptr || terms.excluded == nullptr) {
        TV_LOG("%s:%d Failed to generate SQL");
        return -1;
    }
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kWords,
        torvale::db::format(kPreviewItems, terms.matched.get(), terms.excluded.get(), feed_id));
    if (result == nullptr)
        return -1;
    Json::Value list(Json::arrayValue);
    int takes = decide_rows(result.get(), terms, list);
    if (takes == -1)
        return -1;
    out = Json::Value(Json::objectValue);
    out["feed_id"] = feed_id;
    out["total"] = static_cast<int>(list.size());
    out["take"] = takes;
    out["items"] = std::move(list);
    return 0;
}

// One page of the preview: the feed's counts from the server, the page's rows decided
// here, so that the cost is the page's whatever the feed holds.
int preview_page(int feed_id, const DownloadRssFilterInfo &info, int offset, int limit,
                 Json::Value &out) {
    torvale::db::schema_ready();
    PreviewTerms terms(info);
    if (terms.matched == nullptr || terms.excluded == nullptr) {
        TV_LOG("%s:%d Failed to generate SQL");
        return -1;
    }
    torvale::db::Result counts = torvale::db::query(
        TV_SITE, kWords,
        torvale::db::format(kPreviewCounts, terms.matched.get(), terms.excluded.get(), feed_id));
    unsigned row = 0;
    if (counts == nullptr || !torvale::db::first_row(counts.get(), row))
        return -1;
    torvale::db::Result page =
        torvale::db::query(TV_SITE, kWords,
                           torvale::db::format(kPreviewPageItems, terms.matched.get(),
                                               terms.excluded.get(), feed_id, limit, offset));
    if (page == nullptr)
        return -1;
    Json::Value list(Json::arrayValue);
    int takes = decide_rows(page.get(), terms, list);
    if (takes == -1)
        return -1;
    out = Json::Value(Json::objectValue);
    out["feed_id"] = feed_id;
    out["total"] = static_cast<int>(torvale::db::field_int(counts.get(), row, "total"));
    out["matched"] = static_cast<int>(torvale::db::field_int(counts.get(), row, "matched"));
    out["offset"] = offset;
    out["limit"] = limit;
    out["take"] = takes;
    out["items"] = std::move(list);
    return 0;
}

} // namespace

namespace torvale::rss {

RssOrigin::RssOrigin() {
    DownloadEventOriginSet("rss");
}
RssOrigin::~RssOrigin() {
    DownloadEventOriginSet(nullptr);
}

int filter_check(int feed_id, Tally &tally) noexcept {
    tally = {};
    // The series filters first: what they claim turns old; what they cannot decide stays
    // new for both kinds, so that a phrase filter never takes an episode a series skips.
    Tally series;
    if (series_check(feed_id, series) == -1) {
        tally = series;
        return -1;
    }
    int rc = torvale::guarded(TV_SITE, -1, [&] { return check(feed_id, tally); });
    tally.queued += series.queued;
    tally.duplicates += series.duplicates;
    tally.failed += series.failed;
    return series.failed > 0 ? -1 : rc;
}

} // namespace torvale::rss

TORVALE_API int RssFilterCheck(int feed_id) noexcept {
    torvale::rss::Tally tally;
    return torvale::rss::filter_check(feed_id, tally);
}

TORVALE_API int DownloadRssFilterTest(int feed_id, const DownloadRssFilterInfo *filter,
                                      Json::Value &value) noexcept {
    if (filter == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        Json::Value built;
        if (preview(feed_id, *filter, built) != 0)
            return -1;
        value.swap(built);
        return 0;
    });
}

TORVALE_API int DownloadRssFilterTestPage(int feed_id, const DownloadRssFilterInfo *filter,
                                          int offset, int limit, Json::Value &value) noexcept {
    if (filter == nullptr || offset < 0 || limit < 1 || limit > kPreviewPage) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        Json::Value built;
        if (preview_page(feed_id, *filter, offset, limit, built) != 0)
            return -1;
        value.swap(built);
        return 0;
    });
}
