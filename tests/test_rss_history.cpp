// Each download queued once per user, whatever offers it again, and every item's
// decision kept: feeds served on loopback and fetched.
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "db/access.h"
#include "rss/rss_history.h"
#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"

namespace {

// An item of a served feed: title, link, guid ("" for none; "~" starts one that is no
// permalink).
struct Entry {
    std::string title, link, guid;
};

std::string feed_xml(const std::vector<Entry> &entries) {
    std::string xml = "<rss version=\"2.0\"><channel><title>Served</title>";
    for (const Entry &e : entries) {
        xml += "<item><title>" + e.title + "</title>";
        if (!e.link.empty())
            xml += "<link>" + e.link + "</link>";
        if (e.guid.rfind('~', 0) == 0)
            xml += "<guid isPermaLink=\"false\">" + e.guid.substr(1) + "</guid>";
        else if (!e.guid.empty())
            xml += "<guid>" + e.guid + "</guid>";
        xml += "</item>";
    }
    return xml + "</channel></rss>";
}

// The two spellings of one info-hash.
const std::string kHex = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
const std::string kBase32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";

class RssHistory : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        make_dirs(root() + "/tmp");
        allow_loopback();
    }
    // A feed of `user` at `path` with a filter taking every item to /d.
    int follow(const std::string &path, const std::string &user, const std::string &dst = "/d") {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + server_.url(path) + "', '" + user +
             "')");
        std::string id = value("SELECT max(id) FROM rss_feed");
        exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" + id +
             ", 'all', '', '', '" + dst + "')");
        return std::stoi(id);
    }
    std::string tasks() {
        return value("SELECT coalesce(string_agg(username || '>' || url, ' ' ORDER BY task_id), "
                     "'') FROM download_queue");
    }
    // "title:outcome" of the feed's items, by id.
    std::string outcomes(int feed) {
        return value("SELECT string_agg(title || ':' || outcome, ' ' ORDER BY id) FROM rss_item "
                     "WHERE feed_id=" +
                     std::to_string(feed));
    }
    // Feeds of ann, each with a filter taking all, the i-th offering `urls[i]`; their ids.
    std::vector<int> offer(const std::vector<std::string> &urls, const std::string &title = "r") {
        std::vector<int> feeds;
        for (size_t i = 0; i < urls.size(); ++i) {
            exec("INSERT INTO rss_feed (url, username) SELECT 'http://f/' || count(*), 'ann' FROM "
                 "rss_feed");
            feeds.push_back(std::stoi(value("SELECT max(id) FROM rss_feed")));
            std::string id = std::to_string(feeds.back());
            exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" +
                 id + ", 'all', '', '', '/d')");
            exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + id + ", '" + title +
                 "', '" + urls[i] + "', 0)");
        }
        return feeds;
    }
    HttpServer server_;
};

} // namespace

TEST(RssKeys, MagnetHashesAndAddressesAreNormalised) {
    using torvale::rss::magnet_btih;
    using torvale::rss::normal_url;
    std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
    EXPECT_EQ(magnet_btih("magnet:?xt=urn:btih:" + kHex + "&dn=x"), hex);
    EXPECT_EQ(magnet_btih("MAGNET:?dn=x&XT=urn:BTIH:" + kBase32), hex);
    for (const std::string &bad :
         {"magnet:?xt=urn:btih:" + kHex.substr(1), "magnet:?xt=urn:btih:" + kBase32 + "A",
          "magnet:?xt=urn:btih:" + kBase32.substr(0, 31) + "1", "magnet:?xt=urn:sha1:" + kHex,
          "magnet:?dn=xt=urn:btih:" + kHex, "http://h/?xt=urn:btih:" + kHex,
          std::string("magnet:")})
        EXPECT_EQ(magnet_btih(bad), "") << bad;
    EXPECT_EQ(normal_url("HTTP://Ex.ORG:80/A?B=C#frag"), "http://ex.org/A?B=C");
    EXPECT_EQ(normal_url("https://u:P@Ex.org:443?q"), "https://u:P@ex.org/?q");
    EXPECT_EQ(normal_url("https://ex.org:8443/x"), "https://ex.org:8443/x");
    EXPECT_EQ(normal_url("http://[::1]:80/x"), "http://[::1]/x");
    EXPECT_EQ(normal_url("http://[FE80::1]/x"), "http://[fe80::1]/x");
    EXPECT_EQ(normal_url("magnet:?xt=1#x"), "magnet:?xt=1");
    // The keys of an item: a guid that is no permalink counts in its feed only.
    auto keys = torvale::rss::item_keys("magnet:?xt=urn:btih:" + kHex, "g", false, "http://f");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].key, "btih:" + hex);
    EXPECT_EQ(keys[1].key + "@" + keys[1].scope, "guid:g@http://f");
}

