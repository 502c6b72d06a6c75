// Load: many processes at once on the same rows. Each test prints its figures.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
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

// Eight processes: the load tests' expected totals, 8000 rows and 0xFF00, follow from this.
constexpr int kWorkers = 8;

class Load : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        allow_loopback();
    }
};

} // namespace

TEST_F(Load, EightProcessesAddingAThousandTasksEachLoseNone) {
    constexpr int kAdds = 1000;
    // Each worker returns how many of its adds failed. URLs combine worker and index, so all 8000
    // are distinct.
    int failed = run_workers(kWorkers, [](int w) {
        int failures = 0;
        for (int i = 0; i < kAdds; ++i) {
            std::string url = "http://load/" + std::to_string(w) + "/" + std::to_string(i);
            failures += DownloadTaskAddWithDst("loader", url.c_str(), "/d") != 0;
        }
        return failures;
    });
    EXPECT_EQ(failed, 0);
    // Equal row, distinct task_id and distinct url counts show no insert was lost, no id was given
    // twice and no add was duplicated.
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "8000");
    EXPECT_EQ(value("SELECT count(DISTINCT task_id) FROM download_queue"), "8000");
    EXPECT_EQ(value("SELECT count(DISTINCT url) FROM download_queue"), "8000");
    figure("tasks added by 8 processes", value("SELECT count(*) FROM download_queue"));
}

// Eight daemons starting tasks at once under the queue rules, each finishing some of
// its own as it goes: no task is started twice and no cap is ever passed.
TEST_F(Load, EightStartersAtOnceNeverStartATaskTwiceNorPassACap) {
    // Twenty users u1..u20. Each of the 2000 tasks belongs to user i % 20 + 1 and host h(i %
    // 10).example, so each user has 100 tasks and each host 200.
    exec("INSERT INTO user_setting (username) SELECT 'u' || i FROM generate_series(1, 20) i");
    exec("INSERT INTO download_queue (username, status, pid, url) SELECT 'u' || (i % 20 + 1), "
         "1, -1, 'http://h' || (i % 10) || '.example/' || i FROM generate_series(1, 2000) i");
    DownloadConfRules rules{2, 3, 0};
    ASSERT_EQ(DownloadConfRulesSet(&rules), 0);
    // Finds the largest number of status-2 tasks in any group of the given column; coalesce turns
    // "no group" into 0.
    constexpr char kWorst[] =
        "SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM download_queue WHERE "
        "status=2 GROUP BY %s) c";
    auto worst = [&](PGconn *conn, const char *by) {
        char sql[256];
        std::snprintf(sql, sizeof sql, kWorst, by);
        PGresult *r = PQexec(conn, sql);
        // A query that does not return one row gives 99, which is above both limits and so counts
        // as a failure.
        int n = PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : 99;
        PQclear(r);
        return n;
    };
    int failed = run_workers(kWorkers, [&](int) {
        // Each worker opens its own connection and closes it with PQfinish at the end.
        PGconn *check = PQconnectdb("user=admin dbname=download");
        int failures = 0;
        std::vector<int> mine;
        for (int round = 0; round < 150; ++round) {
            // A negative id counts as a failure; 0 only means nothing could be started this round.
            int id = DownloadTaskStartNext(0, 0, getpid());
            failures += id < 0;
            if (id > 0)
                mine.push_back(id);
            // A cap passed even for a moment is seen by some starter.
            failures += worst(check, "lower(username)") > 2 || worst(check, "host") > 3;
            // Every third round, the oldest task this worker started is set to status 5, freeing
            // its place for later rounds.
            if (!mine.empty() && round % 3 == 0) {
                std::string sql = "UPDATE download_queue SET status=5 WHERE task_id=" +
                                  std::to_string(mine.front());
                PQclear(PQexec(check, sql.c_str()));
                mine.erase(mine.begin());
            }
        }
        // Each id this starter got is recorded with its pid: a task started twice would
        // carry the other starter's.
        for (int id : mine) {
            std::string sql = "SELECT pid FROM download_queue WHERE task_id=" + std::to_string(id);
            PGresult *r = PQexec(check, sql.c_str());
            failures += PQntuples(r) != 1 || std::atoi(PQgetvalue(r, 0, 0)) != getpid();
            PQclear(r);
        }
        PQfinish(check);
        return failures;
    });
    EXPECT_EQ(failed, 0);
    // The ten hosts' three slots each are the tighter bound.
    EXPECT_EQ(value("SELECT count(*) FROM download_queue WHERE status=2"), "30");
    figure("tasks started by 8 starters at once",
           value("SELECT count(*) FROM download_queue WHERE status IN (2, 5)"));
}

