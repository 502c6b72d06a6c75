// A followed show offered by two loopback feeds over three runs of the updater: each
// fetches, merges and evaluates both side by side, and the episode is queued once, then upgraded
// once.
#include <map>
#include <string>
#include <vector>

#include "db/access.h"
#include "tests/feed_server.h"
#include "tests/platform_layout.h"
#include "torvale/rss.h"

namespace {

using S = std::vector<std::string>;

std::string feed_xml(const std::string &feed, const S &titles) {
    std::string xml = "<rss version=\"2.0\"><channel><title>" + feed + "</title>";
    for (const std::string &t : titles)
        xml += "<item><title>" + t + "</title><link>http://i/" + feed + "/" + t + "</link></item>";
    return xml + "</channel></rss>";
}

class RssSeriesFeed : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        ASSERT_TRUE(torvale::db::schema_ready());
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        allow_loopback();
    }
    int subscribe(const std::string &url) {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + url + "', 'ann')");
        return std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
};

} // namespace

TEST_F(RssSeriesFeed, TwoFeedsThreeUpdatesQueueTheFirstWantedQualityThenTheCutoffOnce) {
    int run = 0;
    // What each feed offers at each update: the older releases stay in the document.
    std::map<std::string, std::vector<S>> offered = {
        {"a",
         {{"Show.S01E02.480p.HDTV", "Show.S01E02.720p.HDTV"},
          {"Show.S01E02.480p.HDTV", "Show.S01E02.720p.HDTV", "Show.S01E02.1080p.WEB-DL"},
          {"Show.S01E02.480p.HDTV", "Show.S01E02.720p.HDTV", "Show.S01E02.1080p.WEB-DL",
           "Show.S01E02.PROPER.1080p.WEB-DL"}}},
        {"b",
         {{"Show.S01E02.720p.HDTV"},
          {"Show.S01E02.720p.HDTV", "Show.S01E02.1080p.WEB-DL"},
          {"Show.S01E02.720p.HDTV", "Show.S01E02.1080p.WEB-DL", "Show.S01E02.1080p.BluRay"}}}};
    FeedServer server([&](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        std::string feed = r.path.substr(1);
        reply.body = feed_xml(feed, offered[feed][run]);
        return reply;
    });
    subscribe(server.url("/a"));
    subscribe(server.url("/b"));
    Json::Value s(Json::objectValue);
    s["user"] = "ann";
    s["name"] = "Show";
    s["qualities"] = "720p,1080p";
    s["cutoff"] = "1080p";
    s["destination"] = "/d";
    ASSERT_GT(DownloadRssSeriesAdd(s), 0);
    S tasks;
    for (run = 0; run < 3; ++run) {
        // The updater the timer runs: both feeds fetched and evaluated side by side.
        ASSERT_EQ(DownloadRssFeedUpdateAllParallel(2, nullptr, nullptr), 0) << run;
        exec("UPDATE rss_feed SET last_update=1");
        tasks.push_back(value("SELECT count(*) FROM download_queue"));
    }
    EXPECT_EQ(tasks, (S{"1", "2", "2"}));
    // From whichever feed was evaluated first.
    EXPECT_EQ(value("SELECT string_agg(substr(url, 12), ' ' ORDER BY task_id) FROM download_queue"),
              "Show.S01E02.720p.HDTV Show.S01E02.1080p.WEB-DL");
    // Every item of both feeds is decided by the series, and says why.
    EXPECT_EQ(value("SELECT string_agg(outcome, ' ' ORDER BY outcome) FROM rss_item"),
              "queued queued skipped skipped skipped skipped skipped");
    EXPECT_EQ(value("SELECT reason FROM rss_item WHERE title='Show.S01E02.1080p.BluRay'"),
              "episode: have S01E02 in 1080p WEB-DL (cutoff)");
    EXPECT_EQ(value("SELECT reason FROM rss_item WHERE title='Show.S01E02.PROPER.1080p.WEB-DL'"),
              "episode: have S01E02 in 1080p WEB-DL (cutoff)");
}
