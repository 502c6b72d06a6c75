// RSS feed operations: subscribing, updating one or all feeds, listing, removing.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <json/json.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "platform/navocore.h"
#include "platform/text.h"
#include "rss/rss_fetch.h"
#include "rss/rss_history.h"
#include "rss/rss_internal.h"
#include "torvale/event.h"
#include "torvale/rss.h"
#include "torvale/user.h"

namespace {

constexpr char kLogUnit[] = "rss_feed";

constexpr char kTitleUpdate[] = "UPDATE rss_feed SET title='%s' WHERE id=%d AND title=''";
constexpr char kTitleSet[] = "UPDATE rss_feed SET title='%s' WHERE id=%d";
constexpr char kIdByUrlAndUser[] = "SELECT id FROM rss_feed WHERE url='%s' AND username='%s'";
constexpr char kIdByUrl[] = "SELECT id FROM rss_feed WHERE url='%s'";
constexpr char kList[] = "SELECT id, username, title, url, last_update, is_updating  FROM "
                         "rss_feed  %s ORDER BY title ASC  %s %s";
constexpr char kListCount[] = "SELECT id  FROM rss_feed  %s";
constexpr char kUserCondition[] = " WHERE username='%s' ";
constexpr char kNotUpdating[] = "SELECT id, url, is_updating  FROM rss_feed  WHERE "
                                "is_updating='f' %s";
constexpr char kInList[] = " AND id in (%s) ";
constexpr char kSetUpdating[] = "UPDATE rss_feed SET is_updating='t' WHERE id in (%s)";
// The feeds an updater may take, with their update times as it found them: those not
// being updated whose next try has come.
constexpr char kListFree[] = "SELECT id, last_update FROM rss_feed WHERE is_updating='f' AND "
                             "next_try<=%lld ORDER BY id";
// How an update went. A failed one puts the next try off: 15 minutes after the first
// failure, doubling with each one after it, at most a day.
constexpr char kSucceeded[] = "UPDATE rss_feed SET last_outcome='%s', last_error='', "
                              "failures=0, next_try=0 WHERE id=%d";
// A site's Retry-After (at most a day) counts when it asks for longer.
constexpr char kFailed[] =
    "UPDATE rss_feed SET last_outcome='%s', last_error='%s', failures=failures+1, "
    "next_try=%lld+GREATEST(%lld, LEAST(%d*power(2, LEAST(failures, 10)), %d))::integer WHERE "
    "id=%d";
constexpr char kValidators[] = "UPDATE rss_feed SET etag='%s', last_modified='%s' WHERE id=%d";
// The feeds a parallel run may take, with what it needs to fetch them.
constexpr char kListFetch[] =
    "SELECT id, last_update, url, etag, last_modified FROM rss_feed WHERE is_updating='f' AND "
    "next_try<=%lld ORDER BY id";
constexpr int kFirstWait = 15 * 60;
constexpr int kLongestWait = 24 * 3600;
constexpr char kOutcomes[] = "SELECT id, last_outcome, last_error, failures, next_try FROM "
                             "rss_feed %s ORDER BY id";
// Marks a feed that no other updater marked, or updated, since it was listed.
constexpr char kMarkFree[] = "UPDATE rss_feed SET is_updating='t' WHERE is_updating='f' AND "
                             "id=%d AND last_update=%lld RETURNING id";
constexpr char kClear[] = "DELETE FROM rss_item WHERE feed_id=%d";
constexpr char kClearSeen[] = "DELETE FROM rss_item_seen WHERE feed_id=%d";
constexpr char kFeedThere[] = "SELECT id FROM rss_feed WHERE id=%d";
constexpr char kClearFilters[] = "DELETE FROM rss_filter WHERE feed_id=%d";
constexpr char kItemList[] = "SELECT * FROM rss_item WHERE feed_id=%d %s ORDER BY date DESC %s %s";
constexpr char kItemCount[] = "SELECT * FROM rss_item WHERE feed_id=%d %s";
constexpr char kKeyword[] = " AND title ILIKE '%@NAVO:LVAR%'";
constexpr char kNewItems[] = "SELECT id FROM rss_item WHERE feed_id=%d AND is_new='t'";

// Each update holds a session lock on its feed for its whole duration, so that a mark
// whose lock is free is known to be left by an updater that died.
constexpr int kLockClass = 0x54565253;
constexpr char kRecover[] =
    "UPDATE rss_feed SET is_updating='f' WHERE is_updating='t' AND NOT EXISTS (SELECT 1 FROM "
    "pg_locks WHERE locktype='advisory' AND database=(SELECT oid FROM pg_database WHERE "
    "datname=current_database()) AND classid=%u AND objid=rss_feed.id::oid AND objsubid=2)";

using torvale::db::kExecFailed;
constexpr torvale::db::Words kLookupWords{"%s:%d Failed to connect to database",
                                          "%s:%d Failed to exec [%s] (%s)"};
constexpr torvale::db::Words kListWords{"%s:%d Failed to connect database",
                                        "%s:%d Failed to exec [%s]"};

constexpr int kErrNotFetched = 0x0B00;
constexpr int kErrNotParsed = 0x4000;
constexpr char kAllFilter[] = "all";

using Clock = std::chrono::steady_clock;

using torvale::rss::Buffer;
using torvale::rss::escaped;
using torvale::rss::paging;

// A feed's update lock, released when it goes. While it is held the session is pinned:
// should the server end the session, the lock ends with it, and every later statement of
// the update fails instead of running unlocked on a new session (the feed's mark is then
// left for recovery).
// Held while a feed is updated: the recovery leaves the mark of a feed whose lock a live
// updater holds.
class FeedLock : public torvale::db::SessionLock {
  public:
    explicit FeedLock(int feed_id, bool wait = false)
        : SessionLock(TV_SITE, kLockClass, std::to_string(feed_id), wait) {}
};

// How one update went, for the report.
struct Outcome {
    int result = -1;
    int error = 0;
    int new_items = 0;
    int new_tasks = 0;
    torvale::rss::Tally tally;
    std::string error_line;     // the first line a failed update logged
    bool not_modified = false;  // answered 304: nothing to parse
    bool removed = false;       // the feed was removed during its update: nothing stored
    long long retry_after = -1; // seconds the site asked us to wait
    double fetch_ms = 0, parse_ms = 0, merge_ms = 0, filter_ms = 0;
    std::string url, title;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int merge_and_filter(int feed_id, const Json::Value &doc, Outcome &o);

// Steps 4 to 7 of an update: fetch, parse, merge, filters.
int fetch_and_merge(int feed_id, const std::string &url, Outcome &o) {
    auto start = Clock::now();
    std::string path;
    int fetched = RssFeedDownloadToTemp(url.c_str(), path);
    o.fetch_ms = ms_since(start);
    if (fetched != 0) {
        TV_LOG("%s:%d Failed to download rss feed [%d], url [%s]", feed_id,
               torvale::platform::masked_address(url).c_str());
        NLIBCErrSet(o.error = kErrNotFetched);
        return -1;
    }
    start = Clock::now();
    Json::Value doc;
    int parsed = RssFeedParse(path, doc);
    o.parse_ms = ms_since(start);
    if (parsed != 1) {
        TV_LOG("%s:%d Failed to parse rss feed [%d]", feed_id);
        NLIBCErrSet(o.error = kErrNotParsed);
        return -1;
    }
    return merge_and_filter(feed_id, doc, o);
}

// Whether the feed was removed while it was updated; its update then stores nothing
// more. (The removal waits for the update's lock, so that what the update stored before
// it noticed is cleared after it.)
bool removed(int feed_id, Outcome &o) {
    char sql[128];
    if (o.removed || !torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kFeedThere, feed_id) ||
        RssGetRowCount(sql) != 0)
        return o.removed;
    TV_LOG("%s:%d Feed [%d] was removed during its update: nothing stored", feed_id);
    o.removed = true;
    return true;
}

// Steps 6 and 7 of an update: merge, filters.
int merge_and_filter(int feed_id, const Json::Value &doc, Outcome &o) {
    if (removed(feed_id, o))
        return -1;
    auto start = Clock::now();
    int merged = RssItemMultipleAdd(feed_id, doc);
    o.merge_ms = ms_since(start);
    if (removed(feed_id, o))
        return -1;
    if (merged != 0) {
        TV_LOG("%s:%d Failed to add items of rss feed [%d]", feed_id);
        return -1;
    }
    char sql[128];
    if (torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kNewItems, feed_id))
        o.new_items = std::max(0, RssGetRowCount(sql));
    start = Clock::now();
    int checked = torvale::rss::filter_check(feed_id, o.tally);
    o.new_tasks = o.tally.queued;
    o.filter_ms = ms_since(start);
    if (checked != 0) {
        TV_LOG("%s:%d Failed to check filter of rss feed [%d]", feed_id);
        return -1;
    }
    return 0;
}

