#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "schedule/schedule.h"
#include "tests/fixture.h"
#include "torvale/task.h"
#include "torvale/user.h"

namespace {

using torvale::schedule::Quota;

// The quota each test gives its users, in bytes; users not named have none.
std::map<std::string, Quota> g_quotas;

Quota test_quota(const std::string &user, const std::string &, const std::string &) {
    auto it = g_quotas.find(user);
    return it == g_quotas.end() ? Quota{} : it->second;
}

class QueueRules : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        g_quotas.clear();
        old_reader_ = torvale::schedule::set_quota_reader(test_quota);
    }
    void TearDown() override {
        torvale::schedule::set_quota_reader(old_reader_);
        DbTest::TearDown();
    }

    void rules(int per_user, int per_host, int margin) {
        DownloadConfRules r{per_user, per_host, margin};
        ASSERT_EQ(DownloadConfRulesSet(&r), 0);
    }
    void user(const std::string &name, int weight = 1, const std::string &share = "") {
        exec("INSERT INTO user_setting (username, weight, share_folder) VALUES ($q$" + name +
             "$q$, " + std::to_string(weight) + ", '" + share + "')");
    }
    // `n` waiting tasks of `owner`, each of `size` bytes (0: not known yet).
    void tasks(const std::string &owner, int n, const std::string &url = "magnet:?xt=1",
               long long size = 0, const std::string &destination = "") {
        exec("INSERT INTO download_queue (username, status, pid, url, total_size, current_size, "
             "destination) SELECT $q$" +
             owner + "$q$, 1, -1, $q$" + url + "$q$, " + std::to_string(size) + ", 0, '" +
             destination + "' FROM generate_series(1, " + std::to_string(n) + ")");
    }
    // Starts the next task as the daemon would; the test process stands in for workers.
    int start() { return DownloadTaskStartNext(0, 0, getpid()); }
    std::string owner(int id) {
        return value("SELECT username FROM download_queue WHERE task_id=" + std::to_string(id));
    }
    void finish(int id) {
        exec("UPDATE download_queue SET status=5 WHERE task_id=" + std::to_string(id));
    }
    std::string reason(int id) {
        char text[TASK_REASON_SIZE];
        EXPECT_EQ(DownloadTaskWaitReasons(&id, 1, text, sizeof text), 0);
        return text;
    }

  private:
    torvale::schedule::QuotaReader old_reader_ = nullptr;
};

} // namespace