// The history outlives tasks and items; one user's history is not another's.
TEST_F(RssHistory, ADownloadIsQueuedOncePerUserWhateverOffersItAgain) {
    std::string magnet = "magnet:?xt=urn:btih:" + kHex + "&amp;dn=ep1";
    server_.put("/a",
                feed_xml({{"ep1", magnet, ""}, {"ep2", "http://Site.example:80/ep2#top", ""}}));
    server_.put("/b", feed_xml({{"ep1 again", "magnet:?xt=urn:btih:" + kBase32, ""},
                                {"ep2 again", "http://site.example/ep2", ""}}));
    int ann_a = follow("/a", "ann"), ann_b = follow("/b", "ann"), bob_a = follow("/a", "bob");
    ASSERT_EQ(DownloadRssFeedUpdate(ann_a), 0);
    ASSERT_EQ(DownloadRssFeedUpdate(ann_b), 0);
    ASSERT_EQ(DownloadRssFeedUpdate(bob_a), 0);
    // In byte order of the urls within each evaluation.
    EXPECT_EQ(tasks(), "ann>http://Site.example:80/ep2#top ann>magnet:?xt=urn:btih:" + kHex +
                           "&dn=ep1 bob>http://Site.example:80/ep2#top bob>magnet:?xt=urn:btih:" +
                           kHex + "&dn=ep1");
    EXPECT_EQ(outcomes(ann_b), "ep1 again:duplicate ep2 again:duplicate");
    EXPECT_NE(value("SELECT reason FROM rss_item WHERE title='ep1 again'")
                  .find("btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a was first queued "),
              std::string::npos);
    // The tasks are cleared and the feeds pruned: offered again, nothing is queued.
    exec("DELETE FROM download_queue");
    for (int feed : {ann_a, ann_b})
        ASSERT_EQ(DownloadRssFeedClear(feed), 0);
    ASSERT_EQ(DownloadRssFeedUpdate(ann_a), 0);
    ASSERT_EQ(DownloadRssFeedUpdate(ann_b), 0);
    EXPECT_EQ(tasks(), "");
    EXPECT_EQ(outcomes(ann_a), "ep1:duplicate ep2:duplicate");
    // Forgotten, a download may be queued again.
    EXPECT_EQ(
        DownloadRssHistoryForget(
            "ANN", ("btih:" + std::string("c12fe1c06bba254a9dc9f519b335aa7c1367a88a")).c_str()),
        1);
    ASSERT_EQ(DownloadRssFeedClear(ann_b), 0);
    ASSERT_EQ(DownloadRssFeedUpdate(ann_b), 0);
    EXPECT_EQ(tasks(), "ann>magnet:?xt=urn:btih:" + kBase32);
    Json::Value history;
    ASSERT_EQ(DownloadRssHistoryList(history, "bob", 0, 0), 0);
    EXPECT_EQ(history["total"].asInt(), 3); // btih, and a url key for each
    EXPECT_EQ(DownloadRssHistoryForget("bob", nullptr), 3);
}