bool feed_record(int feed_id, Json::Value &feed) {
    if (DownloadRssFeedGet(feed_id, feed) != 0) {
        TV_LOG("%s:%d Failed to get feed [%d]", feed_id);
        return false;
    }
    return true;
}

// The words of an update's outcome.
const char *outcome_word(const Outcome &o) {
    return o.error == kErrNotFetched  ? "not fetched"
           : o.error == kErrNotParsed ? "not parsed"
                                      : "failed";
}

// Keeps how the update went, and when the feed may be tried again.
void record(int feed_id, const Outcome &o) {
    long long now = static_cast<long long>(std::time(nullptr));
    long long asked = std::clamp<long long>(o.retry_after, 0, kLongestWait);
    std::string sql =
        o.result == 0
            ? torvale::db::format(kSucceeded, o.not_modified ? "not modified" : "ok", feed_id)
            : torvale::db::format(kFailed, outcome_word(o),
                                  torvale::db::escape(o.error_line.c_str()).c_str(), now, asked,
                                  kFirstWait, kLongestWait, feed_id);
    torvale::db::write(TV_SITE, kExecFailed, sql);
}

// Steps 4 to 7 under a capture of the first line a failure logs.
int fetch_and_merge_recorded(int feed_id, const std::string &url, Outcome &o) {
    torvale::db::schema_ready();
    torvale::LogCapture capture;
    o.result = fetch_and_merge(feed_id, url, o);
    o.error_line = capture.first();
    return o.result;
}

