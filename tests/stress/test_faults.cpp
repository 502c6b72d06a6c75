// Faults: the server restarting under load, an updater killed mid-update, a full disk,
// no database at all. Each test prints its figures.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/stress/stress.h"
#include "tests/test_platform_support.h"
#include "torvale/torvale.h"

namespace {

using Clock = std::chrono::steady_clock;

class Faults : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        allow_loopback();
    }
};

std::string pg_dir() {
    const char *dir = std::getenv("TORVALE_TEST_PGDIR");
    return dir != nullptr ? dir : "";
}

} // namespace

// A worker adds tasks, writes statuses and lists the queue in a loop while the server
// restarts twice; every add it was told succeeded must be there afterwards.
TEST_F(Faults, ServerRestartsLoseNoAcknowledgedWriteAndCallsResumeByThemselves) {
    if (pg_dir().empty())
        GTEST_SKIP() << "TORVALE_TEST_PGDIR names no cluster to restart";
    // The test cluster runs without durability (synchronous_commit off), where a crash may
    // lose the last commits by design: this test asks for durable commits.
    exec("ALTER DATABASE download SET synchronous_commit = on");
    struct Reset {
        ~Reset() {
            run_shell("psql -qAt -U admin -d download -c 'ALTER DATABASE download RESET "
                      "synchronous_commit' >/dev/null 2>&1");
        }
    } reset;
    std::string acked = root() + "/acked", stop = root() + "/stop";
    pid_t parent = getpid();
    pid_t worker = fork();
    if (worker == 0) {
        std::ofstream out(acked);
        int failures = 0, calls = 0, slowest_ms = 0;
        for (int i = 0; access(stop.c_str(), F_OK) != 0 && getppid() == parent; ++i) {
            auto start = Clock::now();
            std::string url = "http://restart/" + std::to_string(i);
            bool added = DownloadTaskAddWithDst("r", url.c_str(), "/d") == 0;
            if (added)
                out << url << std::endl;
            failures += !added;
            int last = DownloadLastTaskIDGet(nullptr);
            if (last > 0)
                DownloadTaskStatusSet(last, TASK_STATUS_DOWNLOADING);
            if (DownloadQueueHandle *h = DownloadQueueOpenCondition(nullptr, 10, 0, nullptr, 0)) {
                while (DownloadQueueGet(h) != nullptr) {
                }
                DownloadQueueClose(h);
            }
            calls += 4;
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            slowest_ms = std::max(slowest_ms, ms);
        }
        std::ofstream(root() + "/worker") << calls << " " << failures << " " << slowest_ms;
        _exit(0);
    }
    // However the test ends, the worker stops and is reaped.
    struct Stop {
        std::string file;
        pid_t pid;
        ~Stop() {
            std::ofstream(file) << "x";
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        }
    } guard{stop, worker};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char *mode : {"", " --immediate"}) {
        ASSERT_EQ(run_shell(std::string(TORVALE_SOURCE_DIR) + "/scripts/pg.sh restart '" +
                            pg_dir() + "'" + mode),
                  0)
            << mode;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    PQreset(raw_); // this test's own connection went with the server
    // After the last restart the worker must succeed again on its own.
    int before = std::stoi(value("SELECT count(*) FROM download_queue"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_GT(std::stoi(value("SELECT count(*) FROM download_queue")), before);
    std::ofstream(stop) << "x";
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    guard.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "the worker crashed";
    std::set<std::string> stored;
    PGconn *fresh = PQconnectdb("user=admin dbname=download");
    PGresult *r = PQexec(fresh, "SELECT url FROM download_queue");
    for (int i = 0; i < PQntuples(r); ++i)
        stored.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(fresh);
    std::ifstream in(acked);
    int acknowledged = 0, missing = 0;
    for (std::string url; std::getline(in, url); ++acknowledged)
        missing += stored.count(url) == 0;
    EXPECT_EQ(missing, 0);
    int calls = 0, failures = 0, slowest = 0;
    std::ifstream(root() + "/worker") >> calls >> failures >> slowest;
    EXPECT_LT(slowest, 12000) << "no call hangs past the connection timeout";
    figure("restarts survived", "2 (fast, immediate)");
    figure("calls during the restarts / adds failed while down",
           std::to_string(calls) + " / " + std::to_string(failures));
    figure("acknowledged adds / missing",
           std::to_string(acknowledged) + " / " + std::to_string(missing));
    figure("slowest loop round, ms", std::to_string(slowest));
}

TEST_F(Faults, AnUpdaterKilledMidUpdateIsRecoveredAndStoresNothingTwice) {
    HttpServer server;
    make_dirs(root() + "/tmp");
    std::string xml = "<rss version=\"2.0\"><channel><title>K</title><item><title>one</title>"
                      "<link>http://i/1</link></item></channel></rss>";
    server.put("/feed", xml);
    server.hang("/slow");
    // Two users' feeds, so that both can point at one address (one per user and address).
    exec("INSERT INTO rss_feed (id, url, username) VALUES (1, '" + server.url("/feed") +
         "', 'k'), (2, '" + server.url("/slow") + "', 'j')");
    ASSERT_EQ(DownloadRssFeedUpdateAll(), 0) << "a first update stores the item";
    exec("UPDATE rss_feed SET url='" + server.url("/slow") + "' WHERE id=1");
    pid_t updater = fork();
    if (updater == 0) {
        setpgid(0, 0);
        _exit(DownloadRssFeedUpdateAll());
    }
    // Killed while the fetch waits on the server that never answers: an updater marks a feed
    // only while it updates it, so the one stale mark is the hanging feed's.
    for (int i = 0; i < 50 && value("SELECT count(*) FROM rss_feed WHERE is_updating") != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(value("SELECT id FROM rss_feed WHERE is_updating"), "1");
    kill(-updater, SIGKILL);
    waitpid(updater, nullptr, 0);
    EXPECT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "1") << "stale marks hold";
    EXPECT_EQ(DownloadRssFeedRecover(), 1);
    // The site answers again; the feeds that failed need not wait for their next try.
    exec("UPDATE rss_feed SET url='" + server.url("/feed") + "', next_try=0");
    EXPECT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating OR last_update=0"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE feed_id=1"), "1");
    figure("marks recovered after SIGKILL", "1");
}

