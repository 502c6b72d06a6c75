// RSS filters, and their evaluation over a feed's stored items.
#include <cstring>
#include <string>

#include "tests/fixture.h"
#include "torvale/rss.h"
#include "torvale/task.h"

namespace {

using S = std::vector<std::string>;

// memset zeroes every field before the strings are copied, so members not set here are zero. Each
// string must fit its char array in DownloadRssFilterInfo.
DownloadRssFilterInfo filter(int feed_id, const std::string &name, const std::string &match,
                             const std::string &not_match, const std::string &dst) {
    DownloadRssFilterInfo f;
    std::memset(&f, 0, sizeof f);
    f.feed_id = feed_id;
    std::strcpy(f.name, name.c_str());
    std::strcpy(f.match, match.c_str());
    std::strcpy(f.not_match, not_match.c_str());
    std::strcpy(f.destination, dst.c_str());
    return f;
}

// The feed's owner holds a quote (doubled in the SQL literal), so queued tasks and listings show
// whether usernames are quoted correctly.
class RssFilter : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        exec("INSERT INTO rss_feed (url, username) VALUES ('http://f', 'o''wner')");
        feed_ = std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
    void items(const S &titles) {
        for (const auto &t : titles)
            exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" +
                 std::to_string(feed_) + ", '" + t + "', 'http://i/" + t + "', 0)");
    }
    void add(const std::string &name, const std::string &match, const std::string &not_match,
             const std::string &dst = "/d") {
        DownloadRssFilterInfo f = filter(feed_, name, match, not_match, dst);
        ASSERT_EQ(DownloadRssFilterAdd(&f), 0);
    }
    // Lists the queue as "url>destination" in task_id order. coalesce turns an empty queue into
    // "".
    std::string tasks() {
        return value("SELECT coalesce(string_agg(url || '>' || destination, ' ' ORDER BY "
                     "task_id), '') FROM download_queue");
    }
    // Counts the items still marked new, that is, not yet decided by an evaluation.
    std::string fresh() { return value("SELECT count(*) FROM rss_item WHERE is_new"); }
    int feed_ = 0;
};

} // namespace

TEST_F(RssFilter, FiltersAreStoredListedAndPagedByName) {
    // Quotes and backslashes in every text field must come back unchanged from the list.
    add("b 'quoted' \\", "it's", "no\\pe", "/volume1/o'brien");
    add("a", "", "");
    add("c", "x", "");
    Json::Value list;
    // Offset 0 with limit 0 returns all filters. Sorted by name, "b …" is the second entry,
    // between "a" and "c".
    ASSERT_EQ(DownloadRssFilterList(list, feed_, 0, 0), 0);
    EXPECT_EQ(list["total"].asInt(), 3);
    ASSERT_EQ(list["items"].size(), 3u);
    EXPECT_EQ(list["items"][1]["name"].asString(), "b 'quoted' \\");
    EXPECT_EQ(list["items"][1]["match"].asString(), "it's");
    EXPECT_EQ(list["items"][1]["not_match"].asString(), "no\\pe");
    EXPECT_EQ(list["items"][1]["destination"].asString(), "/volume1/o'brien");
    EXPECT_EQ(list["items"][1]["username"].asString(), "o'wner");
    EXPECT_EQ(list["items"][1]["enable"].asInt(), 1);
    // Offset 1, limit 1: one entry, while total still counts all 3.
    ASSERT_EQ(DownloadRssFilterList(list, feed_, 1, 1), 0);
    EXPECT_EQ(list["total"].asInt(), 3);
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["name"].asString(), "b 'quoted' \\");
    ASSERT_EQ(DownloadRssFilterList(list, feed_ + 1, 0, 0), 0);
    EXPECT_EQ(list["total"].asInt(), 0);
    EXPECT_TRUE(list["items"].isArray() && list["items"].empty());
    // Change, read, remove; ids that do not exist change nothing and are no failure.
    int id = std::stoi(value("SELECT id FROM rss_filter WHERE name='c'"));
    // feed_id 999 in the change is not applied: Get below still shows feed_.
    DownloadRssFilterInfo changed = filter(999, "c2", "y", "z", "/e");
    ASSERT_EQ(DownloadRssFilterSet(id, &changed), 0);
    // Holds a string so that a failed Get can be seen to leave the value unchanged.
    Json::Value got = "untouched";
    ASSERT_EQ(DownloadRssFilterGet(id, got), 0);
    EXPECT_EQ(got["name"].asString() + got["match"].asString() + got["not_match"].asString() +
                  got["destination"].asString() + std::to_string(got["feed_id"].asInt()),
              "c2yz/e" + std::to_string(feed_));
    EXPECT_EQ(DownloadRssFilterSet(id + 100, &changed), 0);
    // Remove returns the number of filters removed, 1 and then 0.
    EXPECT_EQ(DownloadRssFilterRemove(id), 1);
    EXPECT_EQ(DownloadRssFilterRemove(id), 0);
    got = "untouched";
    EXPECT_EQ(DownloadRssFilterGet(id, got), -1);
    EXPECT_EQ(got.asString(), "untouched");
    EXPECT_EQ(DownloadRssFilterAdd(nullptr), -1);
    // Logs hold only the Get of the removed id and the null Add. The Set of a missing id and the
    // second Remove logged nothing.
    EXPECT_EQ(logs(), (S{"rss_internal:# No such task id [" + std::to_string(id) + "] in database",
                         "rss_filter:# Bad parameter"}));
}