// Clears the mark of an update that ran under `lock` and keeps how it went; a mark whose
// session was lost is left for recovery, which clears it once it sees the lock free.
void finish(int feed_id, const FeedLock &lock, const Outcome *o) {
    if (lock.lost()) {
        TV_LOG("%s:%d Lost the database session holding feed [%d]: the update stopped, its "
               "mark is left for recovery",
               feed_id);
        return;
    }
    // The outcome first: a feed seen no longer updating shows how its update went.
    if (o != nullptr && !o->removed)
        record(feed_id, *o);
    RssFeedUpdatingSet(feed_id, 0);
}

int update(int feed_id, Outcome &o) {
    Json::Value feed;
    if (!feed_record(feed_id, feed))
        return -1;
    o.url = feed["url"].asString();
    if (feed["is_updating"].asInt() != 0)
        return o.result = 0; // another update holds the feed
    FeedLock lock(feed_id);
    if (!lock.held())
        return o.result = 0; // another update has just taken it
    if (RssFeedUpdatingSet(feed_id, 1) == -1) {
        TV_LOG("%s:%d Failed to set rss feed [%d] to updating", feed_id);
        return -1;
    }
    fetch_and_merge_recorded(feed_id, o.url, o);
    finish(feed_id, lock, &o);
    return o.result;
}

// The update of a feed already marked, under `lock`.
int update_locked(int feed_id, const FeedLock &lock, Outcome &o) {
    Json::Value feed;
    if (feed_record(feed_id, feed)) {
        o.url = feed["url"].asString();
        o.title = feed["title"].asString();
        fetch_and_merge_recorded(feed_id, o.url, o);
        finish(feed_id, lock, &o);
        return o.result;
    }
    finish(feed_id, lock, nullptr);
    return o.result;
}

int update_marked(int feed_id, Outcome &o) {
    // Held by another updater: that one is at work on the feed, and clears the mark.
    FeedLock lock(feed_id);
    if (!lock.held())
        return o.result = 0;
    return update_locked(feed_id, lock, o);
}

Json::Value report(int feed_id, const Outcome &o) {
    Json::Value entry(Json::objectValue);
    entry["id"] = feed_id;
    entry["url"] = o.url;
    entry["title"] = o.title;
    entry["result"] = o.result;
    entry["error"] = o.error;
    entry["new_items"] = o.new_items;
    entry["new_tasks"] = o.new_tasks;
    entry["fetch_ms"] = o.fetch_ms;
    entry["parse_ms"] = o.parse_ms;
    entry["merge_ms"] = o.merge_ms;
    entry["filter_ms"] = o.filter_ms;
    entry["queued"] = o.tally.queued;
    entry["duplicates"] = o.tally.duplicates;
    entry["unmatched"] = o.tally.unmatched;
    entry["failed_items"] = o.tally.failed;
    entry["not_modified"] = o.not_modified;
    entry["removed"] = o.removed;
    return entry;
}

// Marks the feed when no other updater holds it or has updated it since it was listed
// (an updater running beside this one).
bool mark(int feed_id, long long listed_update) {
    char sql[256];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kMarkFree, feed_id, listed_update))
        return false;
    torvale::db::Result result = torvale::db::query(TV_SITE, kListWords, sql);
    if (result == nullptr) {
        TV_LOG("%s:%d Failed to set rss feed [%d] to updating", feed_id);
        return false;
    }
    return NAVODBNumRows(result.get()) == 1;
}

