// The series filters in a feed's evaluation: before the phrase filters, every new item
// whose name reads as an episode of a show its owner follows is decided by that series,
// under the owner's lock, against what the series has from all the owner's feeds. A
// release taken becomes a task, its history rows and its episode rows in one
// transaction, so that an episode is queued once however many updaters run.
#include <algorithm>
#include <ctime>
#include <functional>
#include <json/json.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "rss/rss_history.h"
#include "rss/rss_internal.h"
#include "rss/series.h"
#include "rss/series_check.h"
#include "rss/series_store.h"
#include "torvale/event.h"
#include "torvale/rss.h"
#include "torvale/task.h"

namespace {

// Decides, for one feed, every new item whose title reads as an episode of one of the owner's
// series, before the phrase filters see it. check loads the series that apply to the feed and
// takes the owner's lock. Under it, it reads the held episode rows, the new items and the history
// hits of the claimed releases. sweep first queues the episodes whose wait has expired, then
// decide runs over the claims in sorted order. Each claim ends as a take (task, history and
// episode rows together), a wait (episode row holding the candidate), a skip or a duplicate. Run
// carries the held maps, hits and decisions from one claim to the next, so each claim is decided
// against the earlier ones, and store finally writes all decisions and newly seen episodes, which
// turns the items old.
constexpr char kLogUnit[] = "series_check";

// The log formats handed to every query here: one for a failed connection, one for a failed
// statement with its text and error.
constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

// Joins the owner and the feed URL onto each new item, so every claim can build its history keys
// without a second query.
constexpr char kNewItems[] =
    "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, f.username, f.url AS feed_url FROM "
    "rss_item i JOIN rss_feed f ON f.id=i.feed_id WHERE i.feed_id=%d AND i.is_new='t'";
// One upsert for all episode keys a release touches. A conflict on (series_id, episode) overwrites
// every column, so the stored row always ends up as the in-memory Held after series_apply,
// including a "seen" row turning into "have" or "waiting".
constexpr char kEpisodeRows[] =
    "INSERT INTO rss_series_episode (series_id, episode, season, number, state, resolution, "
    "source, revision, upgrades, revisions, task_id, title, decided, wait_until, candidate) "
    "VALUES %s ON CONFLICT (series_id, episode) DO UPDATE SET season=EXCLUDED.season, "
    "number=EXCLUDED.number, state=EXCLUDED.state, resolution=EXCLUDED.resolution, "
    "source=EXCLUDED.source, revision=EXCLUDED.revision, upgrades=EXCLUDED.upgrades, "
    "revisions=EXCLUDED.revisions, task_id=EXCLUDED.task_id, title=EXCLUDED.title, "
    "decided=EXCLUDED.decided, wait_until=EXCLUDED.wait_until, candidate=EXCLUDED.candidate";
// task_id is formatted with %s so it can take either NULL or the currval expression below; the
// caller escapes every string.
constexpr char kEpisodeRow[] = "(%d, '%s', %d, %d, '%s', '%s', '%s', %d, %d, %d, %s, '%s', %lld, "
                               "%lld, '%s')";
// The task this session has just added, in the transaction that added it.
constexpr char kThisTask[] = "currval(pg_get_serial_sequence('download_queue', 'task_id'))";
// DO NOTHING means a seen row never replaces an episode row that already exists in any state,
// including one this same run has just written as "have" or "waiting".
constexpr char kSeenRows[] = "INSERT INTO rss_series_episode (series_id, episode, season, number, "
                             "state) VALUES %s ON CONFLICT DO NOTHING";
constexpr char kSeenRow[] = "(%d, '%s', %d, %d, 'seen')";
// One statement records every decision and clears is_new, so all decided items leave the new set
// together.
constexpr char kDecisions[] =
    "UPDATE rss_item i SET outcome=v.outcome, reason=v.reason, detail=v.detail, is_new=false FROM "
    "(VALUES %s) AS v(id, outcome, reason, detail) WHERE i.id=v.id";
// outcome is always one of the fixed words set in this file; reason and detail are escaped by
// store.
constexpr char kDecisionRow[] = "(%d, '%s', '%s', '%s')";

using torvale::rss::HeldMap;
using torvale::rss::HistoryKey;
using torvale::rss::ReleaseName;
using torvale::rss::Series;
using torvale::rss::Verdict;

// A new item of the feed that a series claims.
struct Claim {
    int item_id = 0;
    std::string title, url, guid, feed_url;
    bool permalink = false;
    ReleaseName release;
    // Points into the series vector owned by check, so a Claim is only valid while that call runs.
    const Series *series = nullptr;
    // Built by item_keys from url, guid, permalink and feed URL; known_release adds a "task:" key
    // for the URL on top of these.
    std::vector<HistoryKey> keys;
    std::string first; // the first episode key, read once for the sort
};

struct Decision {
    int item_id = 0;
    std::string outcome, reason;
    Json::Value detail{Json::objectValue};
};

// The state of one check call, shared by sweep, decide, take, wait and store.
struct Run {
    int feed_id = 0;
    std::string user;
    long long now = 0;
    // Per series id, episode key to Held, loaded from the database and updated only after each
    // write succeeds. Each later claim is therefore decided against what earlier ones stored.
    std::map<int, HeldMap> held;
    std::vector<Decision> decisions;
    // Filled only where series_seen adds the same key to held, so store's held.at lookups always
    // find a row.
    std::set<std::pair<int, std::string>> seen; // (series, episode) aired, not had
    // Starts from history_find; take adds each queued release's keys, so a second item of that
    // release later in this run reads as a duplicate.
    std::map<HistoryKey, torvale::rss::HistoryHit> hits;
    torvale::rss::Tally tally;
};

// One-line JSON, used for the candidate and detail text columns.
std::string compact(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The fields stored as a waiting episode's candidate. claim_of reads exactly these back, so the
// two must change together; the title lets release_name_read rebuild the release.
Json::Value candidate_of(const Claim &c, int feed_id) {
    Json::Value v(Json::objectValue);
    v["item_id"] = c.item_id;
    v["title"] = c.title;
    v["url"] = c.url;
    v["guid"] = c.guid;
    v["permalink"] = c.permalink;
    v["feed_url"] = c.feed_url;
    v["feed_id"] = feed_id;
    return v;
}

// Rebuilds a claim from a stored candidate. The series comes from the caller, not the JSON, and
// first stays empty because only the sort in read_claims uses it.
Claim claim_of(const Json::Value &candidate, const Series &s) {
    Claim c;
    c.item_id = candidate["item_id"].asInt();
    c.title = candidate["title"].asString();
    c.url = candidate["url"].asString();
    c.guid = candidate["guid"].asString();
    c.permalink = candidate["permalink"].asBool();
    c.feed_url = candidate["feed_url"].asString();
    c.release = torvale::rss::release_name_read(c.title);
    c.series = &s;
    c.keys = torvale::rss::item_keys(c.url, c.guid, c.permalink, c.feed_url);
    return c;
}

// Every outcome carries the series, episode text, quality and parsed release in detail; callers
// add their own members after this.
Decision decision(const Claim &c, const char *outcome, const std::string &reason) {
    Decision d;
    d.item_id = c.item_id;
    d.outcome = outcome;
    d.reason = reason;
    d.detail["series_id"] = c.series->id;
    d.detail["series"] = c.series->name;
    d.detail["episode"] = torvale::rss::release_episode_text(c.release);
    d.detail["quality"] =
        torvale::rss::release_quality_text(c.release.resolution, c.release.source);
    d.detail["release"] = torvale::rss::release_name_json(c.release);
    return d;
}

// The rows of the series' episodes that the release changes, as `after` has them.
std::string episode_rows(const Claim &c, const HeldMap &after, bool task) {
    std::string rows;
    for (const std::string &key : torvale::rss::episode_keys(c.release)) {
        // series_apply has just inserted every key of episode_keys(c.release) into after, so at()
        // finds each one. A double episode such as S01E01E02 gives two rows.
        const torvale::rss::Held &h = after.at(key);
        // A taken episode has a null candidate and is stored as empty text, which series_episodes
        // reads back as no candidate.
        std::string candidate = h.candidate.isNull() ? "" : compact(h.candidate);
        // decided is stamped with the wall clock at write time, while wait_until comes from
        // run.now through series_apply.
        rows +=
            (rows.empty() ? "" : ", ") +
            torvale::db::format(
                kEpisodeRow, c.series->id, torvale::db::escape(key.c_str()).c_str(), h.season,
                h.number, h.state.c_str(), h.quality.resolution.c_str(), h.quality.source.c_str(),
                h.revision, h.upgrades, h.revisions, task ? kThisTask : "NULL",
                torvale::db::escape(c.title.c_str()).c_str(),
                static_cast<long long>(std::time(nullptr)), static_cast<long long>(h.wait_until),
                torvale::db::escape(candidate.c_str()).c_str());
    }
    return torvale::db::format(kEpisodeRows, rows.c_str());
}

// Queues the release: the task, its history rows and the episode rows commit together.
void take(Run &run, const Claim &c, const Verdict &v) {
    // A reference, so the swap below publishes the new state into run.held.
    HeldMap &held = run.held[c.series->id];
    // Works on a copy, so a failed transaction leaves held as it was and later claims of the
    // episode are decided against the old state.
    HeldMap after = held;
    // The task id is not known until the transaction commits, so 0 goes in here and the real id is
    // filled in after it.
    torvale::rss::series_apply(*c.series, c.release, v, 0, run.now, Json::Value(), after);
    // With task true, each row's task_id is the currval of the queue's sequence, which is the task
    // that the same transaction adds first.
    std::string rows = episode_rows(c, after, true);
    torvale::LogCapture capture;
    torvale::rss::RssOrigin origin;
    // history_queue runs the lambda inside the transaction that also writes the history rows;
    // returning -1 from it makes the whole call fail. The task must be added before the rows,
    // because currval only has a value once this session has drawn from the sequence.
    long long task = torvale::rss::history_queue(run.user, c.keys, run.feed_id, c.title, [&] {
        if (DownloadTaskAddWithDst(run.user.c_str(), c.url.c_str(),
                                   c.series->destination.c_str()) == -1)
            return -1;
        return torvale::db::write(TV_SITE, torvale::db::kExecFailed, rows) == -1 ? -1 : 0;
    });
    // Nothing of held or hits is changed on failure, so another item of the same release may still
    // be tried later in this run.
    if (task == -1) {
        TV_LOG("%s:%d Failed to add task, user [%s], url [%s], dst [%s]", run.user.c_str(),
               c.url.c_str(), c.series->destination.c_str());
        Decision d =
            decision(c, "failed", "episode: the task was not created (" + capture.first() + ")");
        d.detail["error"] = capture.first();
        run.decisions.push_back(std::move(d));
        ++run.tally.failed;
        return;
    }
    // Puts the committed task id into the copy's rows before it replaces held.
    for (const std::string &key : torvale::rss::episode_keys(c.release))
        after[key].task_id = task;
    held.swap(after);
    // Only the item's own keys are added; emplace keeps an earlier hit for the same key.
    for (const HistoryKey &key : c.keys)
        run.hits.emplace(key, torvale::rss::HistoryHit{run.now, task});
    Decision d = decision(c, "queued", v.reason);
    d.detail["task_id"] = Json::Int64(task);
    d.detail["upgrade"] = v.upgrade;
    d.detail["revision"] = v.revision;
    run.decisions.push_back(std::move(d));
    ++run.tally.queued;
}

// Waits for a better release: the best one so far is the episode's candidate.
void wait(Run &run, const Claim &c, const Verdict &v) {
    // Shared with take and decide through run.held.
    HeldMap &held = run.held[c.series->id];
    std::vector<std::string> keys = torvale::rss::episode_keys(c.release);
    // The candidate it replaces is no longer waited on.
    if (auto h = held.find(keys.front()); h != held.end() && h->second.state == "waiting") {
        // The earlier candidate's item gets a new "skipped" decision; if both are written, the
        // later kDecisions row for that item is the one left standing.
        Claim old = claim_of(h->second.candidate, *c.series);
        run.decisions.push_back(decision(
            old, "skipped",
            "episode: a better release of " + keys.front() + " came in the wait (" +
                torvale::rss::release_quality_text(c.release.resolution, c.release.source) + ")"));
    }
    // On a copy, as in take, so a failed write leaves the episode's wait as it was.
    HeldMap after = held;
    // series_apply keeps wait_until when the episode is already waiting, so a better candidate
    // replaces the old one without extending the wait.
    torvale::rss::series_apply(*c.series, c.release, v, 0, run.now, candidate_of(c, run.feed_id),
                               after);
    // The wait is a single upsert with no task, so it needs no transaction.
    if (torvale::db::write(TV_SITE, torvale::db::kExecFailed, episode_rows(c, after, false)) ==
        -1) {
        run.decisions.push_back(decision(c, "failed", "episode: the wait was not stored"));
        ++run.tally.failed;
        return;
    }
    held.swap(after);
    run.decisions.push_back(decision(c, "waiting", v.reason));
    ++run.tally.duplicates;
}

// True after recording a duplicate decision when any of the claim's keys, or "task:" plus its URL,
// is among the hits. Hits come both from earlier runs through history_find and from takes in this
// run.
bool known_release(Run &run, const Claim &c) {
    std::vector<HistoryKey> keys = c.keys;
    keys.push_back({"task:" + c.url, ""});
    for (const HistoryKey &key : keys)
        if (auto hit = run.hits.find(key); hit != run.hits.end()) {
            Decision d = decision(c, "duplicate",
                                  "episode: this release was queued already as task " +
                                      std::to_string(hit->second.task_id) + " (" + key.key + ")");
            d.detail["key"] = key.key;
            run.decisions.push_back(std::move(d));
            ++run.tally.duplicates;
            return true;
        }
    return false;
}

// Claims already queued by history never reach series_decide, so they cannot change held.
void decide(Run &run, const Claim &c) {
    if (known_release(run, c))
        return;
    HeldMap &held = run.held[c.series->id];
    Verdict v = torvale::rss::series_decide(*c.series, c.release, held);
    if (v.kind == Verdict::take) {
        take(run, c, v);
    } else if (v.kind == Verdict::wait) {
        wait(run, c, v);
    } else {
        // The keys recorded here are the ones series_seen is about to add: absent keys of a
        // non-pack release with a season. For example, a skipped S02E03 that is not held becomes a
        // seen row (series, S02E03, 2, 3).
        for (const std::string &key : torvale::rss::episode_keys(c.release))
            if (held.count(key) == 0 && !c.release.pack && c.release.season >= 0)
                run.seen.emplace(c.series->id, key);
        torvale::rss::series_seen(c.release, held);
        run.decisions.push_back(decision(c, "skipped", v.reason));
        ++run.tally.duplicates;
    }
}

// Episodes whose wait is over: their best release is queued now.
void sweep(Run &run, const std::vector<Series> &series) {
    // Runs before any claim is decided, so a new item of an episode whose wait just ended is
    // decided against the release queued here.
    for (const Series &s : series) {
        std::vector<Json::Value> due;
        // Candidates are copied out first because the loop below erases entries of the same map.
        for (const auto &[key, h] : run.held[s.id])
            if (h.state == "waiting" && h.wait_until <= run.now)
                due.push_back(h.candidate);
        for (const Json::Value &candidate : due) {
            Claim c = claim_of(candidate, s);
            // Dropping the waiting rows makes series_decide treat the episode as not held, so the
            // stored candidate is judged as if it were new.
            for (const std::string &key : torvale::rss::episode_keys(c.release))
                run.held[s.id].erase(key);
            // A copy with no wait, so episode_decide answers take instead of wait again.
            Series over = s;
            over.wait_minutes = 0; // the wait is over: decided as without one
            Verdict v = torvale::rss::series_decide(over, c.release, run.held[s.id]);
            // Only a take is acted on here.
            if (v.kind == Verdict::take)
                take(run, c, v);
        }
    }
}

// Appends the feed's new items that a series claims, sorted for decide; false only when the query
// fails.
bool read_claims(Run &run, const std::vector<Series> &series, std::vector<Claim> &claims) {
    torvale::db::Result result =
        torvale::db::query(TV_SITE, kWords, torvale::db::format(kNewItems, run.feed_id));
    if (result == nullptr)
        return false;
    unsigned row = 0;
    using torvale::db::field_text;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        Claim c;
        c.title = field_text(result.get(), row, "title");
        c.release = torvale::rss::release_name_read(c.title);
        // The first matching series in the order series_of_feed returns, which is by id.
        auto s = std::find_if(series.begin(), series.end(), [&](const Series &x) {
            return torvale::rss::series_matches(x, c.release);
        });
        // A name read as no episode of a followed show is the phrase filters' alone.
        if (s == series.end() || torvale::rss::episode_keys(c.release).empty())
            continue;
        c.series = &*s;
        c.item_id = static_cast<int>(torvale::db::field_int(result.get(), row, "id"));
        c.url = field_text(result.get(), row, "url");
        c.guid = field_text(result.get(), row, "guid");
        // guid_permalink comes back as a database boolean, so it is converted rather than read as
        // text.
        c.permalink =
            ConvertPGBoolToInt(NAVODBFetchField(result.get(), row, "guid_permalink")) == 1;
        c.feed_url = field_text(result.get(), row, "feed_url");
        c.keys = torvale::rss::item_keys(c.url, c.guid, c.permalink, c.feed_url);
        claims.push_back(std::move(c));
    }
    // The best release of an episode first: the others are then decided against it; the
    // packs after the episodes.
    for (Claim &c : claims)
        c.first = torvale::rss::episode_keys(c.release).front();
    // Sorts by series, non-packs before packs (false before true), episode key, quality and
    // revision descending, with the URL as tie-break. For S01E05, a 1080p WEB-DL (rank 43) comes
    // before a 720p HDTV (rank 31), so the 1080p is decided first and the 720p is then judged
    // against it.
    std::sort(claims.begin(), claims.end(), [](const Claim &a, const Claim &b) {
        auto key = [](const Claim &c) {
            return std::make_tuple(
                c.series->id, c.release.pack, std::cref(c.first),
                -torvale::rss::quality_rank({c.release.resolution, c.release.source}),
                -c.release.revision, std::cref(c.url));
        };
        return key(a) < key(b);
    });
    return true;
}

// Two separate writes, both attempted even when the first fails; true only if neither failed.
bool store(const Run &run) {
    std::string rows;
    for (const Decision &d : run.decisions)
        rows += (rows.empty() ? "" : ", ") +
                torvale::db::format(kDecisionRow, d.item_id, d.outcome.c_str(),
                                    torvale::db::escape(d.reason.c_str()).c_str(),
                                    torvale::db::escape(compact(d.detail).c_str()).c_str());
    std::string seen;
    for (const auto &[id, key] : run.seen) {
        // decide adds a pair to seen only where series_seen adds that key to held, so at() finds
        // it.
        const torvale::rss::Held &h = run.held.at(id).at(key);
        seen += (seen.empty() ? "" : ", ") +
                torvale::db::format(kSeenRow, id, torvale::db::escape(key.c_str()).c_str(),
                                    h.season, h.number);
    }
    bool ok =
        rows.empty() || torvale::db::write(TV_SITE, torvale::db::kExecFailed,
                                           torvale::db::format(kDecisions, rows.c_str())) != -1;
    return (seen.empty() ||
            torvale::db::write(TV_SITE, torvale::db::kExecFailed,
                               torvale::db::format(kSeenRows, seen.c_str())) != -1) &&
           ok;
}

// Returns 0 when the feed's items were decided or no series applies, and -1 otherwise, leaving
// every item new.
int check(int feed_id, torvale::rss::Tally &tally) {
    torvale::db::schema_ready();
    std::vector<Series> series;
    if (!torvale::rss::series_of_feed(feed_id, series))
        return -1;
    // With no series, nothing is claimed and every item is left to the phrase filters.
    if (series.empty())
        return 0;
    Run run;
    run.feed_id = feed_id;
    // series_of_feed joins on the feed's owner, so every series here has the same user.
    run.user = series.front().user;
    run.now = static_cast<long long>(std::time(nullptr));
    // What the series have is read, and changed, under the owner's lock.
    torvale::rss::UserLock lock(run.user);
    std::vector<Claim> claims;
    std::vector<int> ids;
    for (const Series &s : series)
        ids.push_back(s.id);
    // Without the lock nothing is read or decided, and the items stay new for the next evaluation.
    if (!lock.held() || !torvale::rss::series_episodes(ids, run.held) ||
        !read_claims(run, series, claims))
        return -1;
    std::set<HistoryKey> keys;
    std::set<std::string> urls;
    for (const Claim &c : claims) {
        keys.insert(c.keys.begin(), c.keys.end());
        urls.insert(c.url);
    }
    // Only claims need history, but sweep still runs when there are none.
    if (!claims.empty() && !torvale::rss::history_find(run.user, keys, urls, run.hits))
        return -1;
    sweep(run, series);
    for (const Claim &c : claims)
        decide(run, c);
    // Copied before store, so the caller has the counts even when storing fails.
    tally = run.tally;
    if (!store(run)) {
        TV_LOG("%s:%d Failed to store the decisions of feed [%d]", feed_id);
        return -1;
    }
    return 0;
}

} // namespace

namespace torvale::rss {

// tally is cleared before the call, so a run that fails early leaves zero counts instead of the
// caller's old ones.
int series_check(int feed_id, Tally &tally) noexcept {
    tally = {};
    return torvale::guarded(TV_SITE, -1, [&] { return check(feed_id, tally); });
}

} // namespace torvale::rss
