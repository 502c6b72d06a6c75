// Load: many processes at once on the same rows. Each test prints its figures.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/stress/stress.h"
#include "torvale/rss.h"
#include "torvale/task.h"

namespace {

constexpr int kWorkers = 8;

class Load : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    }
};

} // namespace

TEST_F(Load, EightProcessesAddingAThousandTasksEachLoseNone) {
    constexpr int kAdds = 1000;
    int failed = run_workers(kWorkers, [](int w) {
        int failures = 0;
        for (int i = 0; i < kAdds; ++i) {
            std::string url = "http://load/" + std::to_string(w) + "/" + std::to_string(i);
            failures += DownloadTaskAddWithDst("loader", url.c_str(), "/d") != 0;
        }
        return failures;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "8000");
    EXPECT_EQ(value("SELECT count(DISTINCT task_id) FROM download_queue"), "8000");
    EXPECT_EQ(value("SELECT count(DISTINCT url) FROM download_queue"), "8000");
    figure("tasks added by 8 processes", value("SELECT count(*) FROM download_queue"));
}

TEST_F(Load, EightProcessesFlippingTheirOwnFlagBitsLoseNone) {
    exec("INSERT INTO download_queue (task_id, username, task_flags) VALUES (1, 'f', 0)");
    constexpr int kFlips = 1000;
    int failed = run_workers(kWorkers, [](int w) {
        int bit = 1 << (8 + w), failures = 0;
        for (int i = 0; i < kFlips; ++i) {
            failures += DownloadTaskFlagsSet(1, bit) != 1;
            failures += DownloadTaskFlagsClear(1, bit) != 1;
        }
        failures += DownloadTaskFlagsSet(1, bit) != 1; // each ends with its bit set
        return failures;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(value("SELECT task_flags FROM download_queue"), std::to_string(0xFF00));
    figure("flag writes by 8 processes, bits lost",
           std::to_string(kWorkers * (2 * kFlips + 1)) + ", " + "0");
}

TEST_F(Load, TwoUpdatersAtOnceStoreEachItemOnceAndQueueEachUrlOnce) {
    HttpServer server;
    make_dirs(root() + "/tmp");
    program("/var/packages/Torvale/target/bin/wget", "exec /usr/bin/wget \"$@\"");
    constexpr int kFeeds = 50, kItems = 20;
    for (int f = 0; f < kFeeds; ++f) {
        std::string xml = "<rss version=\"2.0\"><channel><title>F" + std::to_string(f) + "</title>";
        for (int i = 0; i < kItems; ++i)
            xml += "<item><title>item " + std::to_string(i) + "</title><link>http://i/" +
                   std::to_string(f) + "/" + std::to_string(i) + "</link></item>";
        server.put("/f" + std::to_string(f), xml + "</channel></rss>");
        exec("INSERT INTO rss_feed (url, username) VALUES ('" +
             server.url("/f" + std::to_string(f)) + "', 'reader')");
        exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES "
             "(currval('rss_feed_id_seq'), 'all', '', '', '/d')");
    }
    // Both start at the same moment.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int failed = run_workers(
        2,
        [&](int) {
            char c;
            close(go[1]);
            (void)!read(go[0], &c, 1);
            return DownloadRssFeedUpdateAll() == 0 ? 0 : 1;
        },
        [&] {
            close(go[0]);
            close(go[1]);
        });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(*) FROM (SELECT DISTINCT feed_id, url FROM rss_item) d"),
              std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(DISTINCT url) FROM download_queue"),
              std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    figure("items stored by two updaters over 50 feeds", value("SELECT count(*) FROM rss_item"));
    figure("tasks queued", value("SELECT count(*) FROM download_queue"));
}