// Every feed that is not being updated, one after another. Each is locked and marked
// only while it is updated: a run over thousands of feeds holds one lock at a time, and
// a feed it has finished can be updated by anybody at once.
int update_all(DownloadRssFeedObserver observer, void *context) {
    std::vector<std::pair<int, long long>> feeds;
    {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(
            TV_SITE, kListWords,
            torvale::db::format(kListFree, static_cast<long long>(std::time(nullptr))));
        if (result == nullptr) {
            TV_LOG("%s:%d Failed to list not updating feed");
            return -1;
        }
        unsigned row = 0;
        while (NAVODBFetchRow(result.get(), &row) != -1)
            feeds.emplace_back(static_cast<int>(torvale::db::field_int(result.get(), row, "id")),
                               torvale::db::field_int(result.get(), row, "last_update"));
    }
    int done = 0;
    for (const auto &[feed_id, listed_update] : feeds) {
        FeedLock lock(feed_id);
        if (!lock.held() || !mark(feed_id, listed_update))
            continue;
        if (observer != nullptr) {
            Json::Value start(Json::objectValue);
            start["id"] = feed_id;
            start["index"] = done;
            start["count"] = static_cast<int>(feeds.size());
            observer(start, context);
        }
        Outcome o;
        update_locked(feed_id, lock, o);
        ++done;
        if (observer != nullptr)
            observer(report(feed_id, o), context);
    }
    torvale::rss::history_prune();
    DownloadEventPrune();
    return 0;
}

// One feed of a parallel run, from its lock to its report.
struct Running {
    std::unique_ptr<FeedLock> lock;
    Outcome o;
};

// A fetched answer parsed and merged; the validators kept once it is.
int parse_and_merge(int feed_id, torvale::rss::FetchResult &r, Outcome &o) {
    auto start = Clock::now();
    Json::Value doc;
    int parsed = torvale::rss::parse_text(r.body, o.url, doc);
    std::string().swap(r.body);
    o.parse_ms = ms_since(start);
    if (parsed != 1) {
        TV_LOG("%s:%d Failed to parse rss feed [%d]", feed_id);
        NLIBCErrSet(o.error = kErrNotParsed);
        return -1;
    }
    int merged = merge_and_filter(feed_id, doc, o);
    if (merged == 0)
        torvale::db::write(
            TV_SITE, kExecFailed,
            torvale::db::format(kValidators, torvale::db::escape(r.etag.c_str()).c_str(),
                                torvale::db::escape(r.last_modified.c_str()).c_str(), feed_id));
    return merged;
}

// What the fetcher handed back, merged as a feed update would merge it.
void conclude(int feed_id, torvale::rss::FetchResult &r, Outcome &o) {
    torvale::LogCapture capture;
    o.fetch_ms = r.ms;
    o.retry_after = r.retry_after;
    if (!r.error.empty()) {
        TV_LOG("%s:%d Fetch of feed [%d] ([%s]) failed: %s", feed_id,
               torvale::platform::masked_address(o.url).c_str(), r.error.c_str());
        NLIBCErrSet(o.error = kErrNotFetched);
        o.result = -1;
    } else if (r.status == 304) {
        o.not_modified = true;
        o.result = RssFeedLastUpdateSet(feed_id, static_cast<long>(std::time(nullptr)));
    } else {
        // Whatever one feed's answer costs ends that feed's update, never the run.
        o.result = torvale::guarded(TV_SITE, -1, [&] { return parse_and_merge(feed_id, r, o); });
    }
    o.error_line = capture.first();
}

// The feeds whose turn has come, with their update times as listed.
bool list_due(std::vector<torvale::rss::FetchRequest> &requests, std::map<int, long long> &listed) {
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kListWords,
        torvale::db::format(kListFetch, static_cast<long long>(std::time(nullptr))));
    if (result == nullptr) {
        TV_LOG("%s:%d Failed to list not updating feed");
        return false;
    }
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        using torvale::db::field_text;
        int id = static_cast<int>(torvale::db::field_int(result.get(), row, "id"));
        listed[id] = torvale::db::field_int(result.get(), row, "last_update");
        requests.push_back({id, field_text(result.get(), row, "url"),
                            field_text(result.get(), row, "etag"),
                            field_text(result.get(), row, "last_modified")});
    }
    return true;
}