// Index proxies put a fresh token in every link: the guid is the item.
TEST_F(RssHistory, LinksThatChangeOnEveryFetchQueueEachItemOnce) {
    int feed = follow("/t", "ann");
    for (int fetch = 0; fetch < 3; ++fetch) {
        std::string token = "?token=" + std::to_string(fetch);
        server_.put("/t", feed_xml({{"one", "http://i/1" + token, "~id-1"},
                                    {"two", "http://i/2" + token, "http://i/two"}}));
        ASSERT_EQ(DownloadRssFeedUpdate(feed), 0) << fetch;
        // A pruned feed stores them again; the history still knows them.
        if (fetch == 1) {
            ASSERT_EQ(DownloadRssFeedClear(feed), 0);
        }
    }
    EXPECT_EQ(tasks(), "ann>http://i/1?token=0 ann>http://i/2?token=0");
    EXPECT_EQ(outcomes(feed), "one:duplicate two:duplicate");
    // An opaque guid names an item of its own feed only: another feed's "id-1" is new.
    server_.put("/u", feed_xml({{"other", "http://j/1", "~id-1"}}));
    int other = follow("/u", "ann");
    ASSERT_EQ(DownloadRssFeedUpdate(other), 0);
    EXPECT_EQ(outcomes(other), "other:queued");
}

// A filter whose task creation fails holds back its own items only, each with its reason;
// an unmatched item says so.
TEST_F(RssHistory, EveryItemKeepsItsDecisionAndAFailureBlocksNothingElse) {
    server_.put("/f", feed_xml({{"a 720p", "http://i/a", ""}, {"b 480p", "http://i/b", ""}}));
    int feed = follow("/f", "ann", ""); // its "all" filter has no destination
    exec("UPDATE rss_filter SET name='zz broken'");
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" +
         std::to_string(feed) + ", 'hd', '720p', '', '/d')");
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination, enable) VALUES (" +
         std::to_string(feed) + ", 'off', '480p', '', '/d', false)");
    EXPECT_EQ(DownloadRssFeedUpdate(feed), -1) << "the failure is still reported";
    EXPECT_EQ(tasks(), "ann>http://i/a");
    Json::Value list;
    ASSERT_EQ(DownloadRssItemDecisionList(feed, 0, 0, nullptr, list), 0);
    std::map<std::string, Json::Value> by_title;
    for (const Json::Value &item : list["items"])
        by_title[item["title"].asString()] = item;
    EXPECT_EQ(by_title["a 720p"]["outcome"], "queued");
    EXPECT_EQ(by_title["a 720p"]["decision"]["filter"], "hd");
    EXPECT_EQ(by_title["a 720p"]["decision"]["task_id"].asInt(), 1);
    EXPECT_EQ(by_title["b 480p"]["outcome"], "failed");
    EXPECT_EQ(by_title["b 480p"]["is_new"], 1);
    EXPECT_NE(by_title["b 480p"]["reason"].asString().find("Bad parameters"), std::string::npos)
        << by_title["b 480p"]["reason"].asString();
    // Tried at each evaluation until the fifth, then old with its reason.
    for (int run = 2; run <= 6; ++run)
        EXPECT_EQ(RssFilterCheck(feed), run <= 5 ? -1 : 0) << run;
    EXPECT_EQ(value("SELECT tries || ' ' || is_new || ' ' || outcome FROM rss_item WHERE "
                    "title='b 480p'"),
              "5 false failed");
    EXPECT_NE(value("SELECT reason FROM rss_item WHERE title='b 480p'").find("given up after 5"),
              std::string::npos);
    // With the broken filter gone, nothing matches b.
    exec("DELETE FROM rss_filter WHERE name='zz broken'");
    exec("UPDATE rss_item SET is_new=true WHERE title='b 480p'");
    EXPECT_EQ(RssFilterCheck(feed), 0);
    EXPECT_EQ(value("SELECT outcome || ': ' || reason FROM rss_item WHERE title='b 480p'"),
              "no-filter-matched: no enabled filter of the feed takes it");
}

