// What one feed may cost the updater: its memory under a limit, beside others, and the
// time of the honest feeds of the same run. Each test prints its figures.
#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/feed_server.h"
#include "tests/platform_layout.h"
#include "tests/stress/stress.h"
#include "torvale/rss.h"

namespace {

const char kAllowLoopback[] =
    "download_fetch_allow_hosts=\"127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5\"";

std::string feed_xml(const std::string &name, int items) {
    std::string xml = "<rss version=\"2.0\"><channel><title>" + name + "</title>";
    for (int i = 0; i < items; ++i)
        xml += "<item><title>" + name + " " + std::to_string(i) + "</title><link>http://i/" + name +
               "/" + std::to_string(i) + "</link><description>Size:700MB</description></item>";
    return xml + "</channel></rss>";
}

class FeedCosts : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    }
    int subscribe(const std::string &url, const std::string &user) {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + url + "', '" + user + "')");
        return std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
    // Runs the updater program, limited to `limit_mib` of address space (none under the
    // sanitizers, whose shadow memory does not fit any); its exit status and peak RSS.
    std::pair<int, long> updater(long limit_mib) {
        pid_t pid = fork();
        if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
            rlimit memory{static_cast<rlim_t>(limit_mib) << 20, static_cast<rlim_t>(limit_mib)
                                                                    << 20};
            setrlimit(RLIMIT_AS, &memory);
#else
            (void)limit_mib;
#endif
            freopen("/dev/null", "w", stdout);
            execl(TORVALE_CLI, TORVALE_CLI, "--json", "rss", "update-all", "--jobs", "8",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
    }
};

// The time of the feeds reported, from the start of the run to each report.
struct Times {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::map<int, double> seconds;
};
void time_report(const Json::Value &entry, void *context) {
    auto *times = static_cast<Times *>(context);
    if (entry.isMember("result"))
        times->seconds[entry["id"].asInt()] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - times->start).count();
}

} // namespace

// 2.4 million empty items in 16 MiB beside ten honest feeds of ten users: the updater
// stays within a limit of 512 MiB of address space and updates every one of them.
TEST_F(FeedCosts, AHostileFeedOfSixteenMebibytesCostsOneFeedUnderAMemoryLimit) {
    settings({kAllowLoopback, "download_rss_fetch_max_bytes=\"20971520\""});
    std::string hostile = "<rss><channel><title>h</title>";
    hostile.reserve(17 << 20);
    for (int i = 0; i < 2400000; ++i)
        hostile += "<item/>";
    hostile += "</channel></rss>";
    FeedServer server(
        [&](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            reply.body = r.path == "/hostile" ? hostile : feed_xml(r.path.substr(1), 20);
            return reply;
        },
        5);
    int bad = subscribe(server.url("/hostile"), "mallory");
    for (int i = 0; i < 10; ++i)
        subscribe(server.url("/honest" + std::to_string(i), 2 + i % 4), "user" + std::to_string(i));
    auto [status, peak] = updater(512);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE last_outcome='ok' AND username LIKE "
                    "'user%'"),
              "10");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE title LIKE 'honest%'"), "200");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE feed_id=" + std::to_string(bad)), "0");
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    figure("updater peak RSS with a 16 MiB feed of 2.4 million empty items (MiB)",
           std::to_string(peak / 1024));
}

TEST_F(FeedCosts, AHundredOrdinaryFeeds) {
    settings({kAllowLoopback});
    FeedServer server(
        [](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            reply.body = feed_xml(r.path.substr(1), 50);
            return reply;
        },
        5);
    for (int i = 0; i < 100; ++i)
        subscribe(server.url("/f" + std::to_string(i), 1 + i % 5), "user" + std::to_string(i % 10));
    auto [status, peak] = updater(512);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE last_outcome='ok'"), "100");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "5000");
    figure("updater peak RSS with 100 ordinary feeds of 50 items (MiB)",
           std::to_string(peak / 1024));
}

// Six honest feeds, alone and beside one whose merge is slow (40,000 items, one link too
// long for the index: the insert goes row by row until its limit).
TEST_F(FeedCosts, HonestFeedsBesideASlowMerge) {
    // A second is less than any server here takes for 10,000 single-row inserts.
    settings({kAllowLoopback, "download_rss_merge_seconds=\"1\""});
    std::string hostile = slow_merge_feed();
    FeedServer server(
        [&](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            if (r.path == "/hostile") {
                reply.body = hostile;
            } else {
                reply.delay_ms = 500;
                reply.body = feed_xml(r.path.substr(1), 30);
            }
            return reply;
        },
        5);
    for (int i = 0; i < 6; ++i)
        subscribe(server.url("/honest" + std::to_string(i), 2 + i % 4), "user" + std::to_string(i));
    auto honest_time = [&](const Times &t) {
        double most = 0;
        for (const auto &[id, s] : t.seconds)
            if (id <= 6)
                most = std::max(most, s);
        return most;
    };
    Times alone;
    ASSERT_EQ(DownloadRssFeedUpdateAllParallel(8, time_report, &alone), 0);
    exec("DELETE FROM rss_item");
    exec("UPDATE rss_feed SET etag='', last_modified=''");
    int bad = subscribe(server.url("/hostile"), "mallory");
    Times beside;
    ASSERT_EQ(DownloadRssFeedUpdateAllParallel(8, time_report, &beside), 0);
    EXPECT_EQ(
        value("SELECT count(*) FROM rss_feed WHERE last_outcome='ok' AND failures=0 AND id<>" +
              std::to_string(bad)),
        "6");
    EXPECT_EQ(value("SELECT last_outcome FROM rss_feed WHERE id=" + std::to_string(bad)), "failed");
    figure("honest feeds' update time alone (s)", std::to_string(honest_time(alone)));
    figure("honest feeds' update time beside a slow merge (s)",
           std::to_string(honest_time(beside)));
    figure("ratio", std::to_string(honest_time(beside) / honest_time(alone)));
}