// Every feed whose turn has come, up to `jobs` fetched at once (2 per host). Each is
// locked and marked as its transfer starts and released as soon as it is merged, as in
// the serial run: updaters beside this one, and one killed, stay correct.
int update_all_parallel(int jobs, DownloadRssFeedObserver observer, void *context) {
    torvale::db::schema_ready();
    std::vector<torvale::rss::FetchRequest> requests;
    std::map<int, long long> listed;
    if (!list_due(requests, listed))
        return -1;
    torvale::rss::FetchSettings settings = torvale::rss::fetch_settings();
    torvale::rss::FetchLimits limits;
    limits.jobs = std::max(1, jobs);
    limits.total_seconds = settings.seconds;
    limits.max_bytes = settings.max_bytes;
    std::map<int, Running> running;
    int count = static_cast<int>(requests.size()), started = 0;
    auto emit = [&](const Json::Value &entry) {
        if (observer != nullptr)
            observer(entry, context);
    };
    auto start = [&](const torvale::rss::FetchRequest &r) {
        auto lock = std::make_unique<FeedLock>(r.feed_id);
        if (!lock->held() || !mark(r.feed_id, listed[r.feed_id]))
            return false;
        Running &run = running[r.feed_id];
        run.lock = std::move(lock);
        run.o.url = r.url;
        Json::Value entry(Json::objectValue);
        entry["id"] = r.feed_id;
        entry["index"] = started++;
        entry["count"] = count;
        emit(entry);
        if (torvale::rss::feed_address(r.url.c_str()))
            return true;
        // Never fetched: recorded as a failure, reported, released.
        {
            torvale::LogCapture capture;
            TV_LOG("%s:%d Refused feed address [%s]: not http:// or https:// with a host",
                   torvale::platform::masked_address(r.url).c_str());
            run.o.error_line = capture.first();
        }
        NLIBCErrSet(run.o.error = kErrNotFetched);
        finish(r.feed_id, *run.lock, &run.o);
        emit(report(r.feed_id, run.o));
        running.erase(r.feed_id);
        return false;
    };
    auto finished = [&](torvale::rss::FetchResult &r) {
        auto it = running.find(r.feed_id);
        if (it == running.end())
            return;
        Outcome &o = it->second.o;
        Json::Value feed;
        if (feed_record(r.feed_id, feed))
            o.title = feed["title"].asString();
        conclude(r.feed_id, r, o);
        finish(r.feed_id, *it->second.lock, &o);
        Json::Value entry = report(r.feed_id, o);
        running.erase(it);
        emit(entry);
    };
    auto progress = [&](int done, int in_flight, int waiting) {
        Json::Value entry(Json::objectValue);
        entry["progress"] = true;
        entry["done"] = done;
        entry["running"] = in_flight;
        entry["waiting"] = waiting;
        emit(entry);
    };
    torvale::rss::fetch_all(requests, limits, start, finished, progress);
    torvale::rss::history_prune();
    DownloadEventPrune();
    return 0;
}

int id_lookup(const std::string &sql) {
    torvale::db::Result result = torvale::db::query(TV_SITE, kLookupWords, sql);
    if (result == nullptr)
        return -1;
    if (NAVODBNumRows(result.get()) <= 0)
        return 0;
    unsigned row = 0;
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s:%d Failed to fetch row");
        return -1;
    }
    return static_cast<int>(torvale::db::field_int(result.get(), row, "id"));
}

// Everything a failed add made: the feed row, and with it its filter and items.
void undo_add(int feed_id) {
    if (DownloadRssFeedRemove(feed_id) == -1)
        TV_LOG("%s:%d Failed to remove rss feed [%d]", feed_id);
    char sql[128];
    if (torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kClearFilters, feed_id))
        torvale::db::write(TV_SITE, kExecFailed, sql);
    DownloadRssFeedClear(feed_id);
}

