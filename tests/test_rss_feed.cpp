// RSS feed operations against feeds served on loopback and fetched.
#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "rss/rss_internal.h"
#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"
#include "torvale/user.h"
#include "torvale/utils.h"

namespace {

using S = std::vector<std::string>;

const std::string kData = TORVALE_TEST_DATA "/rss/";

std::string feed_xml(const S &titles) {
    std::string xml = "<rss version=\"2.0\"><channel><title>Served</title>";
    for (const auto &t : titles)
        xml += "<item><title>" + t + "</title><link>http://i/" + t + "</link></item>";
    return xml + "</channel></rss>";
}

class RssFeed : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        make_dirs(root() + "/tmp");
        allow_loopback();
    }
    int fetches() const { return server_.requests(); }
    int id_of(const std::string &url, const std::string &user = "root") {
        return DownloadRssFeedGetIdByURLAndUser(url.c_str(), user.c_str());
    }
    std::string count(const std::string &table) { return value("SELECT count(*) FROM " + table); }
    HttpServer server_;
};

} // namespace

TEST_F(RssFeed, AddingANewFeedStoresItAndItsItemsAndTheDownloadAllFilter) {
    server_.put("/a", feed_xml({"one", "two"}));
    ASSERT_EQ(DownloadUserShareSet("root", "/volume1/home-root"), 0);
    ASSERT_EQ(DownloadRssFeedAdd(server_.url("/a").c_str(), "root", 1, nullptr), 0);
    int id = id_of(server_.url("/a"));
    ASSERT_GT(id, 0);
    Json::Value feed;
    ASSERT_EQ(DownloadRssFeedGet(id, feed), 0);
    EXPECT_EQ(feed["title"].asString(), "Served");
    EXPECT_EQ(feed["is_updating"].asInt(), 0);
    EXPECT_EQ(value("SELECT name || ' ' || destination FROM rss_filter"), "all /volume1/home-root");
    EXPECT_EQ(value("SELECT string_agg(url || '>' || destination, ' ' ORDER BY url) FROM "
                    "download_queue"),
              "http://i/one>/volume1/home-root http://i/two>/volume1/home-root");
    // Following it again: no second filter; the update runs and merges the new item only.
    server_.put("/a", feed_xml({"one", "two", "three"}));
    ASSERT_EQ(DownloadRssFeedAdd(server_.url("/a").c_str(), "root", 1, "/elsewhere"), 0);
    EXPECT_EQ(count("rss_filter"), "1");
    EXPECT_EQ(count("rss_item"), "3");
    EXPECT_EQ(count("download_queue"), "3");
    EXPECT_EQ(fetches(), 2);
    // With a destination of its own, and without download-all: no filter, no task.
    server_.put("/b", feed_xml({"x"}));
    ASSERT_EQ(DownloadRssFeedAdd(server_.url("/b").c_str(), "root", 0, "/given"), 0);
    EXPECT_EQ(count("rss_filter"), "1");
    EXPECT_EQ(count("download_queue"), "3");
}

TEST_F(RssFeed, AFailedAddRemovesOnlyWhatItMade) {
    server_.put("/atom", read_all(kData + "atom.xml"));
    NLIBCErrSet(0);
    EXPECT_EQ(DownloadRssFeedAdd(server_.url("/missing").c_str(), "root", 1, "/d"), -1);
    EXPECT_EQ(NLIBCErrGet(), 0x0B00);
    EXPECT_EQ(DownloadRssFeedAdd(server_.url("/atom").c_str(), "root", 1, "/d"), -1);
    EXPECT_EQ(NLIBCErrGet(), 0x4000);
    EXPECT_EQ(count("rss_feed") + count("rss_filter") + count("rss_item"), "000");
    // A subscription that existed keeps its row, items and filters when the site is down.
    server_.put("/down", feed_xml({"kept"}));
    ASSERT_EQ(DownloadRssFeedAdd(server_.url("/down").c_str(), "root", 1, "/d"), 0);
    server_.put("/down", "<feed/>");
    EXPECT_EQ(DownloadRssFeedAdd(server_.url("/down").c_str(), "root", 1, "/d"), -1);
    EXPECT_EQ(count("rss_feed") + count("rss_filter") + count("rss_item"), "111");
    EXPECT_EQ(value("SELECT is_updating FROM rss_feed"), "f") << "the mark is cleared";
}