TEST_F(RssHistory, APreviewChangesNothing) {
    server_.put("/f", feed_xml({{"a 720p", "http://i/a", ""},
                                {"b 480p", "http://i/b", ""},
                                {"c 720p sample", "http://i/c", ""}}));
    int feed = follow("/f", "ann");
    exec("DELETE FROM rss_filter");
    ASSERT_EQ(DownloadRssFeedUpdate(feed), 0);
    // a was queued before: the history has it.
    exec("INSERT INTO rss_history (username, key, first_queued, task_id) VALUES ('ann', "
         "'url:http://i/a', 1, 9)");
    const std::string snapshot =
        "SELECT (SELECT count(*) FROM download_queue) || ' ' || (SELECT count(*) FROM "
        "rss_filter) || ' ' || (SELECT string_agg(id || outcome || is_new || tries, ',') FROM "
        "rss_item) || ' ' || (SELECT string_agg(key || first_queued, ',') FROM rss_history)";
    exec("UPDATE rss_item SET is_new=true");
    std::string before = value(snapshot);
    DownloadRssFilterInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.match, "720P");
    std::strcpy(info.not_match, "sample");
    Json::Value preview;
    ASSERT_EQ(DownloadRssFilterTest(feed, &info, preview), 0);
    EXPECT_EQ(value(snapshot), before);
    EXPECT_EQ(preview["take"].asInt(), 0);
    std::map<std::string, std::string> seen;
    for (const Json::Value &item : preview["items"])
        seen[item["title"].asString()] =
            item["outcome"].asString() + ": " + item["reason"].asString();
    EXPECT_EQ(seen["a 720p"].rfind("duplicate: url:http://i/a was first queued", 0), 0u);
    EXPECT_EQ(seen["b 480p"], "no-filter-matched: the title does not hold \"720P\"");
    EXPECT_EQ(seen["c 720p sample"], "no-filter-matched: the title holds \"sample\"");
    std::strcpy(info.not_match, "");
    ASSERT_EQ(DownloadRssFilterTest(feed, &info, preview), 0);
    EXPECT_EQ(preview["take"].asInt(), 1);
    EXPECT_EQ(value(snapshot), before);
}

// The pages of a preview, put together, decide as the whole preview does (an item
// shadowed by one on its own page, one in the history), with the whole feed's counts on
// every page; no page changes anything.
TEST_F(RssHistory, PreviewPagesAddUpToTheWhole) {
    exec("INSERT INTO rss_feed (url, username) VALUES ('http://f/paged', 'ann')");
    int feed = std::stoi(value("SELECT max(id) FROM rss_feed"));
    // 30 items, newest (date 30) first; even dates 720p, every fifth a sample; the items
    // of dates 6 and 5 are one magnet (the link of 5 comes first, and is taken), the item
    // of date 12 was queued before.
    exec("INSERT INTO rss_item (feed_id, title, url, date) SELECT " + std::to_string(feed) +
         ", 'show ' || i || CASE WHEN i % 2 = 0 OR i = 5 THEN ' 720p' ELSE ' 480p' END || CASE "
         "WHEN i % 5 = 0 AND i <> 5 THEN ' sample' ELSE '' END, CASE WHEN i IN (5, 6) THEN "
         "'magnet:?xt=urn:btih:" +
         kHex + "&dn=' || i ELSE 'http://i/' || i END, i FROM generate_series(1, 30) i");
    exec("INSERT INTO rss_history (username, key, first_queued, task_id) VALUES ('ann', "
         "'url:http://i/12', 1, 9)");
    const std::string snapshot =
        "SELECT (SELECT count(*) FROM download_queue) || ' ' || (SELECT string_agg(id || outcome "
        "|| is_new || tries, ',' ORDER BY id) FROM rss_item) || ' ' || (SELECT "
        "string_agg(key || first_queued, ',') FROM rss_history)";
    std::string before = value(snapshot);
    DownloadRssFilterInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.match, "720P");
    std::strcpy(info.not_match, "sample");
    Json::Value whole;
    ASSERT_EQ(DownloadRssFilterTest(feed, &info, whole), 0);
    int matched = std::stoi(value("SELECT count(*) FROM rss_item WHERE title ILIKE '%720p%' AND "
                                  "title NOT ILIKE '%sample%'"));
    Json::Value joined(Json::arrayValue);
    int takes = 0;
    for (int offset = 0; offset < 40; offset += 10) {
        Json::Value page;
        ASSERT_EQ(DownloadRssFilterTestPage(feed, &info, offset, 10, page), 0);
        EXPECT_EQ(page["total"].asInt(), 30);
        EXPECT_EQ(page["matched"].asInt(), matched);
        EXPECT_EQ(page["offset"].asInt(), offset);
        EXPECT_EQ(page["items"].size(), offset < 30 ? 10u : 0u);
        takes += page["take"].asInt();
        for (const Json::Value &item : page["items"])
            joined.append(item);
    }
    EXPECT_EQ(joined, whole["items"]);
    EXPECT_EQ(takes, whole["take"].asInt());
    std::map<std::string, std::string> seen;
    for (const Json::Value &item : joined)
        seen[item["title"].asString()] = item["outcome"].asString();
    EXPECT_EQ(seen["show 12 720p"], "duplicate");
    EXPECT_EQ(seen["show 6 720p"] + " " + seen["show 5 720p"], "duplicate queued");
    EXPECT_EQ(seen["show 10 720p sample"], "no-filter-matched");
    EXPECT_EQ(value(snapshot), before);
    // A page past the end, and pages that cannot be: the counts still, or refused.
    Json::Value page;
    ASSERT_EQ(DownloadRssFilterTestPage(feed, &info, 1000, 500, page), 0);
    EXPECT_EQ(page["total"].asInt(), 30);
    EXPECT_EQ(page["items"].size(), 0u);
    for (auto [offset, limit] : {std::pair{0, 0}, {0, 501}, {-1, 10}})
        EXPECT_EQ(DownloadRssFilterTestPage(feed, &info, offset, limit, page), -1);
    EXPECT_EQ(DownloadRssFilterTestPage(feed, nullptr, 0, 10, page), -1);
    EXPECT_EQ(page["total"].asInt(), 30); // untouched by the refusals
}