TEST_F(Faults, AFileSetThatDoesNotFitIsReportedAndRemoved) {
    std::string tmp = volume_dir("volume1") + "/@tmp";
    make_dirs(tmp);
    link_download_dir(tmp);
    mounts({"/dev/x " + volume_dir("volume1") + " ext4 rw 0 0"});
    exec("INSERT INTO download_queue (task_id, username, torrent) VALUES (7, 'u', "
         "decode(repeat('ab', 100000), 'hex'))");
    pid_t child = fork();
    if (child == 0) {
        // A disk that is full after 4 KiB.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        char written[256] = "";
        int rc = DownloadTaskDLFileSetToFile(7, 0, nullptr, written, sizeof written);
        _exit(rc == -1 && written[0] == '\0' ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    EXPECT_NE(stat((tmp + "/7/7.torrent").c_str(), &st), 0) << "no half file left";
}

TEST_F(Faults, WithoutADatabaseEveryFamilyFailsWithItsMessage) {
    pid_t child = fork();
    if (child == 0) {
        setenv("PGHOST", "/nonexistent-socket-dir", 1);
        clear_logs();
        DownloadConf conf{};
        Json::Value v;
        char buf[64];
        int failures = 0;
        failures += DownloadConfGet(&conf) != -1;
        failures += DownloadTaskAddWithDst("u", "http://x", "/d") != -1;
        failures += DownloadQueueOpen(nullptr) != nullptr;
        failures += DownloadTaskStatusSet(1, 2) != -1;
        failures += DownloadUserShareGet("u", buf, sizeof buf) != -1;
        failures += DownloadTaskCount(nullptr) != -1;
        failures += RssFeedAdd("http://x", "u") != -1;
        failures += DownloadRssFeedList(v, 0, 0, nullptr) != -1;
        failures += DownloadDBExec("SELECT 1") != -1;
        int connect_lines = 0;
        for (const auto &line : logs())
            connect_lines += line.find("Failed to connect") != std::string::npos;
        failures += connect_lines < 8;
        _exit(failures);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