TEST_F(RssFeed, UpdatesSkipMarkedFeedsAndUpdateAllTakesEveryFreeFeed) {
    server_.put("/f", feed_xml({"a"}));
    server_.put("/bad", "not xml");
    exec("INSERT INTO rss_feed (url, username) SELECT '" + server_.url("/f") +
         "?' || n, 'u' "
         "FROM generate_series(1, 200) n");
    std::string bad = server_.url("/bad");
    exec("UPDATE rss_feed SET url='" + bad + "' WHERE id=100");
    EXPECT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(fetches(), 200) << "ids far past 511 bytes of list, all marked and updated";
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE last_update > 0"), "199");
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    EXPECT_EQ(count("rss_item"), "199");
    // Marked feeds are skipped by a single update and by the next update-all.
    exec("UPDATE rss_feed SET is_updating=true");
    EXPECT_EQ(DownloadRssFeedUpdate(1), 0);
    EXPECT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(fetches(), 200);
    exec("TRUNCATE rss_feed");
    EXPECT_EQ(DownloadRssFeedUpdateAll(), 0) << "no feed at all";
    EXPECT_EQ(DownloadRssFeedUpdate(12345), -1);
    EXPECT_TRUE(logged("rss_feed:# Failed to get feed [12345]"));
}

TEST_F(RssFeed, RecoveryClearsOnlyMarksThatNoLiveUpdaterHolds) {
    exec("INSERT INTO rss_feed (id, url, username, is_updating) VALUES (1, 'x', 'u', true), "
         "(2, 'y', 'u', true), (3, 'z', 'u', false)");
    // A live updater in another process holds feed 2.
    PGconn *live = PQconnectdb("user=admin dbname=download");
    PQclear(PQexec(live, "SELECT pg_advisory_lock(1414943315, 2)"));
    EXPECT_EQ(DownloadRssFeedRecover(), 1);
    EXPECT_EQ(value("SELECT string_agg(id || ':' || is_updating, ' ' ORDER BY id) FROM rss_feed"),
              "1:false 2:true 3:false");
    // The live updater's lock also keeps a single update of this process off the feed.
    exec("UPDATE rss_feed SET is_updating=false WHERE id=2");
    EXPECT_EQ(DownloadRssFeedUpdate(2), 0);
    EXPECT_EQ(fetches(), 0);
    PQfinish(live); // the updater dies: its lock goes with it, once its server process ends
    for (int i = 0; i < 250 && value("SELECT count(*) FROM pg_locks WHERE locktype='advisory' "
                                     "AND objid=2") != "0";
         ++i)
        usleep(20000);
    exec("UPDATE rss_feed SET is_updating=true WHERE id=2");
    EXPECT_EQ(DownloadRssFeedRecover(), 1);
}

