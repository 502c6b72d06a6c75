// The parallel updater against loopback servers: feeds side by side within the per-host
// cap, conditional requests, Retry-After, and servers that drip, loop or lie.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "rss/rss_fetch.h"
#include "rss/rss_internal.h"
#include "tests/feed_server.h"
#include "tests/platform_layout.h"
#include "torvale/rss.h"

namespace {

std::string feed_xml(const std::string &name, int items) {
    std::string xml = "<rss version=\"2.0\"><channel><title>" + name + "</title>";
    for (int i = 0; i < items; ++i)
        xml += "<item><title>" + name + " " + std::to_string(i) + "</title><link>http://i/" + name +
               "/" + std::to_string(i) + "</link></item>";
    return xml + "</channel></rss>";
}

// Each test gets the Layout database plus a sysconf row and `allow_loopback()`, so the updater
// under test may reach the loopback FeedServer instances.
class RssFetch : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        allow_loopback();
    }
    // The new feed's id is read back as the largest id, so it is this feed's id only while ids
    // grow and no other insert runs between the two statements.
    int subscribe(const std::string &url, const std::string &user = "k") {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + url + "', '" + user + "')");
        return std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
    // "outcome failures minutes-to-next-try" of a feed.
    std::string state(int id) {
        // Minutes are clamped at zero by greatest and then rounded: a next try 15 minutes ahead
        // reads as "… 15", and one already due reads as "… 0". So "not fetched 1 15" is outcome
        // "not fetched", one failure and a 15 minute wait.
        return value("SELECT last_outcome || ' ' || failures || ' ' || round(greatest(next_try - "
                     "extract(epoch from now()), 0) / 60) FROM rss_feed WHERE id=" +
                     std::to_string(id));
    }
    std::string error(int id) {
        return value("SELECT last_error FROM rss_feed WHERE id=" + std::to_string(id));
    }
    // No report callback is passed; the tests treat a return of 0 as a run that finished, whatever
    // the outcomes of single feeds.
    static int update(int jobs = 8) {
        return DownloadRssFeedUpdateAllParallel(jobs, nullptr, nullptr);
    }
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// fetch_host lowercases, drops a trailing dot, user info and port, keeps IPv6 brackets and gives
// "" for text it cannot parse.
TEST(RssFetchText, HostsAndRetryAfter) {
    using torvale::rss::fetch_host;
    EXPECT_EQ(fetch_host("http://Ex.ORG./feed"), "ex.org");
    EXPECT_EQ(fetch_host("https://u:p@ex.org:8443/x"), "ex.org");
    EXPECT_EQ(fetch_host("http://[::1]:8080/x"), "[::1]");
    EXPECT_EQ(fetch_host("not an address"), "");
    using torvale::rss::retry_after_seconds;
    // The second argument acts as the current time in epoch seconds, as the two date cases below
    // show.
    EXPECT_EQ(retry_after_seconds("120", 1000), 120);
    EXPECT_EQ(retry_after_seconds("-5", 1000), 0);
    // Too many digits to hold is clamped to 999999999999999 rather than treated as unreadable.
    EXPECT_EQ(retry_after_seconds("99999999999999999999999", 1000), 999999999999999LL);
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 1445412480 + 60), 0);
    // A date 60 seconds after "now" gives 60, while a date 60 seconds before it (two lines up)
    // gives 0, not a negative wait.
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 1445412480 - 60), 60);
    // Text that is neither seconds nor a date gives -1, which the updater turns into its usual
    // wait.
    EXPECT_EQ(retry_after_seconds("soon", 1000), -1);
}

// 24 feeds on 4 hosts, each answer 300 ms late: many at once, never 3 on one host, even
// when the first six feeds in line are all on one host.
TEST_F(RssFetch, FeedsAreFetchedSideBySideAndAtMostTwoAtOnceFromOneHost) {
    // The second constructor argument is the number of listeners. The 300 ms delay keeps transfers
    // open long enough that overlap, and so the per-host count, can be measured.
    FeedServer server(
        [](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            reply.delay_ms = 300;
            reply.body = feed_xml(r.path.substr(1), 3);
            return reply;
        },
        5);
    ASSERT_EQ(server.listeners(), 5);
    for (int i = 0; i < 24; ++i)
        subscribe(server.url("/f" + std::to_string(i), i < 6 ? 2 : 2 + i % 4));
    ASSERT_EQ(update(8), 0);
    // 24 feeds times 3 items each gives 72.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "72");
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE last_outcome='ok' AND NOT is_updating"),
              "24");
    for (int host = 2; host <= 5; ++host)
        EXPECT_EQ(server.most_at_once(server.url("", host).substr(7)), 2) << host;
    EXPECT_EQ(server.most_at_once(), 8);
}

