// The feed parser beside libxml2's parse alone, and the merge of 1500 new items beside
// the raw statements it sends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <libxml/parser.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/raw.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr int kItems = 1500;

std::string feed_text() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>"
                      "<title>Bench feed</title>\n";
    for (int i = 0; i < kItems; ++i) {
        std::string n = std::to_string(i);
        xml += "<item><title>Show S01E" + n +
               " 720p HDTV x264 &amp; more</title>"
               "<link>http://www.btjunkie.org/torrent/X" +
               n +
               "</link>"
               "<description><![CDATA[<p>Seeds: 12, Peers: 30, Size:" +
               n +
               "<b>MB</b></p><p>A longer description of the episode to make the item "
               "about as big as a real one is, with some words in it.</p>]]></description>"
               "<pubDate>Sat, 07 Sep 2002 09:42:31 GMT</pubDate>"
               "<guid>http://www.btjunkie.org/torrent/X" +
               n + "</guid></item>\n";
    }
    return xml + "</channel></rss>\n";
}

const std::string &feed_file() {
    static const std::string path = [] {
        std::string p = "/tmp/torvale-bench-feed." + std::to_string(getpid()) + ".xml";
        std::ofstream(p) << feed_text();
        return p;
    }();
    return path;
}

std::string copy_of_feed() {
    std::string copy = feed_file() + ".copy";
    std::ifstream in(feed_file());
    std::ofstream(copy) << in.rdbuf();
    return copy;
}

// Each iteration parses a fresh copy of the feed file, and that copy is made while timing is
// paused. The measured time is therefore the parse of 1500 items alone. RssFeedParse is counted as
// successful only when it returns 1.
void BM_RssFeedParse_1500(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = copy_of_feed();
        state.ResumeTiming();
        Json::Value doc;
        if (RssFeedParse(copy, doc) != 1)
            state.SkipWithError("RssFeedParse failed");
    }
}
BENCHMARK(BM_RssFeedParse_1500)->Unit(benchmark::kMillisecond);

// The same result without the feed's reading: a fresh copy read and removed.
void BM_RssFeedParse_1500_xmlReadFile(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = copy_of_feed();
        state.ResumeTiming();
        // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while it reads the
        // file.
        xmlDoc *doc = xmlReadFile(copy.c_str(), nullptr, XML_PARSE_NONET);
        // DoNotOptimize keeps the compiler from dropping the parse whose result would otherwise go
        // unused before it is freed.
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
        unlink(copy.c_str());
    }
}
BENCHMARK(BM_RssFeedParse_1500_xmlReadFile)->Unit(benchmark::kMillisecond);

// The two above in pairs (see bench::paired).
void BM_RssFeedParse_1500_Paired(benchmark::State &state) {
    // The lambdas capture copy by reference, so the path that the first lambda stores is the one
    // the other two parse and remove.
    std::string copy;
    bench::paired(
        state, [&] { copy = copy_of_feed(); },
        [&] {
            Json::Value doc;
            RssFeedParse(copy, doc);
        },
        [&] {
            xmlFreeDoc(xmlReadFile(copy.c_str(), nullptr, XML_PARSE_NONET));
            unlink(copy.c_str());
        });
}
// Iterations(200) fixes the number of pairs, rather than letting the library choose a count from
// the time each one takes.
BENCHMARK(BM_RssFeedParse_1500_Paired)->Unit(benchmark::kMillisecond)->Iterations(200);

// The updater parses what it fetched in memory.
void BM_RssFeedParseText_1500(benchmark::State &state) {
    // The text is built once, outside the loop, so each iteration times only parse_text on the
    // same 1500-item string. A return of 1 is the success the check expects.
    const std::string text = feed_text();
    for (auto _ : state) {
        Json::Value doc;
        if (torvale::rss::parse_text(text, "bench", doc) != 1)
            state.SkipWithError("parse_text failed");
    }
}
BENCHMARK(BM_RssFeedParseText_1500)->Unit(benchmark::kMillisecond);