TEST_F(RssFeed, ListsPageAndIdListsAreCheckedBeforeUse) {
    exec("INSERT INTO rss_feed (url, username, title, is_updating) VALUES ('u1', 'ann', 'B', "
         "false), ('u2', 'ann', 'A', true), ('u3', 'bob''s', 'C', false)");
    Json::Value list;
    ASSERT_EQ(DownloadRssFeedList(list, 0, 0, "ann"), 0);
    EXPECT_EQ(list["total"].asInt(), 2);
    EXPECT_EQ(list["items"][0]["title"].asString() + list["items"][1]["title"].asString(), "AB");
    EXPECT_TRUE(list["is_updating"].asBool());
    ASSERT_EQ(DownloadRssFeedList(list, 1, 1, nullptr), 0);
    EXPECT_EQ(list["total"].asInt(), 3);
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["title"].asString(), "B");
    EXPECT_FALSE(list["is_updating"].asBool());
    ASSERT_EQ(DownloadRssFeedList(list, 0, 0, "bob's"), 0);
    EXPECT_EQ(list["total"].asInt(), 1);
    ASSERT_EQ(DownloadRssFeedList(list, 0, 0, "nobody"), 0);
    EXPECT_EQ(list["total"].asInt(), 0);
    EXPECT_TRUE(list["items"].empty());
    Json::Value ids;
    ASSERT_EQ(DownloadRssFeedListNotUpdating(ids, "1,2"), 0);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].asInt(), 1);
    // A list goes into a statement as it is: anything but ids and commas is refused
    // before any statement is sent (the server would refuse "id in (1,)" as well, and
    // then the refusal would look the same from outside: the log tells them apart).
    for (const char *refused : {"1) OR (1=1", "1;DROP TABLE rss_item", "", ",", "1,", ",1", "1,,2",
                                " 1", "1a", "-1", "1 OR true"}) {
        for (int call = 0; call < 2; ++call) {
            clear_logs();
            EXPECT_EQ(call == 0 ? DownloadRssFeedSetUpdating(refused)
                                : DownloadRssFeedListNotUpdating(ids, refused),
                      -1)
                << refused;
            EXPECT_EQ(logs(), S{"rss_feed:# invalid format of ids [" + std::string(refused) + "]"})
                << refused;
        }
        EXPECT_FALSE(torvale::rss::id_list(refused)) << refused;
    }
    EXPECT_EQ(ids.size(), 1u) << "left as it was";
    for (const char *accepted : {"3", "3,5,9", "10,200"})
        EXPECT_TRUE(torvale::rss::id_list(accepted)) << accepted;
    EXPECT_EQ(DownloadRssFeedSetUpdating("1,3"), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "3");
    // Items: newest first, by keyword (taken literally), paged, total over all matching.
    exec("INSERT INTO rss_item (feed_id, title, url, date, size) VALUES (1, 'Show 100%', 'a', "
         "3, 5), (1, 'show 1000', 'b', 2, 6), (1, 'other', 'c', 1, 7), (2, 'Show', 'd', 4, 8)");
    ASSERT_EQ(DownloadRssItemList(1, 0, 0, "SHOW", list), 0);
    EXPECT_EQ(list["total"].asInt(), 2);
    EXPECT_EQ(list["items"][0]["url"].asString() + list["items"][1]["url"].asString(), "ab");
    EXPECT_EQ(list["items"][0]["size"].asDouble(), 5.0);
    ASSERT_EQ(DownloadRssItemList(1, 0, 0, "100%", list), 0);
    EXPECT_EQ(list["total"].asInt(), 1);
    ASSERT_EQ(DownloadRssItemList(1, 1, 1, nullptr, list), 0);
    EXPECT_EQ(list["total"].asInt(), 3);
    EXPECT_EQ(list["items"][0]["url"].asString(), "b");
    // Titles, removal and clearing.
    EXPECT_EQ(DownloadRssFeedTitleSet(1, "it's new"), 0);
    EXPECT_EQ(DownloadRssFeedTitleUpdate(1, "ignored"), 0);
    EXPECT_EQ(value("SELECT title FROM rss_feed WHERE id=1"), "it's new");
    EXPECT_EQ(DownloadRssFeedClear(1), 0);
    EXPECT_EQ(count("rss_item"), "1");
    EXPECT_EQ(DownloadRssFeedRemove(3), 1);
    EXPECT_EQ(DownloadRssFeedRemove(3), 0);
    EXPECT_EQ(DownloadRssFeedRemove(0), -1);
    EXPECT_EQ(count("rss_feed"), "2");
}

// Subscribers racing: eight processes subscribe one user to one address at the same
// moment. One row results, and every subscriber is told it succeeded.
TEST_F(RssFeed, ProcessesSubscribingOneAddressAtOnceMakeOneFeed) {
    server_.put("/same", feed_xml({"one"}));
    std::string url = server_.url("/same");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1); // all start when the pipe closes
            _exit(DownloadRssFeedAdd(url.c_str(), "alice", 0, nullptr) == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(count("rss_feed"), "1");
}

