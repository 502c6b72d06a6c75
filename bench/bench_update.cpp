// The updater over feeds that answer 200 ms late, spread over 25 loopback hosts: the
// parallel run beside the serial one and beside the ideal (feeds / jobs x latency), the
// run where nothing changed, and 1000 feeds with the process's peak memory and open
// descriptors before and after.
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/raw.h"
#include "tests/feed_server.h"
#include "torvale/rss.h"

namespace {

constexpr int kLatencyMs = 200;
constexpr int kHosts = 25;
constexpr int kJobs = 8;

std::string feed_xml(const std::string &name) {
    std::string xml = "<rss version=\"2.0\"><channel><title>" + name + "</title>";
    for (int i = 0; i < 30; ++i)
        xml += "<item><title>" + name + " episode " + std::to_string(i) +
               " 720p</title><link>http://i/" + name + "/" + std::to_string(i) + "</link></item>";
    return xml + "</channel></rss>";
}

// How late a 304 comes (a full answer always comes kLatencyMs late).
int g_not_modified_ms = kLatencyMs;

// Every feed answers kLatencyMs late, with an ETag that a conditional request matches.
FeedServer &server() {
    static FeedServer s(
        [](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            reply.delay_ms = kLatencyMs;
            if (r.if_none_match == "\"1\"") {
                reply.status = 304;
                reply.delay_ms = g_not_modified_ms;
                return reply;
            }
            reply.headers = "ETag: \"1\"\r\n";
            reply.body = feed_xml(r.path.substr(1));
            return reply;
        },
        1 + kHosts);
    return s;
}

// `n` feeds of one user on hosts 127.0.0.2 to 127.0.0.26, none updated yet; with `fresh`
// their items and validators go too.
void feeds(benchmark::State &state, int n, bool fresh) {
    static int made = 0;
    if (made != n) {
        bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id IN (SELECT id FROM rss_feed "
                               "WHERE username='updater')");
        bench::raw_exec(state, "DELETE FROM rss_feed WHERE username='updater'");
        std::string values;
        for (int i = 0; i < n; ++i)
            values += (values.empty() ? "('" : ", ('") +
                      server().url("/f" + std::to_string(i), 2 + i % kHosts) + "', 'updater')";
        bench::raw_exec(state, "INSERT INTO rss_feed (url, username) VALUES " + values);
        made = n;
    }
    bench::raw_exec(state, "UPDATE rss_feed SET next_try=0, is_updating=false" +
                               std::string(fresh ? ", etag='', last_modified=''" : "") +
                               " WHERE username='updater'");
    if (fresh)
        bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id IN (SELECT id FROM rss_feed "
                               "WHERE username='updater')");
    // Only these feeds: the others of the database wait.
    bench::raw_exec(state, "UPDATE rss_feed SET next_try=2000000000 WHERE username<>'updater'");
}

// The feeds' servers are on loopback, where fetches go only when the settings allow it:
// the settings file of TORVALE_ROOT (a scratch root when none is set) says so.
void allow_loopback() {
    if (std::getenv("TORVALE_ROOT") == nullptr) {
        static char scratch[] = "/tmp/torvale-bench.XXXXXX";
        if (mkdtemp(scratch) == nullptr)
            return;
        setenv("TORVALE_ROOT", scratch, 1);
    }
    std::string dir = std::getenv("TORVALE_ROOT");
    for (const char *part : {"/var", "/packages", "/Torvale", "/etc"})
        mkdir((dir += part).c_str(), 0755);
    std::ofstream(dir + "/settings.conf") << "download_fetch_allow_hosts=\"127.0.0.1 localhost\"\n";
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n - 2;
}

void count_items(benchmark::State &state) {
    PGresult *r = PQexec(bench::raw(), "SELECT count(*) FROM rss_item WHERE feed_id IN (SELECT "
                                       "id FROM rss_feed WHERE username='updater')");
    state.counters["items"] = std::atof(PQgetvalue(r, 0, 0));
    PQclear(r);
}

void BM_UpdateAll_100Feeds_Parallel8(benchmark::State &state) {
    allow_loopback();
    for (auto _ : state) {
        state.PauseTiming();
        feeds(state, 100, true);
        state.ResumeTiming();
        if (DownloadRssFeedUpdateAllParallel(kJobs, nullptr, nullptr) != 0)
            state.SkipWithError("update failed");
    }
    count_items(state);
    state.counters["ideal_s"] = 100.0 / kJobs * kLatencyMs / 1000;
}
BENCHMARK(BM_UpdateAll_100Feeds_Parallel8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_UpdateAll_100Feeds_Serial(benchmark::State &state) {
    allow_loopback();
    for (auto _ : state) {
        state.PauseTiming();
        feeds(state, 100, true);
        state.ResumeTiming();
        if (DownloadRssFeedUpdateAll() != 0)
            state.SkipWithError("update failed");
    }
    count_items(state);
}
BENCHMARK(BM_UpdateAll_100Feeds_Serial)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Nothing changed since the run before: every feed answers 304, as late as a full
// answer (the argument 200) or at once (0: the updater's own cost).
void BM_UpdateAll_100Feeds_NotModified(benchmark::State &state) {
    allow_loopback();
    g_not_modified_ms = static_cast<int>(state.range(0));
    feeds(state, 100, true);
    DownloadRssFeedUpdateAllParallel(kJobs, nullptr, nullptr);
    int before = server().requests();
    for (auto _ : state) {
        state.PauseTiming();
        feeds(state, 100, false);
        bench::raw_exec(state, "DELETE FROM rss_item WHERE title LIKE '% episode 0 720p'");
        state.ResumeTiming();
        if (DownloadRssFeedUpdateAllParallel(kJobs, nullptr, nullptr) != 0)
            state.SkipWithError("update failed");
    }
    count_items(state); // 2900 when no answer was parsed (one item each was removed)
    state.counters["requests"] = server().requests() - before;
}
BENCHMARK(BM_UpdateAll_100Feeds_NotModified)
    ->Arg(kLatencyMs)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_UpdateAll_1000Feeds_Parallel8(benchmark::State &state) {
    allow_loopback();
    int fds_before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        feeds(state, 1000, true);
        fds_before = open_descriptors();
        state.ResumeTiming();
        if (DownloadRssFeedUpdateAllParallel(kJobs, nullptr, nullptr) != 0)
            state.SkipWithError("update failed");
    }
    count_items(state);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
    state.counters["fds_before"] = fds_before;
    state.counters["fds_after"] = open_descriptors();
}
BENCHMARK(BM_UpdateAll_1000Feeds_Parallel8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