// The validators come back; a 304 stores nothing and still counts as an update.
TEST_F(RssFetch, AnUnchangedFeedIsAnsweredNotModifiedAndNothingIsParsed) {
    // The ETag holds escaped quotes and a backslash, so the stored and returned validator must
    // match byte for byte or the 304 branch below is never taken.
    const std::string etag = "\"v1 \\\"quoted\\\" \\\\\"";
    FeedServer server([&](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        if (r.path == "/lying") {
            reply.status = 304; // to a request that asked nothing of the kind
            return reply;
        }
        // Only a request that sends back the exact stored ETag gets 304. Otherwise the full feed
        // comes with both validators.
        if (r.if_none_match == etag) {
            reply.status = 304;
            return reply;
        }
        reply.headers = "ETag: " + etag + "\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
        reply.body = feed_xml("a", 2);
        return reply;
    });
    int feed = subscribe(server.url("/a"));
    int lying = subscribe(server.url("/lying"));
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(
        value("SELECT etag || '|' || last_modified FROM rss_feed WHERE id=" + std::to_string(feed)),
        etag + "|Wed, 21 Oct 2015 07:28:00 GMT");
    // An unexpected 304 counts as one failure with the usual 15 minute wait.
    EXPECT_EQ(state(lying), "not fetched 1 15");
    EXPECT_TRUE(has(error(lying), "304 Not Modified to a request that was not conditional"));
    // A marker value lets the check below see that the 304 run wrote a new last_update.
    exec("UPDATE rss_feed SET last_update=1");
    exec("DELETE FROM rss_item WHERE title='a 1'"); // a parse would store it again
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(state(feed), "not modified 0 0");
    // Two items were stored, one was deleted, and one remains, so the 304 led to no parse.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1");
    EXPECT_NE(value("SELECT last_update FROM rss_feed WHERE id=" + std::to_string(feed)), "1");
    // The second request also carries the stored Last-Modified back as If-Modified-Since.
    EXPECT_EQ(server.log().back().if_modified_since, "Wed, 21 Oct 2015 07:28:00 GMT");
}