TEST_F(RssFilter, ItemsTheFiltersChooseBecomeTasksOnceAndAllItemsGetOld) {
    items({"Show 720p HDTV", "show 720P web", "Show 720 p", "Movie 1080p", "Other"});
    // Without filters: all items old, no task.
    ASSERT_EQ(RssFilterCheck(feed_), 0);
    EXPECT_EQ(fresh(), "0");
    EXPECT_EQ(tasks(), "");
    exec("UPDATE rss_item SET is_new=true");
    add("b-second", "720p", "web", "/second");
    add("a-first", "show 720", "", "/first");
    // An empty match would take all five items, so the absence of /never in the tasks shows that
    // disabled filters are skipped.
    add("disabled", "", "", "/never");
    exec("UPDATE rss_filter SET enable=false WHERE name='disabled'");
    ASSERT_EQ(RssFilterCheck(feed_), 0);
    // a-first takes the shows it matches (case ignored, the blank part of the text);
    // b-second adds nothing new; urls are added in byte order.
    EXPECT_EQ(tasks(), "http://i/Show 720 p>/first http://i/Show 720p HDTV>/first "
                       "http://i/show 720P web>/first");
    EXPECT_EQ(fresh(), "0");
    // Tasks are queued under the feed's owner.
    EXPECT_EQ(value("SELECT string_agg(DISTINCT username, ',') FROM download_queue"), "o'wner");
    // Offered again (an earlier evaluation failed): no second task for the same url.
    exec("UPDATE rss_item SET is_new=true");
    ASSERT_EQ(RssFilterCheck(feed_), 0);
    // The three urls already queued are not queued again.
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "3");
}