TEST_F(QueueRules, EveryUserGetsATurnAndSharesFollowTheWeights) {
    user("many");
    user("few");
    user("one");
    tasks("many", 500);
    tasks("few", 5);
    tasks("one", 1);
    rules(4, 0, 0);
    std::set<std::string> first;
    for (int i = 0; i < 3; ++i)
        first.insert(owner(start()));
    EXPECT_EQ(first, (std::set<std::string>{"many", "few", "one"}));
    EXPECT_GT(start(), 0); // the fourth slot

    // Two users with plenty to do, weights 3 and 1: of 4 slots, 3 and 1.
    exec("TRUNCATE download_queue RESTART IDENTITY");
    exec("UPDATE user_setting SET weight=3 WHERE username='many'");
    tasks("many", 200);
    tasks("few", 200);
    std::deque<int> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(start());
    std::map<std::string, int> picks;
    for (int i = 0; i < 100; ++i) {
        // Tasks finish in the order they started, and each slot goes to the next task.
        finish(running.front());
        running.pop_front();
        int id = start();
        ASSERT_GT(id, 0);
        running.push_back(id);
        ++picks[owner(id)];
        EXPECT_EQ(value("SELECT count(*) FROM download_queue WHERE status=2 AND username='many'"),
                  "3");
    }
    EXPECT_EQ(picks["many"], 75);
    EXPECT_EQ(picks["few"], 25);
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

TEST_F(QueueRules, AUserCapHoldsBackOnlyThatUsersTasks) {
    user("a");
    user("b");
    tasks("a", 3);
    tasks("b", 1);
    rules(1, 0, 0);
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(start(), 4);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(reason(2), TASK_REASON_USER_CAP);
    EXPECT_EQ(reason(1), ""); // running, not waiting
    DownloadTaskPassed passed[4];
    int n = -1;
    EXPECT_EQ(DownloadTaskNextEx(0, 0, TASK_NEXT_DRY_RUN, passed, 4, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(passed[0].task_id, 2);
    EXPECT_STREQ(passed[0].reason, TASK_REASON_USER_CAP);
    finish(1);
    EXPECT_EQ(start(), 2);
}

TEST_F(QueueRules, AHostCapCountsOneHostHoweverItsLinkIsWritten) {
    user("u", 1);
    const char *same[] = {"http://Example.COM./a", "https://user:p%40ss@example.com:8443/b",
                          "FTP://example.com/c", "sftp://a@b@EXAMPLE.com/d"};
    for (const char *url : same)
        tasks("u", 1, url);
    tasks("u", 2, "http://[::1]:8080/v6");
    tasks("u", 2, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    tasks("u", 1, "http:///no-host");
    EXPECT_EQ(value("SELECT string_agg(coalesce(host, '-'), ' ' ORDER BY task_id) FROM "
                    "download_queue"),
              "example.com example.com example.com example.com [::1] [::1] - - -");
    rules(0, 2, 0);
    std::string started;
    for (int id; (id = start()) > 0;)
        started += std::to_string(id) + " ";
    // Two of example.com, both of [::1] and everything without a host.
    EXPECT_EQ(started, "1 2 5 6 7 8 9 ");
    EXPECT_EQ(reason(3), TASK_REASON_HOST_BUSY);
    // A changed link moves the task to its new host.
    exec("UPDATE download_queue SET url='http://other.example/x' WHERE task_id=4");
    EXPECT_EQ(start(), 4);
    EXPECT_EQ(reason(3), TASK_REASON_HOST_BUSY);
    finish(1);
    EXPECT_EQ(start(), 3);

    // The ftp limit holds back busy ftp hosts; an ftp:// link without a host is never
    // held by it, in the fair order and in the specified one.
    exec("TRUNCATE download_queue RESTART IDENTITY");
    for (const char *url : {"ftp://f.example/a", "ftp:///no-host", "ftp://F.example/b"})
        tasks("u", 1, url);
    rules(5, 0, 0);
    EXPECT_EQ(DownloadTaskStartNext(0, 1, getpid()), 1);
    EXPECT_EQ(DownloadTaskStartNext(0, 1, getpid()), 2);
    EXPECT_EQ(DownloadTaskStartNext(0, 1, getpid()), 0);
    rules(0, 5, 0);
    exec("UPDATE download_queue SET status=1, pid=-1 WHERE task_id=2");
    EXPECT_EQ(DownloadTaskStartNext(0, 1, getpid()), 2);
}

TEST_F(QueueRules, AUserOverQuotaWaitsUntilTheQuotaAllows) {
    // The shares live in the test's root; the volume is the scratch directory's own.
    std::string vol = root() + "/volume1";
    ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/proc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/etc/torvale").c_str(), 0755), 0);
    std::ofstream(root() + "/proc/mounts") << "/dev/vda1 /volume1 ext4 rw 0 0\n";
    std::ofstream(root() + "/etc/torvale/shares") << "video\t/volume1/video\t0\n";
    user("full", 1, "video");
    user("other", 1, "video");
    user("broken", 1, "video");
    constexpr long long MiB = 1 << 20;
    g_quotas["full"] = {Quota::Known, 96 * MiB, 100 * MiB};
    g_quotas["broken"] = {Quota::Failed, 0, 0};
    tasks("full", 1, "http://a/1", 20 * MiB, "video/tv");
    tasks("full", 1, "http://a/2", 0); // size unknown: 5% of the quota must be free
    tasks("broken", 1, "http://b/3", MiB);
    tasks("other", 1, "http://c/4", MiB);
    rules(0, 0, 5);
    EXPECT_EQ(start(), 4);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(reason(1), TASK_REASON_QUOTA);
    EXPECT_EQ(reason(2), TASK_REASON_QUOTA);
    EXPECT_EQ(reason(3), TASK_REASON_QUOTA); // a quota that cannot be read holds back
    g_quotas["full"].used = 94 * MiB;        // 6 MiB free: the task of unknown size fits
    EXPECT_EQ(reason(1), TASK_REASON_QUOTA);
    EXPECT_EQ(start(), 2);
    finish(2);
    g_quotas["full"].used = 70 * MiB;
    EXPECT_EQ(start(), 1);
    // A destination on a volume that is not mounted waits, with its reason.
    tasks("other", 1, "http://c/5", MiB, "/volume7/x");
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(reason(5), TASK_REASON_NO_VOLUME);
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

TEST_F(QueueRules, AFullVolumeHoldsItsTasksUntilSpaceIsFreed) {
    std::string vol = root() + "/volume9";
    ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
    if (mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a small volume here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{vol};
    ASSERT_EQ(mkdir((vol + "/small").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/proc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/etc/torvale").c_str(), 0755), 0);
    std::ofstream(root() + "/proc/mounts") << "tmpfs /volume9 tmpfs rw 0 0\n"
                                              "/dev/vda1 /volume1 ext4 rw 0 0\n";
    std::ofstream(root() + "/etc/torvale/shares") << "small\t/volume9/small\t0\n"
                                                     "big\t/volume1/big\t0\n";
    ASSERT_EQ(mkdir((root() + "/volume1").c_str(), 0755), 0);
    user("u");
    user("v");
    constexpr long long MiB = 1 << 20;
    tasks("u", 2, "http://a/x", MiB, "small/tv");
    tasks("v", 1, "http://b/y", MiB, "big/films");
    // 4 MiB with 5% kept: one task of 1 MiB fits beside 2.5 MiB of files, not two.
    {
        std::ofstream fill(vol + "/small/fill", std::ios::binary);
        fill << std::string(5 * MiB / 2, 'x');
    }
    rules(0, 0, 5);
    EXPECT_EQ(start(), 1);
    // The running task still has its 1 MiB to write: the second must wait.
    EXPECT_EQ(reason(2), TASK_REASON_VOLUME_FULL);
    EXPECT_EQ(start(), 3); // the other volume is not held back
    EXPECT_EQ(start(), 0);
    ASSERT_EQ(unlink((vol + "/small/fill").c_str()), 0);
    EXPECT_EQ(reason(2), "");
    EXPECT_EQ(start(), 2);
}

TEST_F(QueueRules, WeightsAndRulesRefuseNonsenseAndStoredNonsenseIsBounded) {
    user("w");
    EXPECT_EQ(DownloadUserWeightSet("w", 0), -1);
    EXPECT_EQ(DownloadUserWeightSet("w", -3), -1);
    EXPECT_EQ(DownloadUserWeightSet("w", 1001), -1);
    EXPECT_EQ(DownloadUserWeightSet("W", 7), 1);
    EXPECT_EQ(DownloadUserWeightGet("w"), 7);
    EXPECT_EQ(DownloadUserWeightSet("nobody", 2), 0);
    EXPECT_EQ(DownloadUserWeightGet("nobody"), -1);
    DownloadConfRules bad[] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 101}};
    for (const DownloadConfRules &r : bad)
        EXPECT_EQ(DownloadConfRulesSet(&r), -1);
    DownloadConfRules got{9, 9, 9};
    ASSERT_EQ(DownloadConfRulesGet(&got), 0);
    EXPECT_EQ(got.max_per_user + got.max_per_host + got.free_space_margin, 0);
    // Weights written past the library: 0, negative and huge count as 1 and 1000.
    user("zero");
    user("huge");
    exec("UPDATE user_setting SET weight=0 WHERE username='w'");
    exec("UPDATE user_setting SET weight=-5 WHERE username='zero'");
    exec("UPDATE user_setting SET weight=2147483647 WHERE username='huge'");
    tasks("w", 3);
    tasks("zero", 3);
    tasks("huge", 3);
    rules(10, 0, 0);
    std::map<std::string, int> running;
    for (int i = 0; i < 6; ++i)
        ++running[owner(start())];
    EXPECT_EQ(running["huge"], 3);
    EXPECT_EQ(running["w"] + running["zero"], 3);
    EXPECT_EQ(DownloadUserWeightGet("huge"), 1000);
}

TEST_F(QueueRules, ADryRunTakesNoTurnAndWithEveryRuleOffNothingChanges) {
    user("a");
    user("b");
    tasks("a", 2);
    tasks("b", 2);
    std::free(gszLastUser);
    gszLastUser = strdup("a");
    // Rules off: the specified rotation, and a dry run leaves its cursor alone.
    EXPECT_EQ(DownloadTaskNextEx(1, 0, TASK_NEXT_DRY_RUN, nullptr, 0, nullptr), 3);
    EXPECT_STREQ(gszLastUser, "a");
    EXPECT_EQ(DownloadTaskGetNext(1, 0), 3);
    EXPECT_STREQ(gszLastUser, "b");
    rules(5, 0, 0);
    std::string turns =
        "SELECT string_agg(last_turn::text, ' ' ORDER BY username) FROM user_setting";
    std::string before = value(turns);
    EXPECT_EQ(DownloadTaskNextEx(0, 0, TASK_NEXT_DRY_RUN, nullptr, 0, nullptr), 1);
    EXPECT_EQ(value(turns), before);
    EXPECT_EQ(DownloadTaskGetNext(0, 0), 1); // chosen, not started: a's turn is taken
    EXPECT_EQ(DownloadTaskGetNext(0, 0), 3);
    EXPECT_EQ(value("SELECT count(*) FROM download_queue WHERE status <> 1"), "0");
}

// A database of the release before gets the host of every task it holds.
TEST_F(QueueRules, AnOlderQueueGetsItsHostsInPlace) {
    exec("DROP TABLE download_queue, user_setting, download_rules");
    exec("DROP SEQUENCE download_turn_seq");
    exec("DROP FUNCTION download_url_host");
    std::ifstream old(TORVALE_TEST_DATA "/schema/0.3.0.sql");
    exec(std::string(std::istreambuf_iterator<char>(old), {}));
    exec("INSERT INTO user_setting (username) VALUES ('ann')");
    exec("INSERT INTO download_queue (username, url, status, pid) VALUES ('ann', "
         "'HTTP://Host.Example./x', 1, -1), ('ann', 'magnet:?xt=1', 1, -1)");
    std::ifstream now(TORVALE_TEST_DATA "/../../db/schema.sql");
    exec(std::string(std::istreambuf_iterator<char>(now), {}));
    EXPECT_EQ(value("SELECT string_agg(coalesce(host, '-') || ' ' || url, ', ' ORDER BY "
                    "task_id) FROM download_queue"),
              "host.example HTTP://Host.Example./x, - magnet:?xt=1");
    EXPECT_EQ(value("SELECT weight || ' ' || last_turn FROM user_setting"), "1 0");
    rules(1, 1, 0);
    EXPECT_EQ(start(), 1);
}