// A site that asks us to come back later is left alone as long as it asks, at most a day;
// a Retry-After that is negative, in the past or no value at all gives the usual wait.
TEST_F(RssFetch, RetryAfterIsHonouredWithinBounds) {
    FeedServer server([](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        // asks.at throws for a path not in the map, so only the six subscribed paths may be
        // requested.
        reply.status = r.path == "/busy" ? 429 : 503;
        const std::map<std::string, std::string> asks = {{"/two-hours", "7200"},
                                                         {"/negative", "-5"},
                                                         {"/huge", "99999999999999999999"},
                                                         {"/past", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                                         {"/busy", "3600"},
                                                         {"/nonsense", "later, please"}};
        reply.headers = "Retry-After: " + asks.at(r.path) + "\r\n";
        return reply;
    });
    std::map<std::string, int> feeds;
    for (const char *path : {"/two-hours", "/negative", "/huge", "/past", "/busy", "/nonsense"})
        feeds[path] = subscribe(server.url(path));
    ASSERT_EQ(update(), 0);
    // 7200 s gives 120 minutes, and /busy's 3600 s under a 429 gives 60. The huge value is held to
    // 1440 minutes, one day.
    EXPECT_EQ(state(feeds["/two-hours"]), "not fetched 1 120");
    EXPECT_EQ(state(feeds["/busy"]), "not fetched 1 60");
    EXPECT_EQ(state(feeds["/huge"]), "not fetched 1 1440");
    // A negative value, a date already past and text that is no value all fall back to the 15
    // minute wait.
    for (const char *usual : {"/negative", "/past", "/nonsense"})
        EXPECT_EQ(state(feeds[usual]), "not fetched 1 15") << usual;
    EXPECT_TRUE(has(error(feeds["/busy"]), "the server answered 429"));
}

// Each bad server ends with a reason on its feed, within the limits, and the good feed
// of the same run is updated.
TEST_F(RssFetch, ServersThatDripLoopOrLieEndWithAReasonAndHarmNoOtherFeed) {
    // A 2 second fetch limit and a 1 MiB answer limit apply to every feed of this run.
    settings({"download_rss_fetch_seconds=\"2\"", "download_rss_fetch_max_bytes=\"1048576\""});
    std::string bomb;
    {
        // 200,000,000 zero bytes gzip to far less than 1 MiB (asserted below). So only the
        // decompressed size can pass the limit.
        FILE *gz = popen("head -c 200000000 /dev/zero | gzip -c", "r");
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, gz)) > 0)
            bomb.append(buf, n);
        pclose(gz);
    }
    ASSERT_LT(bomb.size(), 1u << 20);
    // A 2000-byte ETag is accepted but not stored, while a 1 MiB ETag line makes that fetch fail.
    std::string long_etag(2000, 'e'), huge_etag(1 << 20, 'e');
    FeedServer server([&](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        if (r.path == "/endless")
            reply.endless = true;
        else if (r.path == "/silent")
            reply.hang = true;
        else if (r.path == "/loop") {
            reply.status = 301;
            reply.headers = "Location: /loop\r\n";
        } else if (r.path == "/elsewhere") {
            reply.status = 302;
            reply.headers = "Location: file:///etc/passwd\r\n";
        } else if (r.path == "/bomb") {
            reply.headers = "Content-Encoding: gzip\r\n";
            reply.body = bomb;
        } else if (r.path == "/long-etag" || r.path == "/huge-etag") {
            reply.headers =
                "ETag: \"" + (r.path == "/long-etag" ? long_etag : huge_etag) + "\"\r\n";
            reply.body = feed_xml(r.path.substr(1), 1);
        } else {
            reply.body = feed_xml("good", 2);
        }
        return reply;
    });
    std::map<std::string, int> feeds;
    for (const char *path : {"/endless", "/silent", "/loop", "/elsewhere", "/bomb", "/long-etag",
                             "/huge-etag", "/good"})
        feeds[path] = subscribe(server.url(path));
    ASSERT_EQ(update(), 0);
    EXPECT_TRUE(has(error(feeds["/endless"]), "the answer passed its limit of 1048576 bytes"));
    EXPECT_TRUE(has(error(feeds["/bomb"]), "the answer passed its limit of 1048576 bytes"));
    EXPECT_TRUE(has(error(feeds["/silent"]), "no complete answer within the time limit"));
    EXPECT_TRUE(has(error(feeds["/loop"]), "more than 5 redirects"));
    // A redirect to a file: link ends with a "failed:" reason rather than reading the local file.
    EXPECT_TRUE(has(error(feeds["/elsewhere"]), "failed:")) << error(feeds["/elsewhere"]);
    EXPECT_EQ(state(feeds["/long-etag"]), "ok 0 0");
    EXPECT_EQ(value("SELECT etag FROM rss_feed WHERE id=" + std::to_string(feeds["/long-etag"])),
              "")
        << "a validator too long to send back is not kept";
    EXPECT_EQ(state(feeds["/huge-etag"]), "not fetched 1 15") << error(feeds["/huge-etag"]);
    EXPECT_EQ(state(feeds["/good"]), "ok 0 0");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "3");
    // Every feed, however it ended, has given up its updating mark.
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "0");
    std::string errors = value("SELECT string_agg(last_error, ' | ') FROM rss_feed");
    // No server-supplied text may bring a line break into a stored error.
    EXPECT_FALSE(has(errors, "\n")) << errors;
}

// Two updaters at once share the feeds: each feed is fetched and merged by one of them.
TEST_F(RssFetch, TwoParallelUpdatersAtOnceUpdateEachFeedOnce) {
    FeedServer server(
        [](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            // The short delay and 3 listeners keep the two updaters' runs overlapping.
            reply.delay_ms = 50;
            reply.body = feed_xml(r.path.substr(1), 5);
            return reply;
        },
        3);
    for (int i = 0; i < 30; ++i)
        subscribe(server.url("/f" + std::to_string(i), 1 + i % 3));
    // A catch-all filter per feed turns every item into a queue entry, so a feed merged twice
    // would show up as extra tasks.
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) SELECT id, 'all', "
         "'', '', '/d' FROM rss_feed");
    pid_t kids[2];
    for (pid_t &kid : kids) {
        kid = fork();
        // The child leaves with `_exit`, skipping the test framework's teardown. Its status
        // reports whether update returned 0.
        if (kid == 0)
            _exit(update(4) == 0 ? 0 : 1);
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 30 requests means no feed was fetched by both updaters. 30 feeds times 5 items gives 150
    // items and 150 tasks.
    EXPECT_EQ(server.requests(), 30);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "150");
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "150");
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating OR last_outcome<>'ok'"), "0");
}