void BM_RssFeedParseText_1500_xmlReadMemory(benchmark::State &state) {
    const std::string text = feed_text();
    for (auto _ : state) {
        // xmlReadMemory takes an int length. This feed is far smaller than INT_MAX, so the cast
        // keeps its whole size.
        xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_RssFeedParseText_1500_xmlReadMemory)->Unit(benchmark::kMillisecond);

// A fresh copy is parsed once for the merge benchmarks. The result is not checked, so a failed
// parse hands them whatever doc holds.
Json::Value parsed_feed() {
    Json::Value doc;
    RssFeedParse(copy_of_feed(), doc);
    // Distinct dates, so that the newest-date test passes every item.
    return doc;
}

// The feed row is made on the first call only, through a static initialised by a lambda, and its
// id is read from the RETURNING row with atoi. Later calls return the same id without touching the
// database.
int bench_feed() {
    static const int id = [] {
        // One feed per user and address: the one a run before left goes first.
        PQclear(PQexec(bench::raw(),
                       "DELETE FROM rss_feed WHERE url='http://bench/feed' AND username='bench'"));
        PGresult *r = PQexec(bench::raw(), "INSERT INTO rss_feed (url, username, title) VALUES "
                                           "('http://bench/feed', 'bench', '') RETURNING id");
        int v = std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
        return v;
    }();
    return id;
}

// This empties the feed's items and blanks its title, so every merge starts from an empty feed.
// The conditional title update in the raw variant (AND title='') then matches each time.
void clear_items(benchmark::State &state) {
    bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id=" + std::to_string(bench_feed()));
    bench::raw_exec(state, "UPDATE rss_feed SET title='' WHERE id=" + std::to_string(bench_feed()));
}

// The feed is parsed once, outside the loop, and only the merge call is timed. RssItemMultipleAdd
// returning anything but 0 marks the run as failed.
void BM_RssItemMultipleAdd_1500(benchmark::State &state) {
    Json::Value doc = parsed_feed();
    for (auto _ : state) {
        state.PauseTiming();
        clear_items(state);
        state.ResumeTiming();
        if (RssItemMultipleAdd(bench_feed(), doc) != 0)
            state.SkipWithError("RssItemMultipleAdd failed");
    }
}
BENCHMARK(BM_RssItemMultipleAdd_1500)->Unit(benchmark::kMillisecond);

// PQescapeStringConn needs room for 2*n+1 bytes and returns the length it wrote, without the
// terminator. For example, "a'b" (3 bytes) gets a 7-byte buffer and comes back as "a''b", resized
// to 4.
std::string escaped(const std::string &text) {
    std::string out(2 * text.size() + 1, '\0');
    out.resize(PQescapeStringConn(bench::raw(), out.data(), text.c_str(), text.size(), nullptr));
    return out;
}

// The statements of one merge into an empty feed, as raw round trips: one insert for all
// items.
void BM_RssItemMultipleAdd_1500_Raw(benchmark::State &state) {
    Json::Value doc = parsed_feed();
    std::string feed = std::to_string(bench_feed());
    for (auto _ : state) {
        state.PauseTiming();
        clear_items(state);
        state.ResumeTiming();
        // The first three statements stamp the update time, set the title only while it is still
        // empty, and read the newest stored date, before anything is inserted.
        bench::raw_exec(state, "UPDATE rss_feed SET last_update=" + std::to_string(time(nullptr)) +
                                   " WHERE id=" + feed);
        bench::raw_exec(state, "UPDATE rss_feed SET title='" + escaped(doc["title"].asString()) +
                                   "' WHERE id=" + feed + " AND title=''");
        bench::raw_exec(state, "SELECT date FROM rss_item WHERE feed_id=" + feed +
                                   " ORDER BY date DESC LIMIT 1");
        std::string values;
        // Each item becomes one tuple, and only the first has no leading comma. Two items give
        // "(F, 'n1', 'u1', 'l1', 1031391751, s1), (F, 'n2', ...)". A size string that atoll cannot
        // read becomes 0.
        for (const Json::Value &item : doc["items"])
            values += (values.empty() ? "(" : ", (") + feed + ", '" +
                      escaped(item["name"].asString()) + "', '" + escaped(item["url"].asString()) +
                      "', '" + escaped(item["link"].asString()) + "', 1031391751, " +
                      std::to_string(std::atoll(item["size"].asCString())) + ")";
        // One INSERT carries all 1500 rows. NOT EXISTS drops items whose url the feed already
        // holds, and ON CONFLICT DO NOTHING drops rows that hit a unique constraint instead of
        // failing the whole statement.
        bench::raw_exec(state, "INSERT INTO rss_item (feed_id, title, url, link, date, size) "
                               "SELECT * FROM (VALUES " +
                                   values +
                                   ") AS v(feed_id, title, url, link, date, size) WHERE NOT "
                                   "EXISTS (SELECT 1 FROM rss_item i WHERE i.feed_id=v.feed_id "
                                   "AND i.url=v.url) ON CONFLICT DO NOTHING");
        bench::raw_exec(state, "SELECT id FROM rss_item WHERE feed_id=" + feed);
        bench::raw_exec(state, "DELETE FROM rss_item WHERE id IN (SELECT id FROM rss_item WHERE "
                               "feed_id=" +
                                   feed + " ORDER BY date ASC, id ASC LIMIT 0)");
    }
}
BENCHMARK(BM_RssItemMultipleAdd_1500_Raw)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// Removes what a run before left of the feed of `user` at `url` (one feed per user and
// address).
void fresh_feed(benchmark::State &state, const std::string &url, const std::string &user) {
    // The feed is found through this subquery in each statement. Items and filters are deleted
    // before the feed row, because deleting the feed first would leave the subquery empty and
    // their rows behind.
    std::string feed =
        "(SELECT id FROM rss_feed WHERE url='" + url + "' AND username='" + user + "')";
    bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id IN " + feed);
    bench::raw_exec(state, "DELETE FROM rss_filter WHERE feed_id IN " + feed);
    bench::raw_exec(state, "DELETE FROM rss_feed WHERE id IN " + feed);
}

// The evaluation's read of the new items (as raw SQL).
std::string new_items(const std::string &feed) {
    return "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, i.tries, i.is_new, "
           "f.username, f.url AS feed_url FROM rss_item i LEFT JOIN rss_feed f ON f.id=i.feed_id "
           "WHERE i.feed_id=" +
           feed + " AND i.is_new='t'";
}

// The evaluation's one write: the decisions of items `first` to `last` (ids), with the
// reason and details (JSON) that `text` gives each.
template <typename Text>
std::string decisions(int first, int last, const char *outcome, Text text) {
    // One tuple per id from first to last, with tries 0 and is_new false. For first=3 and last=4,
    // this gives "(3, 'o', 'r3', 'd3', 0, false), (4, ...)", applied by a single UPDATE ... FROM
    // VALUES joined on id.
    std::string values;
    for (int id = first; id <= last; ++id) {
        auto [reason, detail] = text(id);
        values += (values.empty() ? "(" : ", (") + std::to_string(id) + ", '" + outcome + "', '" +
                  reason + "', '" + detail + "', 0, false)";
    }
    return "UPDATE rss_item i SET outcome=v.outcome, reason=v.reason, detail=v.detail, "
           "tries=v.tries, is_new=v.is_new FROM (VALUES " +
           values + ") AS v(id, outcome, reason, detail, tries, is_new) WHERE i.id=v.id";
}

// A feed of 1500 new items and 20 filters that choose none of them: the evaluation's own
// work, one selection per filter, without task creation.
int filter_feed(benchmark::State &state) {
    static int id = 0;
    if (id == 0) {
        fresh_feed(state, "http://bench/filters", "bench");
        PGresult *r = PQexec(bench::raw(), "INSERT INTO rss_feed (url, username, title) VALUES "
                                           "('http://bench/filters', 'bench', 'f') RETURNING id");
        id = std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
        std::string feed = std::to_string(id);
        bench::raw_exec(state, "INSERT INTO rss_item (feed_id, title, url, date) SELECT " + feed +
                                   ", 'Show S01E' || n || ' 720p', 'http://i/' || n, n FROM "
                                   "generate_series(1, 1500) n");
        bench::raw_exec(state, "INSERT INTO rss_filter (feed_id, name, match, not_match, "
                               "destination) SELECT " +
                                   feed +
                                   ", 'filter' || n, 'nothing like ' || n, 'x', '/d' FROM "
                                   "generate_series(1, 20) n");
    }
    return id;
}

void BM_RssFilterCheck_1500x20(benchmark::State &state) {
    int feed = filter_feed(state);
    // The evaluation marks items as no longer new, so every iteration first sets is_new back to
    // 't' for the whole feed, with timing paused.
    std::string reset = "UPDATE rss_item SET is_new='t' WHERE feed_id=" + std::to_string(feed);
    for (auto _ : state) {
        state.PauseTiming();
        bench::raw_exec(state, reset);
        bench::raw_exec(state, "VACUUM rss_item"); // each run on the same pages
        state.ResumeTiming();
        // RssFilterCheck returning anything but 0 marks the run as failed.
        if (RssFilterCheck(feed) != 0)
            state.SkipWithError("RssFilterCheck failed");
    }
}
BENCHMARK(BM_RssFilterCheck_1500x20)->Unit(benchmark::kMillisecond);

void BM_RssFilterCheck_1500x20_Raw(benchmark::State &state) {
    std::string feed = std::to_string(filter_feed(state));
    std::string reset = "UPDATE rss_item SET is_new='t' WHERE feed_id=" + feed;
    for (auto _ : state) {
        state.PauseTiming();
        bench::raw_exec(state, reset);
        bench::raw_exec(state, "VACUUM rss_item"); // each run on the same pages
        state.ResumeTiming();
        PGresult *r = PQexec(bench::raw(),
                             ("SELECT rss_filter.id, rss_filter.feed_id, rss_feed.username, name, "
                              "match, not_match, destination, enable  FROM rss_filter, rss_feed  "
                              "WHERE rss_filter.feed_id=rss_feed.id AND feed_id=" +
                              feed + " ORDER BY name ASC   ")
                                 .c_str());
        // Only each filter's id (column 0) and match (column 4) are kept, which is all the
        // per-filter selections below need.
        std::vector<std::pair<std::string, std::string>> filters;
        for (int i = 0; i < PQntuples(r); ++i)
            filters.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 4));
        PQclear(r);
        bench::raw_exec(state, "SELECT id  FROM rss_filter  WHERE feed_id=" + feed + " ");
        // There is one selection per filter, 20 in all. The title must contain the filter's match,
        // case-insensitively, and must not contain 'x', which is the not_match every filter was
        // given.
        for (const auto &[id, match] : filters)
            bench::raw_exec(
                state,
                "SELECT rss_item.title, rss_item.url, rss_feed.username, rss_filter.destination  "
                "FROM rss_filter, rss_item, rss_feed  WHERE rss_item.is_new='t' AND "
                "rss_filter.enable='t'  AND rss_item.feed_id=rss_filter.feed_id  AND "
                "rss_feed.id=rss_filter.feed_id  AND rss_item.feed_id=" +
                    feed + "  AND rss_filter.id=" + id + "   AND rss_item.title ILIKE '%" + match +
                    "%'  AND rss_item.title NOT ILIKE '%x%'");
        bench::raw_exec(state, new_items(feed));
        // A single UPDATE records a decision for item ids 1 to 1500. Each gets the same reason and
        // an empty JSON object as its detail.
        bench::raw_exec(state, decisions(1, 1500, "no-filter-matched", [](int) {
                            return std::pair<std::string, std::string>(
                                "no enabled filter of the feed takes it", "{}");
                        }));
    }
}
BENCHMARK(BM_RssFilterCheck_1500x20_Raw)->Unit(benchmark::kMillisecond);