TEST_F(Load, EightProcessesFlippingTheirOwnFlagBitsLoseNone) {
    exec("INSERT INTO download_queue (task_id, username, task_flags) VALUES (1, 'f', 0)");
    constexpr int kFlips = 1000;
    int failed = run_workers(kWorkers, [](int w) {
        // Worker w owns bit 8 + w: worker 0 has 0x100 and worker 7 has 0x8000. The bits never
        // overlap, so a lost write shows as a missing bit.
        int bit = 1 << (8 + w), failures = 0;
        for (int i = 0; i < kFlips; ++i) {
            failures += DownloadTaskFlagsSet(1, bit) != 1;
            failures += DownloadTaskFlagsClear(1, bit) != 1;
        }
        failures += DownloadTaskFlagsSet(1, bit) != 1; // each ends with its bit set
        return failures;
    });
    EXPECT_EQ(failed, 0);
    // All eight bits end up set: 0xFF00 is 65280.
    EXPECT_EQ(value("SELECT task_flags FROM download_queue"), std::to_string(0xFF00));
    // 8 × (2 × 1000 + 1) = 16008 writes. The lost count is printed as 0 because the check above
    // passed.
    figure("flag writes by 8 processes, bits lost",
           std::to_string(kWorkers * (2 * kFlips + 1)) + ", " + "0");
}

TEST_F(Load, TwoUpdatersAtOnceStoreEachItemOnceAndQueueEachUrlOnce) {
    HttpServer server;
    make_dirs(root() + "/tmp");
    constexpr int kFeeds = 50, kItems = 20;
    for (int f = 0; f < kFeeds; ++f) {
        std::string xml = "<rss version=\"2.0\"><channel><title>F" + std::to_string(f) + "</title>";
        for (int i = 0; i < kItems; ++i)
            xml += "<item><title>item " + std::to_string(i) + "</title><link>http://i/" +
                   std::to_string(f) + "/" + std::to_string(i) + "</link></item>";
        server.put("/f" + std::to_string(f), xml + "</channel></rss>");
        // currval ties each filter to the feed inserted just before it in the same session.
        exec("INSERT INTO rss_feed (url, username) VALUES ('" +
             server.url("/f" + std::to_string(f)) + "', 'reader')");
        exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES "
             "(currval('rss_feed_id_seq'), 'all', '', '', '/d')");
    }
    // Both start at the same moment.
    int go[2];
    // A start gate. Workers close their copy of the write end and block in read. read returns at
    // end of file only once every write end is closed, including the one the second callable
    // closes.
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
    // 50 feeds × 20 items = 1000. Equal total and distinct (feed_id, url) counts show neither
    // updater stored an item twice.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(*) FROM (SELECT DISTINCT feed_id, url FROM rss_item) d"),
              std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), std::to_string(kFeeds * kItems));
    EXPECT_EQ(value("SELECT count(DISTINCT url) FROM download_queue"),
              std::to_string(kFeeds * kItems));
    // Both updaters must clear every feed's is_updating flag when they finish.
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    figure("items stored by two updaters over 50 feeds", value("SELECT count(*) FROM rss_item"));
    figure("tasks queued", value("SELECT count(*) FROM download_queue"));
}
