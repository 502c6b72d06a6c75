// Release names read by the hundred thousand, and the series decisions on a feed of 1500
// items beside the raw statements they need.
#include <string>
#include <vector>

#include "bench/raw.h"
#include "db/access.h"
#include "rss/release_name.h"
#include "torvale/rss.h"

namespace {

constexpr int kNames = 100000;
constexpr int kItems = 1500;
constexpr int kUsers = 20;
constexpr int kSeriesPerUser = 10;

// Each index picks one of the six forms in turn (i % 6), with the numbers i % 977, 1 + i % 12 and
// 1 + i % 28. For i=7, this gives "Show Name 7 8x08 1080p WEB-DL H 264". snprintf cuts off any
// name longer than 127 bytes.
std::vector<std::string> names() {
    static const char *const forms[] = {"Show.Name.%d.S%02dE%02d.720p.HDTV.x264-GRP",
                                        "Show Name %d %dx%02d 1080p WEB-DL H 264",
                                        "[Grp] Show Name %d - %d%02d [1080p].mkv",
                                        "Show.Name.%d.S%02d.COMPLETE.2160p.WEB-DL",
                                        "Show_Name_%d_2026.%02d.%02d_480p_WEBRip",
                                        "Show.Name.%d.S%02dE%02d.REPACK.1080p.BluRay"};
    std::vector<std::string> out;
    char buf[128];
    for (int i = 0; i < kNames; ++i) {
        std::snprintf(buf, sizeof buf, forms[i % 6], i % 977, 1 + i % 12, 1 + i % 28);
        out.push_back(buf);
    }
    return out;
}

void BM_ReleaseNameRead_100000(benchmark::State &state) {
    const std::vector<std::string> all = names();
    for (auto _ : state)
        for (const std::string &n : all)
            benchmark::DoNotOptimize(torvale::rss::release_name_read(n));
    // kNames * 1e-6, inverted as a rate per iteration, turns the iteration time into microseconds
    // per release name.
    state.counters["us_per_name"] = benchmark::Counter(
        static_cast<double>(kNames) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReleaseNameRead_100000)->Unit(benchmark::kMillisecond);

// 20 users with 10 series each; the feed of user 0 offers 1500 episodes of its shows,
// which the series have already: every item is decided (skipped), none queued.
int series_feed(benchmark::State &state) {
    // The tables are truncated and their identity counters restarted, so every call starts from
    // the same empty state and the feed inserted next is the first row. That row's id, 1, is what
    // this returns.
    bench::raw_exec(state, "TRUNCATE download_queue, sysconf, rss_feed, rss_item, rss_filter, "
                           "rss_history, download_event, rss_series, rss_series_episode RESTART "
                           "IDENTITY");
    bench::raw_exec(state, "INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    bench::raw_exec(state, "INSERT INTO rss_feed (url, username) VALUES ('http://bench/0', 'u0')");
    for (int u = 0; u < kUsers; ++u)
        for (int s = 0; s < kSeriesPerUser; ++s) {
            Json::Value series(Json::objectValue);
            series["user"] = "u" + std::to_string(u);
            series["name"] = "Show " + std::to_string(s);
            series["destination"] = "/d";
            if (DownloadRssSeriesAdd(series) < 0)
                state.SkipWithError("DownloadRssSeriesAdd failed");
        }
    // Item i gets the title 'Show.<i%10>.S01E<i/10+1>.720p.HDTV', with the episode padded to at
    // least two digits. For example, i=25 gives 'Show.5.S01E03.720p.HDTV', and i=1499 gives
    // episode 150, which is left unpadded.
    bench::raw_exec(state,
                    "INSERT INTO rss_item (feed_id, title, url, date, is_new) SELECT 1, 'Show.' || "
                    "(i % 10) || '.S01E' || lpad((i / 10 + 1)::text, greatest(2, length((i / 10 + "
                    "1)::text)), '0') || '.720p.HDTV', "
                    "'http://bench/item/' || i, 0, true FROM generate_series(0, " +
                        std::to_string(kItems - 1) + ") AS i");
    // Each item's episode is recorded as 'have' at 720p HDTV. For example, i=25 gives series_id 6
    // and episode S01E03, so every offered item is already held.
    bench::raw_exec(state,
                    "INSERT INTO rss_series_episode (series_id, episode, season, number, state, "
                    "resolution, source) SELECT 1 + (i % 10), 'S01E' || lpad((i / 10 + 1)::text, "
                    "greatest(2, length((i / 10 + 1)::text)), '0'), "
                    "1, i / 10 + 1, 'have', '720p', 'HDTV' FROM generate_series(0, " +
                        std::to_string(kItems - 1) + ") AS i");
    return 1;
}

// What the decisions need, raw: the series of the feed, what they have, the new items,
// the history of their keys, and one statement writing the decisions.
void raw_decisions(benchmark::State &state) {
    bench::raw_exec(state, "SELECT s.* FROM rss_series s JOIN rss_feed f ON f.username=s.username "
                           "WHERE f.id=1 AND (s.feed_id IS NULL OR s.feed_id=f.id)");
    bench::raw_exec(state, "SELECT * FROM rss_series_episode WHERE series_id IN "
                           "(1,2,3,4,5,6,7,8,9,10)");
    bench::raw_exec(state, "SELECT i.id, i.title, i.url, i.guid, i.guid_permalink, f.username, "
                           "f.url FROM rss_item i JOIN rss_feed f ON f.id=i.feed_id WHERE "
                           "i.feed_id=1 AND i.is_new");
    bench::raw_exec(state, "SELECT url FROM download_queue WHERE lower(username)='u0' AND url IN "
                           "(SELECT url FROM rss_item WHERE feed_id=1)");
    bench::raw_exec(state, "UPDATE rss_item i SET outcome='skipped', reason='episode: have ' || "
                           "i.title, detail='{}', is_new=false FROM (SELECT id FROM rss_item "
                           "WHERE feed_id=1) AS v WHERE i.id=v.id");
}

void BM_SeriesDecisions_1500x200_Paired(benchmark::State &state) {
    int feed = series_feed(state);
    std::string reset = "UPDATE rss_item SET is_new=true WHERE feed_id=" + std::to_string(feed);
    // The reset lambda sets every item of the feed new again, so both the library's evaluation and
    // the raw statements work on 1500 undecided items.
    bench::paired(
        state, [&] { bench::raw_exec(state, reset); },
        [&] {
            if (RssFilterCheck(feed) != 0)
                state.SkipWithError("RssFilterCheck failed");
        },
        [&] { raw_decisions(state); });
}
// Iterations(20) fixes the number of pairs, each of which covers 1500 items against 200 series.
BENCHMARK(BM_SeriesDecisions_1500x200_Paired)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