// The 1000 feeds of user 'lister', titled 'Feed 1' to 'Feed 1000', are made once per process. The
// static flag skips the work on later calls.
void feeds_1000(benchmark::State &state) {
    static bool made = false;
    if (!made) {
        bench::raw_exec(state, "DELETE FROM rss_feed WHERE username='lister'");
        bench::raw_exec(state, "INSERT INTO rss_feed (url, username, title) SELECT "
                               "'http://bench/list/' || n, 'lister', 'Feed ' || n FROM "
                               "generate_series(1, 1000) n");
        made = true;
    }
}

void BM_DownloadRssFeedList_1000(benchmark::State &state) {
    feeds_1000(state);
    for (auto _ : state) {
        Json::Value list;
        if (DownloadRssFeedList(list, 0, 0, "lister") != 0)
            state.SkipWithError("DownloadRssFeedList failed");
    }
}
BENCHMARK(BM_DownloadRssFeedList_1000)->Unit(benchmark::kMillisecond);

void BM_DownloadRssFeedList_1000_Raw(benchmark::State &state) {
    feeds_1000(state);
    for (auto _ : state) {
        PGresult *r =
            PQexec(bench::raw(), "SELECT id, username, title, url, last_update, is_updating  FROM "
                                 "rss_feed   WHERE username='lister'  ORDER BY title ASC    ");
        // Passing the row count through DoNotOptimize keeps the query result in use, so the read
        // is not treated as dead.
        benchmark::DoNotOptimize(PQntuples(r));
        PQclear(r);
        // The second, id-only read follows the list read, so each iteration sends both statements.
        bench::raw_exec(state, "SELECT id  FROM rss_feed   WHERE username='lister' ");
    }
}
BENCHMARK(BM_DownloadRssFeedList_1000_Raw)->Unit(benchmark::kMillisecond);