// Two updaters deciding the same release from two feeds of one user at once queue it once.
TEST_F(RssHistory, TwoProcessesDecidingOneReleaseQueueItOnce) {
    for (int round = 0; round < 10; ++round) {
        exec("TRUNCATE rss_feed, rss_item, rss_filter, rss_history, download_queue");
        int feeds[2];
        for (int i = 0; i < 2; ++i) {
            exec("INSERT INTO rss_feed (url, username) VALUES ('http://f/" + std::to_string(i) +
                 "', 'ann')");
            feeds[i] = std::stoi(value("SELECT max(id) FROM rss_feed"));
            exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" +
                 std::to_string(feeds[i]) + ", 'all', '', '', '/d')");
            exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" +
                 std::to_string(feeds[i]) +
                 ", 'r', 'magnet:?xt=urn:btih:" + (i == 0 ? kHex : kBase32) + "', 0)");
        }
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t kids[2];
        for (int i = 0; i < 2; ++i) {
            kids[i] = fork();
            if (kids[i] == 0) {
                char c;
                close(go[1]);
                _exit(read(go[0], &c, 1) == 0 && RssFilterCheck(feeds[i]) == 0 ? 0 : 1);
            }
        }
        close(go[0]);
        close(go[1]); // both start now
        for (pid_t kid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(kid, &status, 0), kid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "1") << round;
        EXPECT_EQ(value("SELECT string_agg(outcome, ' ' ORDER BY outcome) FROM rss_item"),
                  "duplicate queued")
            << round;
    }
}