int add(const char *url, const char *user, int download_all, const char *destination) {
    std::string shown = torvale::platform::masked_address(url);
    if (!torvale::rss::feed_address(url)) {
        TV_LOG("%s:%d Refused feed address [%s]: not http:// or https:// with a host",
               shown.c_str());
        return -1;
    }
    int feed_id = DownloadRssFeedGetIdByURLAndUser(url, user);
    if (feed_id == -1) {
        TV_LOG("%s:%d Failed to get feed id of url [%s] of user [%s]", shown.c_str(), user);
        return -1;
    }
    bool inserted = feed_id == 0;
    if (inserted) {
        // Refused by the unique key when another process subscribed the same address
        // meanwhile: that subscription is then this one.
        bool added = RssFeedAdd(url, user) == 0;
        feed_id = DownloadRssFeedGetIdByURLAndUser(url, user);
        inserted = added;
        if (!added && feed_id < 1) {
            TV_LOG("%s:%d Failed to add feed [%s] for user [%s]", shown.c_str(), user);
            return -1;
        }
        if (feed_id < 1) {
            TV_LOG("%s:%d Failed to get feed id of [%s]", shown.c_str());
            return -1;
        }
    }
    if (download_all != 0 && inserted) {
        DownloadRssFilterInfo filter;
        std::memset(&filter, 0, sizeof filter);
        filter.feed_id = feed_id;
        std::snprintf(filter.name, sizeof filter.name, "%s", kAllFilter);
        if (destination != nullptr) {
            std::snprintf(filter.destination, sizeof filter.destination, "%s", destination);
        } else if (DownloadUserShareGet(user, filter.destination, sizeof filter.destination) ==
                   -1) {
            TV_LOG("%s:%d Failed to get default destination of user [%s]", user);
            undo_add(feed_id);
            return -1;
        }
        if (DownloadRssFilterAdd(&filter) == -1) {
            TV_LOG("%s:%d Failed to add download all RSS filter for feed [%d]", feed_id);
            undo_add(feed_id);
            return -1;
        }
    }
    if (DownloadRssFeedUpdate(feed_id) == -1) {
        TV_LOG("%s:%d Failed to update feed, id [%d], url [%s]", feed_id, shown.c_str());
        // A subscription that existed before keeps its items and filters: a feed that
        // cannot be fetched for a minute is no reason to drop it.
        if (inserted)
            undo_add(feed_id);
        return -1;
    }
    return 0;
}

// The values of a feed's members ("id", "title", "url", "last_update", "is_updating"),
// and its user's after them.
void feed_values(DBResult_tag *result, unsigned row, Json::Value (&values)[6]) {
    using torvale::db::field_int;
    values[0] = static_cast<int>(field_int(result, row, "id"));
    values[1] = torvale::db::field_text(result, row, "title");
    values[2] = torvale::db::field_text(result, row, "url");
    values[3] = static_cast<int>(field_int(result, row, "last_update"));
    values[4] = ConvertPGBoolToInt(NAVODBFetchField(result, row, "is_updating"));
    values[5] = torvale::db::field_text(result, row, "username");
}

void feed_fill(DBResult_tag *result, unsigned row, Json::Value &value) {
    static const torvale::rss::Shape kFeed{"id", "title", "url", "last_update", "is_updating"};
    Json::Value values[6];
    feed_values(result, row, values);
    value = kFeed.make(values);
}

int list(Json::Value &out, int offset, int limit, const char *user) {
    std::string condition;
    if (user != nullptr) {
        Buffer e_user = escaped(user);
        if (e_user == nullptr)
            return -1;
        condition = torvale::db::format(kUserCondition, e_user.get());
    }
    char offset_clause[64], limit_clause[64];
    paging(offset, limit, offset_clause, limit_clause);
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kListWords,
        torvale::db::format(kList, condition.c_str(), offset_clause, limit_clause));
    if (result == nullptr)
        return -1;
    static const torvale::rss::Shape kListedFeed{"id",          "title",       "url",
                                                 "last_update", "is_updating", "username"};
    Json::Value items(Json::arrayValue);
    bool updating = false;
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        Json::Value values[6];
        feed_values(result.get(), row, values);
        updating = updating || values[4].asInt() == 1;
        items.append(kListedFeed.make(values));
    }
    std::string count_sql = torvale::db::format(kListCount, condition.c_str());
    int total = RssGetRowCount(count_sql.c_str());
    if (total == -1) {
        TV_LOG("%s:%d Failed to get row count [%s]", count_sql.c_str());
        return -1;
    }
    out["total"] = total;
    out["items"] = std::move(items);
    out["is_updating"] = updating;
    return 0;
}

// The decision members of an item row (DownloadRssItemDecisionList).
void decision_fill(DBResult_tag *result, unsigned row, Json::Value &item) {
    using torvale::db::field_text;
    item["guid"] = field_text(result, row, "guid");
    item["guid_permalink"] = ConvertPGBoolToInt(NAVODBFetchField(result, row, "guid_permalink"));
    item["outcome"] = field_text(result, row, "outcome");
    item["reason"] = field_text(result, row, "reason");
    item["tries"] = static_cast<int>(torvale::db::field_int(result, row, "tries"));
    Json::Value detail(Json::objectValue);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string text = field_text(result, row, "detail");
    if (!text.empty() &&
        (!reader->parse(text.data(), text.data() + text.size(), &detail, nullptr) ||
         !detail.isObject()))
        detail = Json::Value(Json::objectValue);
    item["decision"] = std::move(detail);
}