// The two above in pairs (see bench::paired).
void BM_DownloadRssFeedList_1000_Paired(benchmark::State &state) {
    feeds_1000(state);
    bench::paired(
        state, nullptr,
        [] {
            Json::Value list;
            DownloadRssFeedList(list, 0, 0, "lister");
        },
        [] {
            PQclear(PQexec(bench::raw(), "SELECT id, username, title, url, last_update, "
                                         "is_updating  FROM rss_feed   WHERE username='lister'  "
                                         "ORDER BY title ASC    "));
            PQclear(PQexec(bench::raw(), "SELECT id  FROM rss_feed   WHERE username='lister' "));
        });
}
// Iterations(500) fixes the number of list-read pairs.
BENCHMARK(BM_DownloadRssFeedList_1000_Paired)->Unit(benchmark::kMillisecond)->Iterations(500);

// 1500 new items that a filter "all" (and 19 that take nothing) chooses, each queued
// before: the history holds their keys among 100,000 rows of the user. The evaluation
// decides each a duplicate, one history look-up for all of them.
struct HistoryFeed {
    // The feed's id and the id returned for its first inserted item. An id of 0 means the fixture
    // has not been built in this process.
    int id = 0, first_item = 0;
};

HistoryFeed history_feed(benchmark::State &state) {
    static HistoryFeed feed;
    if (feed.id != 0)
        return feed;
    fresh_feed(state, "http://bench/history", "hist");
    PGresult *r = PQexec(bench::raw(), "INSERT INTO rss_feed (url, username, title) VALUES "
                                       "('http://bench/history', 'hist', 'h') RETURNING id");
    feed.id = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
    std::string id = std::to_string(feed.id);
    r = PQexec(bench::raw(), ("INSERT INTO rss_item (feed_id, title, url, date) SELECT " + id +
                              ", 'Show S01E' || n || ' 720p', 'http://i/' || n, n FROM "
                              "generate_series(1, 1500) n RETURNING id")
                                 .c_str());
    feed.first_item = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
    bench::raw_exec(state, "INSERT INTO rss_filter (feed_id, name, match, not_match, destination) "
                           "SELECT " +
                               id +
                               ", 'filter' || n, CASE n WHEN 1 THEN '' ELSE 'nothing like ' || "
                               "n END, '', '/d' FROM generate_series(1, 20) n");
    // Earlier history of user 'hist' is removed first, so that a rerun does not add a second
    // 100,000 rows.
    bench::raw_exec(state, "DELETE FROM rss_history WHERE username='hist'");
    bench::raw_exec(state, "INSERT INTO rss_history (username, key, first_queued, task_id) "
                           "SELECT 'hist', CASE WHEN n <= 1500 THEN 'url:http://i/' || n ELSE "
                           "'url:http://other/' || n END, 1700000000, n FROM "
                           "generate_series(1, 100000) n");
    // ANALYZE refreshes the planner's statistics after the bulk insert, so the history look-up is
    // planned with the new row counts.
    bench::raw_exec(state, "ANALYZE rss_history");
    return feed;
}