// A database that such races left with duplicate feeds, upgraded: the oldest row of
// each user and address stays, with the filters and items of the others.
TEST_F(RssFeed, TheUpgradeMergesDuplicateFeedsIntoTheOldest) {
    exec("DROP INDEX rss_feed_user_url_idx");
    exec("INSERT INTO rss_feed (url, username) VALUES ('http://a/f', 'ann'), ('http://a/f', "
         "'ann'), ('http://a/f', 'bob'), ('http://a/f', 'ann')");
    exec("INSERT INTO rss_filter (feed_id, name) VALUES (1, 'first'), (2, 'second'), (3, 'bob'), "
         "(4, 'fourth')");
    exec("INSERT INTO rss_item (feed_id, title, url) VALUES (1, 'x', 'u1'), (2, 'x again', 'u1'), "
         "(2, 'y', 'u2'), (3, 'b', 'u1'), (4, 'z', 'u3'), (4, 'y again', 'u2')");
    std::string schema = read_all(TORVALE_TEST_DATA "/../../db/schema.sql");
    ASSERT_FALSE(schema.empty());
    for (int run = 0; run < 2; ++run) {
        exec(schema);
        EXPECT_EQ(value("SELECT string_agg(id || username, ' ' ORDER BY id) FROM rss_feed"),
                  "1ann 3bob");
        EXPECT_EQ(value("SELECT string_agg(feed_id || name, ' ' ORDER BY id) FROM rss_filter"),
                  "1first 1second 3bob 1fourth");
        EXPECT_EQ(value("SELECT string_agg(feed_id || url, ' ' ORDER BY id) FROM rss_item"),
                  "1u1 1u2 3u1 1u3");
    }
    EXPECT_EQ(count("rss_feed"), "2");
    exec("SET client_min_messages = error");
    PGresult *r = PQexec(raw_, "INSERT INTO rss_feed (url, username) VALUES ('http://a/f', 'ann')");
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << "the unique key holds";
    PQclear(r);
}

// An update holds its feed's session lock only while it runs: afterwards any other
// session may take it (an update that kept it would make every later mark look live).
TEST_F(RssFeed, AnUpdateReleasesItsFeedsLock) {
    server_.put("/a", feed_xml({"one"}));
    exec("INSERT INTO rss_feed (id, url, username) VALUES (7, '" + server_.url("/a") + "', 'k')");
    const std::string try_lock = "SELECT pg_try_advisory_lock(1414943315, 7)";
    const std::string unlock = "SELECT pg_advisory_unlock(1414943315, 7)";
    for (int run = 0; run < 2; ++run) {
        if (run == 0)
            ASSERT_EQ(DownloadRssFeedUpdate(7), 0);
        else
            ASSERT_EQ(DownloadRssFeedUpdateAll(), 0);
        EXPECT_EQ(value(try_lock), "t") << (run == 0 ? "after one update" : "after update-all");
        EXPECT_EQ(value(unlock), "t");
        EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    }
    EXPECT_EQ(count("rss_item"), "1");
}