// A database made and filled by the release before is brought up to this one by the
// library's first use, with every row kept; applying the schema again changes nothing.
TEST_F(RssHistory, AnOlderDatabaseIsUpgradedInPlaceKeepingEveryRow) {
    exec("DROP TABLE download_queue, user_setting, sysconf, rss_feed, rss_item, rss_filter, "
         "rss_history");
    exec(read_all(TORVALE_TEST_DATA "/schema/0.2.0.sql"));
    exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    exec("INSERT INTO user_setting (username, share_folder) VALUES ('ann', '/s')");
    exec("INSERT INTO download_queue (username, url, status) VALUES ('ann', 'http://i/a', 5)");
    exec("INSERT INTO rss_feed (url, username, title) VALUES ('http://f', 'ann', 'F')");
    exec("INSERT INTO rss_filter (feed_id, name, match, destination) VALUES (1, 'x', 'a', '/d')");
    exec("INSERT INTO rss_item (feed_id, title, url, link, date, size, is_new) VALUES "
         "(1, 'a', 'http://i/a', 'l', 7, 9, false), (1, 'b', 'http://i/b', 'l', 8, 9, true)");
    const std::string rows =
        "SELECT (SELECT string_agg(username || url || status, ',') FROM download_queue) || ' ' || "
        "(SELECT string_agg(username || share_folder, ',') FROM user_setting) || ' ' || (SELECT "
        "string_agg(id || url || username || title, ',') FROM rss_feed) || ' ' || (SELECT "
        "string_agg(id || name || match || destination, ',') FROM rss_filter) || ' ' || (SELECT "
        "string_agg(id || title || url || link || date || size || is_new, ',' ORDER BY id) FROM "
        "rss_item)";
    std::string before = value(rows);
    Json::Value list;
    ASSERT_EQ(DownloadRssItemDecisionList(1, 0, 0, nullptr, list), 0);
    EXPECT_EQ(value(rows), before);
    EXPECT_EQ(list["items"][1]["outcome"], "");
    EXPECT_EQ(list["items"][1]["guid"], "");
    exec(read_all(TORVALE_TEST_DATA "/../../db/schema.sql"));
    EXPECT_EQ(value(rows), before);
    // The upgraded database works: b is evaluated and remembered.
    ASSERT_EQ(RssFilterCheck(1), 0);
    EXPECT_EQ(value("SELECT string_agg(key, ' ') FROM rss_history"), "");
    EXPECT_EQ(value("SELECT outcome FROM rss_item WHERE title='b'"), "no-filter-matched");
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

// An updater killed after its task's insert, before the history rows naming it, leaves
// neither behind: the release is queued once, from whichever feed offers it next.
TEST_F(RssHistory, AnUpdaterKilledBetweenTaskAndHistoryQueuesTheReleaseOnce) {
    std::vector<int> feeds =
        offer({"magnet:?xt=urn:btih:" + kHex + "&tr=a", "magnet:?xt=urn:btih:" + kBase32});
    // The history write waits in the server: the updater is stopped right there.
    exec("CREATE FUNCTION hold() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; "
         "END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER hold BEFORE INSERT ON rss_history FOR EACH ROW EXECUTE FUNCTION hold()");
    pid_t updater = fork();
    if (updater == 0)
        _exit(RssFilterCheck(feeds[0]) == 0 ? 0 : 1);
    const std::string waiting = "SELECT pid FROM pg_stat_activity WHERE wait_event='PgSleep' AND "
                                "query LIKE '%INSERT INTO rss_history%'";
    std::string backend = "<none>";
    for (int i = 0; i < 1000 && (backend = value(waiting)) == "<none>"; ++i)
        usleep(10000);
    ASSERT_NE(backend, "<none>") << "the updater never reached its history rows";
    kill(updater, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    // The server ends the dead updater's session, as it does once it notices.
    exec("SELECT pg_terminate_backend(" + backend + ")");
    for (int i = 0; i < 1000 && count("SELECT 1 FROM pg_stat_activity WHERE pid=" + backend); ++i)
        usleep(10000);
    exec("DROP TRIGGER hold ON rss_history");
    exec("DROP FUNCTION hold()");
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "0") << "a task without its history";
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE is_new"), "2");
    ASSERT_EQ(RssFilterCheck(feeds[1]), 0);
    ASSERT_EQ(RssFilterCheck(feeds[0]), 0);
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "1");
    EXPECT_EQ(value("SELECT string_agg(outcome, ' ' ORDER BY outcome) FROM rss_item"),
              "duplicate queued");
}