int item_list(int feed_id, int offset, int limit, const char *keyword, bool decisions,
              Json::Value &out) {
    if (decisions)
        torvale::db::schema_ready();
    torvale::db::Text condition(keyword != nullptr ? NAVODBEscapeStringEX3(1, kKeyword, keyword)
                                                   : nullptr);
    const char *where = condition != nullptr ? condition.get() : "";
    char offset_clause[64], limit_clause[64];
    paging(offset, limit, offset_clause, limit_clause);
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kListWords,
        torvale::db::format(kItemList, feed_id, where, offset_clause, limit_clause));
    if (result == nullptr)
        return -1;
    Json::Value items(Json::arrayValue);
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        using torvale::db::field_int;
        using torvale::db::field_text;
        Json::Value item(Json::objectValue);
        item["id"] = static_cast<int>(field_int(result.get(), row, "id"));
        item["feed_id"] = static_cast<int>(field_int(result.get(), row, "feed_id"));
        for (const char *key : {"title", "url", "link"})
            item[key] = field_text(result.get(), row, key);
        item["date"] = static_cast<int>(field_int(result.get(), row, "date"));
        item["size"] = std::strtod(field_text(result.get(), row, "size"), nullptr);
        item["is_new"] = ConvertPGBoolToInt(NAVODBFetchField(result.get(), row, "is_new"));
        if (decisions)
            decision_fill(result.get(), row, item);
        items.append(std::move(item));
    }
    std::string count_sql = torvale::db::format(kItemCount, feed_id, where);
    int total = RssGetRowCount(count_sql.c_str());
    if (total == -1) {
        TV_LOG("%s:%d Failed to get row count [%s]", count_sql.c_str());
        return -1;
    }
    out["total"] = total;
    out["items"] = std::move(items);
    return 0;
}

int list_not_updating(Json::Value &out, const char *id_list) {
    std::string condition;
    if (id_list != nullptr) {
        if (!torvale::rss::id_list(id_list)) {
            TV_LOG("%s:%d invalid format of ids [%s]", id_list);
            return -1;
        }
        condition = torvale::db::format(kInList, id_list);
    }
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kListWords, torvale::db::format(kNotUpdating, condition.c_str()));
    if (result == nullptr)
        return -1;
    Json::Value ids(Json::arrayValue);
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1)
        ids.append(static_cast<int>(torvale::db::field_int(result.get(), row, "id")));
    out.swap(ids);
    return 0;
}

int outcome_list(Json::Value &out, const char *user) {
    torvale::db::schema_ready();
    std::string condition;
    if (user != nullptr)
        condition = torvale::db::format(kUserCondition, torvale::db::escape(user).c_str());
    torvale::db::Result result =
        torvale::db::query(TV_SITE, kListWords, torvale::db::format(kOutcomes, condition.c_str()));
    if (result == nullptr)
        return -1;
    Json::Value items(Json::arrayValue);
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        using torvale::db::field_int;
        Json::Value item(Json::objectValue);
        item["id"] = static_cast<int>(field_int(result.get(), row, "id"));
        item["last_outcome"] = torvale::db::field_text(result.get(), row, "last_outcome");
        item["last_error"] = torvale::db::field_text(result.get(), row, "last_error");
        item["failures"] = static_cast<int>(field_int(result.get(), row, "failures"));
        item["next_try"] = static_cast<int>(field_int(result.get(), row, "next_try"));
        items.append(std::move(item));
    }
    out["items"] = std::move(items);
    return 0;
}

// Runs `body` into a copy of `value`, so that a failure leaves the caller's value.
template <typename Body> int into(Json::Value &value, Body body) {
    Json::Value built(Json::objectValue);
    if (body(built) != 0)
        return -1;
    value.swap(built);
    return 0;
}

} // namespace

namespace torvale::rss {

bool id_list(const char *ids) noexcept {
    if (ids == nullptr || ids[0] == '\0')
        return false;
    bool digit = false;
    for (const char *p = ids; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9')
            digit = true;
        else if (*p == ',' && digit)
            digit = false;
        else
            return false;
    }
    return digit;
}

} // namespace torvale::rss

TORVALE_API int DownloadRssFeedTitleUpdate(int feed_id, const char *title) noexcept {
    if (title == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    if (title[0] == '\0')
        return 0;
    Buffer e_title = escaped(title);
    if (e_title == nullptr)
        return -1;
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string sql = torvale::db::format(kTitleUpdate, e_title.get(), feed_id);
        return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int DownloadRssFeedTitleSet(int feed_id, const char *title) noexcept {
    if (title == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    Buffer e_title = escaped(title);
    if (e_title == nullptr)
        return -1;
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string sql = torvale::db::format(kTitleSet, e_title.get(), feed_id);
        return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int DownloadRssFeedAdd(const char *url, const char *user, int download_all,
                                   const char *destination) noexcept {
    if (url == nullptr || user == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return add(url, user, download_all, destination); });
}

TORVALE_API int DownloadRssFeedUpdate(int feed_id) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        Outcome o;
        return update(feed_id, o);
    });
}