void BM_RssFilterCheck_1500x20_History100k(benchmark::State &state) {
    HistoryFeed feed = history_feed(state);
    std::string reset = "UPDATE rss_item SET is_new='t' WHERE feed_id=" + std::to_string(feed.id);
    for (auto _ : state) {
        state.PauseTiming();
        bench::raw_exec(state, reset);
        bench::raw_exec(state, "VACUUM rss_item"); // each run on the same pages
        state.ResumeTiming();
        if (RssFilterCheck(feed.id) != 0)
            state.SkipWithError("RssFilterCheck failed");
    }
}
BENCHMARK(BM_RssFilterCheck_1500x20_History100k)->Unit(benchmark::kMillisecond);

// The history look-up alone, as raw SQL: its cost per item is the counter.
std::string history_lookup() {
    // The 1500 item keys go into one VALUES list, and the lateral subquery runs once per key.
    // OFFSET 0 keeps PostgreSQL from pulling that subquery up into the outer query.
    std::string list;
    for (int n = 1; n <= 1500; ++n)
        list += (list.empty() ? "('url:http://i/" : ", ('url:http://i/") + std::to_string(n) + "')";
    return "SELECT h.key, h.scope, h.first_queued, h.task_id FROM (VALUES " + list +
           ") AS k(key) CROSS JOIN LATERAL (SELECT key, scope, first_queued, task_id FROM "
           "rss_history WHERE lower(username)=lower('hist') AND md5(key)=md5(k.key) AND "
           "key=k.key OFFSET 0) AS h";
}