// A release is remembered for exactly its retention: an hour inside it stays, an hour past
// it goes, with the default and with a setting of its own.
TEST_F(RssHistory, HistoryIsKeptForExactlyItsRetention) {
    auto keep = [&](long long days) {
        long long now = static_cast<long long>(std::time(nullptr));
        exec("DELETE FROM rss_history");
        for (long long age : {days * 86400 - 3600, days * 86400 + 3600})
            exec("INSERT INTO rss_history (username, key, first_queued) VALUES ('ann', 'age:" +
                 std::to_string(age) + "', " + std::to_string(now - age) + ")");
        EXPECT_EQ(DownloadRssFeedUpdateAll(), 0);
        return value("SELECT string_agg(key, ' ') FROM rss_history");
    };
    EXPECT_EQ(keep(365), "age:" + std::to_string(365 * 86400 - 3600));
    settings({"download_rss_history_days=\"2\""});
    EXPECT_EQ(keep(2), "age:" + std::to_string(2 * 86400 - 3600));
}

// A 20,000-character address is remembered under a key of bounded length and found
// again; the title is kept to 1 KiB, cut between characters; a long key that an older
// release stored whole still counts.
TEST_F(RssHistory, LongKeysAndTitlesAreStoredBoundedAndStillFound) {
    std::string address = "http://i/" + std::string(20000, 'a');
    std::string title;
    for (int i = 0; i < 700; ++i)
        title += "\xc3\xa9"; // 1400 bytes of two-byte characters
    std::vector<int> feeds = offer({address, address}, title);
    ASSERT_EQ(RssFilterCheck(feeds[0]), 0);
    EXPECT_EQ(
        value("SELECT octet_length(key) || ' ' || (key ~ ('^url:http://i/a{83}#[0-9a-f]{64}$'))"
              " || ' ' || octet_length(title) || ' ' || char_length(title) FROM rss_history"),
        "161 true 1024 512");
    ASSERT_EQ(RssFilterCheck(feeds[1]), 0);
    EXPECT_EQ(value("SELECT string_agg(outcome, ' ' ORDER BY outcome) FROM rss_item"),
              "duplicate queued");
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "1");
    // Forgotten by the address itself, as a user would give it.
    EXPECT_EQ(DownloadRssHistoryForget("ann", address.c_str()), 1);
    EXPECT_EQ(value("SELECT count(*) FROM rss_history"), "0");
    // Stored whole before keys were bounded.
    std::string older = "http://i/" + std::string(600, 'b');
    exec("INSERT INTO rss_history (username, key, first_queued, task_id) VALUES ('ann', 'url:" +
         older + "', 1, 7)");
    std::vector<int> again = offer({older});
    ASSERT_EQ(RssFilterCheck(again[0]), 0);
    EXPECT_EQ(value("SELECT outcome FROM rss_item WHERE url='" + older + "'"), "duplicate");
    EXPECT_EQ(DownloadRssHistoryForget("ann", ("url:" + older).c_str()), 1);
}

// A key of the history is forgotten by its stored form, by the bare address or by either
// spelling of the info-hash; a key matching nothing removes nothing.
TEST_F(RssHistory, ForgetFindsBareAddressesAndInfoHashes) {
    std::vector<int> feeds = offer({"magnet:?xt=urn:btih:" + kHex + "&dn=x", "HTTP://I.org:80/a"});
    ASSERT_EQ(RssFilterCheck(feeds[0]), 0);
    ASSERT_EQ(RssFilterCheck(feeds[1]), 0);
    EXPECT_EQ(value("SELECT string_agg(key, ' ' ORDER BY key) FROM rss_history"),
              "btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a url:http://i.org/a "
              "url:magnet:?xt=urn:btih:" +
                  kHex + "&dn=x");
    EXPECT_EQ(DownloadRssHistoryForget("ann", "http://i.org/nothing"), 0);
    EXPECT_EQ(DownloadRssHistoryForget("ann", kBase32.c_str()), 1);
    EXPECT_EQ(DownloadRssHistoryForget("ann", "http://I.ORG/a"), 1);
    EXPECT_EQ(DownloadRssHistoryForget("ann", ("magnet:?xt=urn:btih:" + kHex + "&dn=x").c_str()),
              1);
    EXPECT_EQ(value("SELECT count(*) FROM rss_history"), "0");
    EXPECT_TRUE(logs().empty());
}