TORVALE_API int DownloadRssFeedUpdateNoFlagCheck(int feed_id) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        Outcome o;
        return update_marked(feed_id, o);
    });
}

TORVALE_API int DownloadRssFeedUpdateAll(void) noexcept {
    return DownloadRssFeedUpdateAllReport(nullptr, nullptr);
}

TORVALE_API int DownloadRssFeedUpdateAllReport(DownloadRssFeedObserver observer,
                                               void *context) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return update_all(observer, context); });
}

TORVALE_API int DownloadRssFeedUpdateAllParallel(int jobs, DownloadRssFeedObserver observer,
                                                 void *context) noexcept {
    return torvale::guarded(TV_SITE, -1,
                            [&] { return update_all_parallel(jobs, observer, context); });
}

TORVALE_API int DownloadRssFeedRecover(void) noexcept {
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kRecover,
                                   static_cast<unsigned>(kLockClass)))
        return -1;
    return torvale::db::write(TV_SITE, kExecFailed, sql);
}

TORVALE_API int DownloadRssFeedGetIdByURLAndUser(const char *url, const char *user) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        Buffer e_url = escaped(url);
        Buffer e_user = e_url != nullptr ? escaped(user) : nullptr;
        if (e_user == nullptr)
            return -1;
        return id_lookup(torvale::db::format(kIdByUrlAndUser, e_url.get(), e_user.get()));
    });
}

TORVALE_API int DownloadRssFeedGetIdByURL(const char *url) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        Buffer e_url = escaped(url);
        if (e_url == nullptr)
            return -1;
        return id_lookup(torvale::db::format(kIdByUrl, e_url.get()));
    });
}

TORVALE_API int DownloadRssFeedGet(int feed_id, Json::Value &value) noexcept {
    return RssDBRowGet("rss_feed", feed_id, value, feed_fill);
}

TORVALE_API int DownloadRssFeedList(Json::Value &value, int offset, int limit,
                                    const char *user) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return into(value, [&](Json::Value &out) { return list(out, offset, limit, user); });
    });
}

TORVALE_API int DownloadRssFeedOutcomeList(Json::Value &value, const char *user) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return into(value, [&](Json::Value &out) { return outcome_list(out, user); });
    });
}

TORVALE_API int DownloadRssFeedListNotUpdating(Json::Value &ids, const char *id_list) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return list_not_updating(ids, id_list); });
}

TORVALE_API int DownloadRssFeedSetUpdating(const char *id_list) noexcept {
    if (id_list == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    if (!torvale::rss::id_list(id_list)) {
        TV_LOG("%s:%d invalid format of ids [%s]", id_list);
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string sql = torvale::db::format(kSetUpdating, id_list);
        return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int DownloadRssFeedRemove(int feed_id) noexcept {
    if (feed_id < 1) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    int deleted = RssDBRemove("rss_feed", feed_id);
    // An update of the feed under way notices that it is gone and stores nothing more;
    // waiting for its lock lets the caller's clearing of the items come after it.
    if (deleted > 0)
        torvale::guarded(TV_SITE, 0, [&] {
            FeedLock wait(feed_id, true);
            return 0;
        });
    return deleted;
}

TORVALE_API int DownloadRssFeedClear(int feed_id) noexcept {
    char sql[128];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kClear, feed_id))
        return -1;
    if (torvale::db::write(TV_SITE, kExecFailed, sql) == -1)
        return -1;
    // What the feed remembered as seen goes with its items.
    if (torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kClearSeen, feed_id))
        torvale::db::write(TV_SITE, kExecFailed, sql);
    return 0;
}

TORVALE_API int DownloadRssItemList(int feed_id, int offset, int limit, const char *keyword,
                                    Json::Value &value) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return into(value, [&](Json::Value &out) {
            return item_list(feed_id, offset, limit, keyword, false, out);
        });
    });
}

TORVALE_API int DownloadRssItemDecisionList(int feed_id, int offset, int limit, const char *keyword,
                                            Json::Value &value) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return into(value, [&](Json::Value &out) {
            return item_list(feed_id, offset, limit, keyword, true, out);
        });
    });
}