// The server ends an update's session in the middle of its merge. The update must stop
// (the lock went with the session, so going on would be going on unlocked); its mark
// stays for recovery, and the next updater stores every item once.
TEST_F(RssFeed, AnUpdateWhoseSessionEndsStopsAndTheNextStoresEachItemOnce) {
    S titles;
    for (int i = 0; i < 50; ++i)
        titles.push_back("item" + std::to_string(i));
    server_.put("/f", feed_xml(titles));
    exec("INSERT INTO rss_feed (id, url, username) VALUES (5, '" + server_.url("/f") + "', 'k')");
    // Every merge statement on rss_item waits a while: time to end the session in it.
    exec("CREATE FUNCTION slow_items() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(2); RETURN "
         "NULL; END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER slow_items BEFORE INSERT ON rss_item FOR EACH STATEMENT EXECUTE "
         "FUNCTION slow_items()");
    pid_t updater = fork();
    if (updater == 0)
        _exit(DownloadRssFeedUpdate(5) == -1 ? 0 : 1);
    std::string pid = "<none>";
    for (int i = 0; i < 200 && pid == "<none>"; ++i) {
        usleep(25000);
        pid = value("SELECT pid FROM pg_stat_activity WHERE query LIKE 'INSERT INTO rss_item%' "
                    "AND state='active' LIMIT 1");
    }
    ASSERT_NE(pid, "<none>") << "the merge never started";
    // Ended first: dropping the trigger waits for the insert, which would then finish.
    value("SELECT pg_terminate_backend(" + pid + ")");
    exec("DROP TRIGGER slow_items ON rss_item");
    exec("DROP FUNCTION slow_items()");
    // A second updater at once: it may find the mark still held, or recover it.
    pid_t second = fork();
    if (second == 0) {
        // Through the library only: the test's own connection belongs to the parent.
        Json::Value feed;
        for (int i = 0; i < 100; ++i) {
            DownloadRssFeedRecover();
            if (DownloadRssFeedGet(5, feed) == 0 && feed["is_updating"].asInt() == 0)
                break;
            usleep(20000);
        }
        _exit(DownloadRssFeedUpdateAll() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first update failed";
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second updater failed";
    EXPECT_EQ(count("rss_item"), "50");
    EXPECT_EQ(value("SELECT count(DISTINCT url) FROM rss_item"), "50");
    EXPECT_EQ(value("SELECT is_updating FROM rss_feed"), "f");
}

// update-all releases each feed when it is done with it: a single update of a feed it
// has finished, while it is still at work on another, updates that feed.
TEST_F(RssFeed, AFeedThatUpdateAllFinishedCanBeUpdatedAtOnce) {
    server_.put("/a", feed_xml({"one"}));
    server_.hang("/slow");
    exec("INSERT INTO rss_feed (id, url, username) VALUES (1, '" + server_.url("/a") +
         "', 'k'), (2, '" + server_.url("/slow") + "', 'k')");
    pid_t all = fork();
    if (all == 0) {
        setpgid(0, 0);
        _exit(DownloadRssFeedUpdateAll());
    }
    for (int i = 0; i < 200 && value("SELECT is_updating FROM rss_feed WHERE id=2") != "t"; ++i)
        usleep(25000);
    ASSERT_EQ(value("SELECT is_updating FROM rss_feed WHERE id=2"), "t");
    EXPECT_EQ(count("rss_item"), "1");
    server_.put("/a", feed_xml({"one", "two"}));
    EXPECT_EQ(DownloadRssFeedUpdate(1), 0);
    EXPECT_EQ(count("rss_item"), "2") << "feed 1 was updated, not skipped";
    kill(-all, SIGKILL);
    waitpid(all, nullptr, 0);
}

// A feed whose update failed waits before the updater asks its site again: 15 minutes,
// doubling with each failure, at most a day. A success ends the wait; an update of the
// one feed does not wait.
TEST_F(RssFeed, AFailingFeedWaitsLongerAfterEachFailureAndASuccessEndsTheWait) {
    server_.put("/ok", feed_xml({"a"}));
    exec("INSERT INTO rss_feed (url, username) VALUES ('" + server_.url("/down") + "', 'k'), ('" +
         server_.url("/ok") + "', 'k')");
    auto state = [this](int id) {
        return value("SELECT last_outcome || ' ' || failures || ' ' || round((next_try - "
                     "extract(epoch from now())) / 60) FROM rss_feed WHERE id=" +
                     std::to_string(id));
    };
    ASSERT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(state(1), "not fetched 1 15");
    EXPECT_EQ(value("SELECT last_outcome || failures || next_try FROM rss_feed WHERE id=2"),
              "ok00");
    EXPECT_NE(
        value("SELECT last_error FROM rss_feed WHERE id=1").find("failed: the server answered 404"),
        std::string::npos);
    ASSERT_EQ(fetches(), 2);
    ASSERT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(fetches(), 3) << "the failed feed waits";
    exec("UPDATE rss_feed SET next_try=1 WHERE id=1");
    ASSERT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(state(1), "not fetched 2 30");
    exec("UPDATE rss_feed SET next_try=1, failures=9 WHERE id=1");
    ASSERT_EQ(DownloadRssFeedUpdateAll(), 0);
    EXPECT_EQ(state(1), "not fetched 10 1440");
    Json::Value list;
    ASSERT_EQ(DownloadRssFeedOutcomeList(list, "k"), 0);
    EXPECT_EQ(list["items"][0]["failures"].asInt(), 10);
    server_.put("/down", feed_xml({"b"}));
    ASSERT_EQ(DownloadRssFeedUpdate(1), 0);
    EXPECT_EQ(value("SELECT last_outcome || failures || next_try || last_error FROM rss_feed "
                    "WHERE id=1"),
              "ok00");
}