// An updater killed while its transfers run leaves only the marks of the feeds it had
// started; recovery clears them (their locks died with it) and the next run takes them.
TEST_F(RssFetch, AKilledParallelUpdaterLeavesMarksThatRecoveryClears) {
    // Read by the server's handler threads. While true, every path but /quick hangs without
    // answering.
    std::atomic<bool> silent{true};
    FeedServer server(
        [&](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            reply.hang = silent && r.path != "/quick";
            reply.body = feed_xml(r.path.substr(1), 2);
            return reply;
        },
        4);
    // Subscribed first, so this is feed id 1, as checked after the kill.
    subscribe(server.url("/quick"));
    for (int i = 0; i < 3; ++i)
        subscribe(server.url("/slow" + std::to_string(i), 2 + i));
    pid_t updater = fork();
    if (updater == 0)
        _exit(update(8));
    // Polls for up to 5 s (100 × 50 ms) until the three hanging feeds are all marked updating.
    for (int i = 0; i < 100 && value("SELECT count(*) FROM rss_feed WHERE is_updating") != "3"; ++i)
        usleep(50000);
    ASSERT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating"), "3");
    // SIGKILL gives the updater no chance to clear its marks. That leaves the state recovery must
    // handle.
    kill(updater, SIGKILL);
    waitpid(updater, nullptr, 0);
    EXPECT_EQ(value("SELECT last_outcome FROM rss_feed WHERE id=1"), "ok");
    // From here every path answers, so the next run can complete all feeds.
    silent = false;
    // Recovery reports the three marks it cleared. The finished /quick feed was not marked.
    EXPECT_EQ(DownloadRssFeedRecover(), 3);
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE is_updating OR last_outcome<>'ok'"), "0");
    // 4 feeds times 2 items each gives 8.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "8");
}

namespace {

// The loopback hosts of the tests' servers, for the fetch's address policy.
const char kAllowLoopback[] =
    "download_fetch_allow_hosts=\"127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 "
    "127.0.0.7\"";

// The report entries of a parallel run.
void collect(const Json::Value &entry, void *context) {
    // context must point to a `std::vector<Json::Value>`; each report entry is appended in the
    // order the updater calls back.
    static_cast<std::vector<Json::Value> *>(context)->push_back(entry);
}

} // namespace

// A feed whose merge is slow (40,000 undated items, the first with a link too long for the
// index, so the insert goes row by row) runs after the others' transfers and merges, fails none of
// them, and stops at its own limit, counted as failed.
TEST_F(RssFetch, ASlowMergeFailsNoOtherFeedAndStopsAtItsLimit) {
    // A 3 s fetch limit and a 1 s merge limit: the honest feeds' 1500 ms delay fits the first, and
    // the hostile merge is meant to pass the second.
    settings(
        {"download_rss_fetch_seconds=\"3\"", "download_rss_merge_seconds=\"1\"", kAllowLoopback});
    std::string hostile = slow_merge_feed();
    FeedServer server(
        [&](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            if (r.path == "/hostile") {
                reply.body = hostile;
            } else {
                reply.delay_ms = 1500;
                reply.body = feed_xml(r.path.substr(1), 3);
            }
            return reply;
        },
        7);
    // Subscribed first, so it is feed [1] in the log line checked below.
    int bad = subscribe(server.url("/hostile"));
    for (int i = 0; i < 6; ++i)
        subscribe(server.url("/honest" + std::to_string(i), 2 + i), "user" + std::to_string(i));
    ASSERT_EQ(update(8), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE last_outcome='ok' AND failures=0 AND "
                    "username LIKE 'user%'"),
              "6");
    // 6 feeds times 3 items each gives 18.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE title LIKE 'honest%'"), "18");
    // The stopped merge counts as a failure with the usual 15 minute wait.
    EXPECT_EQ(state(bad), "failed 1 15");
    bool stopped = false;
    for (const std::string &line : logs())
        stopped =
            stopped || line == "rss_internal:# Merge of rss feed [1] stopped at its limit of 1 s";
    EXPECT_TRUE(stopped);
}