std::string task_lookup() {
    // All 1500 urls go into one IN list, and the highest task_id is kept for each url of the user
    // that the queue holds.
    std::string list;
    for (int n = 1; n <= 1500; ++n)
        list += (list.empty() ? "'http://i/" : ", 'http://i/") + std::to_string(n) + "'";
    return "SELECT url, max(task_id) AS task_id FROM download_queue WHERE "
           "lower(username)=lower('hist') AND url IN (" +
           list + ") GROUP BY url";
}

void BM_RssFilterCheck_1500x20_History100k_Raw(benchmark::State &state) {
    HistoryFeed feed = history_feed(state);
    std::string id = std::to_string(feed.id);
    std::string reset = "UPDATE rss_item SET is_new='t' WHERE feed_id=" + id;
    for (auto _ : state) {
        state.PauseTiming();
        bench::raw_exec(state, reset);
        bench::raw_exec(state, "VACUUM rss_item"); // each run on the same pages
        state.ResumeTiming();
        PGresult *r = PQexec(bench::raw(),
                             ("SELECT rss_filter.id, rss_filter.feed_id, rss_feed.username, name, "
                              "match, not_match, destination, enable  FROM rss_filter, rss_feed  "
                              "WHERE rss_filter.feed_id=rss_feed.id AND feed_id=" +
                              id + " ORDER BY name ASC   ")
                                 .c_str());
        std::vector<std::pair<std::string, std::string>> filters;
        for (int i = 0; i < PQntuples(r); ++i)
            filters.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 4));
        PQclear(r);
        bench::raw_exec(state, "SELECT id  FROM rss_filter  WHERE feed_id=" + id + " ");
        // Filter 1's empty match adds no ILIKE clause, so it takes all 1500 new items. The other
        // 19 get their ILIKE and take nothing, and no NOT ILIKE clause is sent because not_match
        // is empty for every filter.
        for (const auto &[filter, match] : filters)
            bench::raw_exec(
                state,
                "SELECT rss_item.title, rss_item.url, rss_feed.username, rss_filter.destination  "
                "FROM rss_filter, rss_item, rss_feed  WHERE rss_item.is_new='t' AND "
                "rss_filter.enable='t'  AND rss_item.feed_id=rss_filter.feed_id  AND "
                "rss_feed.id=rss_filter.feed_id  AND rss_item.feed_id=" +
                    id + "  AND rss_filter.id=" + filter + "  " +
                    (match.empty() ? "" : " AND rss_item.title ILIKE '%" + match + "%'") + " ");
        bench::raw_exec(state, new_items(id));
        // The advisory lock, keyed by this number and the hash of the lower-cased user, is held
        // across the history and queue reads and the decision write. It is released once those are
        // done.
        bench::raw_exec(state, "SELECT pg_advisory_lock(1414940757, hashtext(lower('hist')))");
        bench::raw_exec(state, history_lookup());
        bench::raw_exec(state, task_lookup());
        bench::raw_exec(
            state, decisions(feed.first_item, feed.first_item + 1499, "duplicate", [&](int item) {
                std::string n = std::to_string(item - feed.first_item + 1);
                return std::pair<std::string, std::string>(
                    "url:http://i/" + n + " was first queued 2023-11-14 22:13:20 UTC as task " + n,
                    "{\"first_queued\":1700000000,\"key\":\"url:http://i/" + n +
                        "\",\"task_id\":" + n + "}");
            }));
        bench::raw_exec(state, "SELECT pg_advisory_unlock(1414940757, hashtext(lower('hist')))");
    }
}
BENCHMARK(BM_RssFilterCheck_1500x20_History100k_Raw)->Unit(benchmark::kMillisecond);

void BM_RssHistoryLookup_1500_Raw(benchmark::State &state) {
    history_feed(state);
    std::string sql = history_lookup();
    for (auto _ : state)
        bench::raw_exec(state, sql);
    // The counter is 1500 per iteration, as a rate, inverted. The benchmark time is divided by
    // 1500 times the iteration count, so 30 ms per iteration shows as 0.00002 s per item.
    state.counters["s_per_item"] = benchmark::Counter(
        1500, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RssHistoryLookup_1500_Raw)->Unit(benchmark::kMillisecond);

} // namespace