TEST_F(RssFilter, MatchTextsAreLiteralAndATaskFailureHoldsBackOnlyItsItem) {
    items({"50% off_sale", "500 offxsale", "a", "b", "c"});
    // '%' and '_' are taken literally, so "500 offxsale" does not match.
    add("pct", "50% off_", "");
    ASSERT_EQ(RssFilterCheck(feed_), 0);
    EXPECT_EQ(tasks(), "http://i/50% off_sale>/d");
    // '_' alone: a wildcard would take "epx1" too.
    exec("TRUNCATE download_queue");
    exec("DELETE FROM rss_filter");
    exec("DELETE FROM rss_item");
    items({"show ep_1", "show epx1", "show ep_2 no_y", "show ep_2 noxy"});
    // not_match is literal too: "no_y" drops "show ep_2 no_y" but keeps "show ep_2 noxy".
    add("underscore", "ep_", "no_y");
    ASSERT_EQ(RssFilterCheck(feed_), 0);
    EXPECT_EQ(tasks(), "http://i/show ep_1>/d http://i/show ep_2 noxy>/d");
    exec("DELETE FROM rss_item");
    items({"50% off_sale", "500 offxsale", "a", "b", "c"});
    exec("TRUNCATE download_queue, rss_history");
    exec("UPDATE rss_item SET is_new=true");
    exec("DELETE FROM rss_filter");
    add("all", "", "");
    // Task creation fails for the second url (b): a and c are queued, b stays new with
    // its reason, to be tried at the next evaluation.
    exec("CREATE FUNCTION refuse_b() RETURNS trigger AS $$ BEGIN IF NEW.url = 'http://i/b' THEN "
         "RAISE EXCEPTION 'no b'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER refuse_b BEFORE INSERT ON download_queue FOR EACH ROW EXECUTE "
         "FUNCTION refuse_b()");
    // The evaluation returns -1 because one task failed, yet the other items are queued.
    EXPECT_EQ(RssFilterCheck(feed_), -1);
    exec("DROP TRIGGER refuse_b ON download_queue");
    exec("DROP FUNCTION refuse_b()");
    EXPECT_EQ(tasks(),
              "http://i/50% off_sale>/d http://i/500 offxsale>/d http://i/a>/d http://i/c>/d");
    // Only b stays new, with outcome failed and one try counted.
    EXPECT_EQ(value("SELECT string_agg(title || ':' || outcome || ':' || tries, ' ' ORDER BY id) "
                    "FROM rss_item WHERE is_new"),
              "b:failed:1");
    EXPECT_NE(value("SELECT reason FROM rss_item WHERE title='b'").find("no b"), std::string::npos);
    EXPECT_TRUE(
        logged("rss_internal:# Failed to add task, user [o'wner], url [http://i/b], dst [/d]"));
}

// A feed's hostile links become no task: each item's decision names the refusal, and it
// is not tried again (a refused link stays refused), while the honest item is queued.
TEST_F(RssFilter, HostileLinksOfAFeedAreRefusedWithTheItemsReason) {
    S links = {"file:///etc/passwd", "/etc", "javascript:alert(1)", "http://a/\r\nX",
               "http://i/honest"};
    for (size_t i = 0; i < links.size(); ++i) {
        // PQescapeLiteral returns the quoted literal, quotes included, so the control bytes of the
        // fourth link reach the item intact. The buffer is freed with PQfreemem.
        char *quoted = PQescapeLiteral(raw_, links[i].c_str(), links[i].size());
        std::string url(quoted);
        PQfreemem(quoted);
        exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + std::to_string(feed_) +
             ", 't" + std::to_string(i) + "', " + url + ", 0)");
    }
    add("all", "", "");
    // Unlike the task failure above, the refused items do not stay new, since fresh() is 0 below.
    EXPECT_EQ(RssFilterCheck(feed_), -1) << "the refusals are the evaluation's failures";
    EXPECT_EQ(tasks(), "http://i/honest>/d");
    EXPECT_EQ(value("SELECT string_agg(title || ':' || outcome || ':' || reason, '|' ORDER BY "
                    "title) FROM rss_item"),
              "t0:failed:the link is refused: a file: link names a file of the host|"
              "t1:failed:the link is refused: it names no scheme (a local path is no link)|"
              "t2:failed:the link is refused: its scheme is not http, https, ftp, ftps, sftp or "
              "magnet|t3:failed:the link is refused: it holds a control byte|"
              "t4:queued:queued as task 1 by filter 1 \"all\"");
    EXPECT_EQ(fresh(), "0");
    // The log writes the CR and LF as \x0D\x0A, so the line stays one line.
    EXPECT_TRUE(logged("rss_internal:# Refused link [http://a/\\x0D\\x0AX] of feed [" +
                       std::to_string(feed_) + "]: it holds a control byte"));
}