// A feed removed while its answer is on the way: the update stores nothing and says so;
// the removal returns once the update has let go of the feed.
TEST_F(RssFetch, AFeedRemovedDuringItsUpdateStoresNothingAndIsReportedRemoved) {
    settings({kAllowLoopback});
    FeedServer server([](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        // Only /going is delayed. Its 1500 ms leaves time to remove the feed while its answer is
        // still on the way.
        reply.delay_ms = r.path == "/going" ? 1500 : 0;
        reply.body = feed_xml(r.path.substr(1), 4);
        return reply;
    });
    int going = subscribe(server.url("/going"));
    subscribe(server.url("/staying"));
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) SELECT id, 'all', "
         "'', '', '/d' FROM rss_feed");
    pid_t updater = fork();
    // The child exits 0 only if some report entry for feed 1, the /going feed, has result -1 and
    // removed set.
    if (updater == 0) {
        std::vector<Json::Value> entries;
        DownloadRssFeedUpdateAllParallel(4, collect, &entries);
        bool said = false;
        for (const Json::Value &e : entries)
            said = said || (e["id"].asInt() == 1 && e.isMember("result") &&
                            e["result"].asInt() == -1 && e["removed"].asBool());
        _exit(said ? 0 : 1);
    }
    // Polls for up to 2 s (100 × 20 ms) until the /going feed is marked updating, so the removal
    // below overlaps its update.
    for (int i = 0; i < 100 && value("SELECT count(*) FROM rss_feed WHERE is_updating AND id=" +
                                     std::to_string(going)) != "1";
         ++i)
        usleep(20000);
    // Returns 1 for the one feed removed. The lock check after it shows the call waited for the
    // update to let go.
    EXPECT_EQ(DownloadRssFeedRemove(going), 1);
    EXPECT_EQ(value("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND objid=" +
                    std::to_string(going)),
              "0")
        << "the removal came back while the update still held the feed";
    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no report said removed";
    // Neither items nor tasks of the removed feed exist, while the other feed stored all 4 of its
    // items.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE feed_id=" + std::to_string(going)), "0");
    EXPECT_EQ(value("SELECT count(*) FROM download_queue WHERE url LIKE '%going%'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE title LIKE 'staying%'"), "4");
}

// A document of more undated items than the cap, fetched again unchanged, decides nothing
// and writes no event.
TEST_F(RssFetch, ADocumentLongerThanTheItemCapDecidesNothingWhenItComesBack) {
    // An item cap of 5 against a document of 8 undated items, so 3 items of every fetch are beyond
    // the cap.
    settings({"download_rss_item_max=\"5\"", kAllowLoopback});
    FeedServer server([](const FeedServer::Request &) {
        FeedServer::Reply reply;
        reply.body = feed_xml("c", 8);
        return reply;
    });
    subscribe(server.url("/c"));
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (1, 'all', "
         "'', '', '/d')");
    ASSERT_EQ(update(), 0);
    // Counts after the first run, against which the two later runs are compared.
    std::string tasks = value("SELECT count(*) FROM download_queue");
    std::string events = value("SELECT count(*) FROM download_event");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "5");
    for (int run = 0; run < 2; ++run) {
        std::vector<Json::Value> entries;
        ASSERT_EQ(DownloadRssFeedUpdateAllParallel(4, collect, &entries), 0);
        for (const Json::Value &e : entries) {
            // Only entries with a result describe a feed's update. For this unchanged document,
            // their new, duplicate and queued counts must all be zero.
            if (e.isMember("result")) {
                EXPECT_EQ(e["new_items"].asInt() + e["duplicates"].asInt() + e["queued"].asInt(), 0)
                    << e.toStyledString();
            }
        }
    }
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), tasks);
    EXPECT_EQ(value("SELECT count(*) FROM download_event"), events);
    // Pins the largest item id after all three runs.
    EXPECT_EQ(value("SELECT max(id) FROM rss_item"), "8");
}
