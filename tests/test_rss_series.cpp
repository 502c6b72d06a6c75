// Series filters: stored one per show and user, and deciding each episode once across
// the user's feeds through the feed evaluation the updater runs.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/access.h"
#include "tests/fixture.h"
#include "torvale/rss.h"

namespace {

using S = std::vector<std::string>;

class RssSeries : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_TRUE(torvale::db::schema_ready());
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        a_ = feed("ann", "http://a");
        b_ = feed("ann", "http://b");
    }
    int feed(const std::string &user, const std::string &url) {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + url + "', '" + user + "')");
        // The new id is read back as the largest one, which holds while the test inserts alone.
        return std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
    void items(int feed_id, const S &titles) {
        for (const auto &t : titles)
            exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" +
                 std::to_string(feed_id) + ", '" + t + "', 'http://i/" + std::to_string(feed_id) +
                 "/" + t + "', 0)");
    }
    int follow(Json::Value s) {
        // The user defaults to ann, and every series gets destination /d, which is how series
        // tasks are told apart from phrase-filter tasks.
        s["user"] = s.get("user", "ann");
        s["destination"] = "/d";
        return DownloadRssSeriesAdd(s);
    }
    // The decision on each item, in id order: "title: outcome: reason".
    S decisions() {
        S out;
        PGresult *r = PQexec(raw_, "SELECT title || ': ' || outcome || ': ' || reason FROM "
                                   "rss_item ORDER BY id");
        for (int i = 0; i < PQntuples(r); ++i)
            out.push_back(PQgetvalue(r, i, 0));
        PQclear(r);
        return out;
    }
    std::string tasks() {
        // string_agg over no rows is NULL, so coalesce turns an empty queue into "".
        return value("SELECT coalesce(string_agg(url, ' ' ORDER BY task_id), '') FROM "
                     "download_queue");
    }
    int a_ = 0, b_ = 0;
};

Json::Value series(const char *name) {
    Json::Value s(Json::objectValue);
    s["name"] = name;
    return s;
}

} // namespace

TEST_F(RssSeries, OnePerShowAndUserStoredListedChangedRemoved) {
    Json::Value s = series("Doctor.Who.2005");
    s["qualities"] = "720p, 1080p WEB-DL";
    s["cutoff"] = "1080p web-dl";
    s["wait_minutes"] = 120;
    s["packs"] = true;
    s["from"] = "S02E05";
    int id = follow(s);
    ASSERT_GT(id, 0);
    // The same show in other words is the same show; another user may follow it too.
    EXPECT_EQ(follow(series("doctor who (2005)")), -2);
    Json::Value other = series("Doctor Who 2005");
    other["user"] = "bob";
    EXPECT_GT(follow(other), id);
    EXPECT_GT(follow(series("Doctor Who 1963")), id);
    Json::Value list;
    ASSERT_EQ(DownloadRssSeriesList(list, "ann"), 0);
    ASSERT_EQ(list["total"].asInt(), 2);
    const Json::Value &got = list["items"][0];
    // The name is stored split into a lowercase show and a year.
    EXPECT_EQ(got["show"].asString() + "|" + got["year"].asString(), "doctor who|2005");
    EXPECT_EQ(got["qualities"][1].asString(), "1080p WEB-DL");
    // Qualities are split at commas with spaces trimmed, and the cutoff is written in canonical
    // case, so "1080p web-dl" becomes "1080p WEB-DL".
    EXPECT_EQ(got["cutoff"].asString(), "1080p WEB-DL");
    EXPECT_EQ(got["from"].asString(), "S02E05");
    // A series given no feed has feed_id 0.
    EXPECT_EQ(got["feed_id"].asInt(), 0);
    EXPECT_TRUE(got["packs"].asBool());
    // Changed: what is given changes; a name taken by another series of the user is refused.
    Json::Value change(Json::objectValue);
    change["feed_id"] = b_;
    change["packs"] = false;
    ASSERT_EQ(DownloadRssSeriesSet(id, change), 0);
    // Only the given members change: wait_minutes keeps its 120. PostgreSQL prints the boolean as
    // "false".
    EXPECT_EQ(value("SELECT feed_id || ' ' || packs || ' ' || wait_minutes FROM rss_series WHERE "
                    "id=" +
                    std::to_string(id)),
              std::to_string(b_) + " false 120");
    // Renaming onto another of ann's series is refused as a duplicate.
    EXPECT_EQ(DownloadRssSeriesSet(id, series("Doctor Who 1963")), -2);
    // Malformed members are refused with their line; a feed must be the user's own.
    clear_logs();
    Json::Value bad = series("Show");
    bad["qualities"] = "720p,huge";
    EXPECT_EQ(follow(bad), -1);
    bad = series("Show");
    bad["wait_minutes"] = -1;
    EXPECT_EQ(follow(bad), -1);
    bad = series("Show");
    bad["from"] = "soon";
    EXPECT_EQ(follow(bad), -1);
    bad = series("Show");
    // Feed 3 is the third feed made, bob's, so ann cannot attach it.
    bad["feed_id"] = feed("bob", "http://bob");
    EXPECT_EQ(follow(bad), -1);
    EXPECT_EQ(follow(series("...")), -1);
    // Each malformed series adds exactly one line, in the order tried.
    EXPECT_EQ(logs(), (S{"series_store:# Bad quality [720p,huge]", "series_store:# Bad wait [-1]",
                         "series_store:# Bad first episode [soon]",
                         "series_store:# Feed [3] is not of user [ann]",
                         "series_store:# Bad series name [...]"}));
    // Removal matches the name as loosely as adding does and returns the count removed, so a
    // second attempt gives 0.
    EXPECT_EQ(DownloadRssSeriesRemove("ann", "DOCTOR.WHO.2005"), 1);
    EXPECT_EQ(DownloadRssSeriesRemove("ann", "Doctor Who 2005"), 0);
    // nullptr lists every user's series: bob's 2005 and ann's 1963.
    ASSERT_EQ(DownloadRssSeriesList(list, nullptr), 0);
    EXPECT_EQ(list["total"].asInt(), 2);
}

TEST_F(RssSeries, TwoFeedsThreeRunsTakeTheFirstWantedQualityThenTheCutoffOnce) {
    Json::Value s = series("Show Name");
    s["qualities"] = "720p,1080p";
    s["cutoff"] = "1080p WEB-DL";
    ASSERT_GT(follow(s), 0);
    items(a_, {"Show.Name.S01E02.480p.HDTV-A", "Show.Name.S01E02.720p.HDTV-A"});
    // Runs are interleaved across the two feeds. B's second run comes before A's, so B's 1080p
    // WEB-DL is queued as the upgrade although A's was inserted first, and A's is then skipped at
    // the cutoff.
    ASSERT_EQ(RssFilterCheck(a_), 0);
    items(b_, {"Show.Name.S01E02.720p.HDTV-B", "Show.Name.S01E02.480p.HDTV-B"});
    ASSERT_EQ(RssFilterCheck(b_), 0);
    items(a_, {"Show.Name.S01E02.1080p.WEB-DL-A"});
    items(b_, {"Show.Name.S01E02.1080p.WEB-DL-B", "Show.Name.S01E02.720p.WEB-DL-B"});
    ASSERT_EQ(RssFilterCheck(b_), 0);
    ASSERT_EQ(RssFilterCheck(a_), 0);
    EXPECT_EQ(decisions(),
              (S{"Show.Name.S01E02.480p.HDTV-A: skipped: episode: S01E02 in 480p HDTV is not a "
                 "wanted quality",
                 "Show.Name.S01E02.720p.HDTV-A: queued: episode: take S01E02 in 720p HDTV",
                 "Show.Name.S01E02.720p.HDTV-B: skipped: episode: have S01E02 in 720p HDTV already",
                 "Show.Name.S01E02.480p.HDTV-B: skipped: episode: S01E02 in 480p HDTV is not a "
                 "wanted quality",
                 "Show.Name.S01E02.1080p.WEB-DL-A: skipped: episode: have S01E02 in 1080p WEB-DL "
                 "(cutoff)",
                 "Show.Name.S01E02.1080p.WEB-DL-B: queued: episode: upgrade of S01E02 from 720p "
                 "HDTV to 1080p WEB-DL",
                 "Show.Name.S01E02.720p.WEB-DL-B: skipped: episode: have S01E02 in 1080p WEB-DL "
                 "(cutoff)"}));
    EXPECT_EQ(tasks(), "http://i/1/Show.Name.S01E02.720p.HDTV-A "
                       "http://i/2/Show.Name.S01E02.1080p.WEB-DL-B");
    // The journal tells the upgrade in its own words; `rss items --why` the whole reason.
    EXPECT_EQ(value("SELECT detail FROM download_event WHERE kind='rss-matched' ORDER BY id DESC "
                    "LIMIT 1"),
              "upgrade of S01E02 from 720p HDTV to 1080p WEB-DL");
    Json::Value why;
    // Narrows feed b's items to titles containing "1080p", which leaves only the upgrade.
    ASSERT_EQ(DownloadRssItemDecisionList(b_, 0, 0, "1080p", why), 0);
    ASSERT_EQ(why["items"].size(), 1u);
    EXPECT_EQ(why["items"][0]["decision"]["episode"].asString(), "S01E02");
    EXPECT_EQ(why["items"][0]["decision"]["quality"].asString(), "1080p WEB-DL");
    EXPECT_TRUE(why["items"][0]["decision"]["upgrade"].asBool());
    Json::Value shown;
    ASSERT_EQ(DownloadRssSeriesShow("ann", "show name", shown), 0);
    ASSERT_EQ(shown["episodes"].size(), 1u);
    EXPECT_EQ(shown["episodes"][0]["quality"].asString(), "1080p WEB-DL");
    EXPECT_EQ(shown["episodes"][0]["upgrades"].asInt(), 1);
    ASSERT_EQ(shown["missing"].size(), 1u);
    // S01E01 is reported missing because only S01E02 of the season is held.
    EXPECT_EQ(shown["missing"][0].asString(), "S01E01");
}

TEST_F(RssSeries, ARevisionIsTakenOnceAndOlderOnesAreSkipped) {
    ASSERT_GT(follow(series("Show")), 0);
    items(a_, {"Show.S01E03.720p.HDTV-A"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    // PROPER is taken as revision 1 of the held 720p release. 1080p is refused because, with no
    // qualities given, upgrades are off.
    items(a_, {"Show.S01E03.PROPER.720p.HDTV-A", "Show.S01E03.1080p.HDTV-A"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    items(b_, {"Show.S01E03.REAL.REPACK.720p.HDTV-B", "Show.S01E03.REPACK.720p.HDTV-B",
               "Show.S01E03.720p.HDTV-B"});
    // On feed b the later REAL.REPACK is skipped as a second revision, REPACK as the revision
    // already held, and the plain release as older.
    ASSERT_EQ(RssFilterCheck(b_), 0);
    EXPECT_EQ(decisions(),
              (S{"Show.S01E03.720p.HDTV-A: queued: episode: take S01E03 in 720p HDTV",
                 "Show.S01E03.PROPER.720p.HDTV-A: queued: episode: revision 1 of S01E03 in 720p "
                 "HDTV",
                 "Show.S01E03.1080p.HDTV-A: skipped: episode: have S01E03 in 720p HDTV (no "
                 "upgrades)",
                 "Show.S01E03.REAL.REPACK.720p.HDTV-B: skipped: episode: a revision of S01E03 in "
                 "720p HDTV was taken already",
                 "Show.S01E03.REPACK.720p.HDTV-B: skipped: episode: have S01E03 in 720p HDTV "
                 "already",
                 "Show.S01E03.720p.HDTV-B: skipped: episode: older revision of S01E03 in 720p HDTV "
                 "(have revision 1)"}));
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "2");
}

TEST_F(RssSeries, ASeasonPackOnlyForWhatIsMissingAndOnce) {
    Json::Value s = series("Show");
    s["qualities"] = "1080p";
    int id = follow(s);
    ASSERT_GT(id, 0);
    items(a_, {"Show.S01E01.1080p.WEB-DL", "Show.S01E02.1080p.WEB-DL", "Show.S01E04.720p.HDTV",
               "Show.S01.1080p.WEB-DL"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    // With packs off, the season pack is skipped while E01 and E02 are queued. E04 in 720p is not
    // a wanted quality.
    EXPECT_EQ(decisions().back(),
              "Show.S01.1080p.WEB-DL: skipped: episode: season packs are not taken (S01)");
    Json::Value packs(Json::objectValue);
    packs["packs"] = true;
    ASSERT_EQ(DownloadRssSeriesSet(id, packs), 0);
    items(b_, {"Show.S01.COMPLETE.1080p.WEB-DL-B", "Show.S01.1080p.BluRay-B"});
    // Both packs arrive in one run: the BluRay one is queued and the WEB-DL pack is skipped
    // against it, though listed first. Its "2 missing" are E03 and E04.
    ASSERT_EQ(RssFilterCheck(b_), 0);
    items(a_, {"Show.S01E03.1080p.WEB"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    S got = decisions();
    EXPECT_EQ(S(got.begin() + 4, got.end()),
              (S{"Show.S01.COMPLETE.1080p.WEB-DL-B: skipped: episode: have season pack S01 in "
                 "1080p BluRay",
                 "Show.S01.1080p.BluRay-B: queued: episode: season pack S01 in 1080p BluRay for "
                 "the 2 missing episodes",
                 "Show.S01E03.1080p.WEB: skipped: episode: have S01E03 in season pack S01 (1080p "
                 "BluRay)"}));
    // E01, E02 and the pack; E03 counts as covered by the pack.
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "3");
    // A season the user has whole is not taken again as a pack.
    items(a_, {"Show.S02E01.1080p.WEB", "Show.S02E02.1080p.WEB", "Show.S02.1080p.WEB"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    EXPECT_EQ(decisions().back(),
              "Show.S02.1080p.WEB: skipped: episode: have every aired episode of S02");
}

TEST_F(RssSeries, DailyShowsByDateAndTheStartAndOtherNamesGoToThePhraseFilters) {
    ASSERT_GT(follow(series("The Daily Show")), 0);
    Json::Value s = series("Show");
    s["from"] = "S02E03";
    ASSERT_GT(follow(s), 0);
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" +
         std::to_string(a_) + ", 'all', '', '', '/p')");
    items(a_, {"The.Daily.Show.2026.12.08.720p.WEB", "The.Daily.Show.2026-12-08.480p.HDTV",
               "The.Daily.Show.2026.12.09.720p.WEB", "Show.S02E02.720p", "Show.S01E10.720p",
               "Show.S02E03.720p", "Other.Show.S02E03.720p", "Show.2026.13.45.720p"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    EXPECT_EQ(decisions(),
              (S{"The.Daily.Show.2026.12.08.720p.WEB: queued: episode: take 2026-12-08 in 720p "
                 "WEB-DL",
                 "The.Daily.Show.2026-12-08.480p.HDTV: skipped: episode: have 2026-12-08 in 720p "
                 "WEB-DL (no upgrades)",
                 "The.Daily.Show.2026.12.09.720p.WEB: queued: episode: take 2026-12-09 in 720p "
                 "WEB-DL",
                 "Show.S02E02.720p: skipped: episode: S02E02 is before the start S02E03",
                 "Show.S01E10.720p: skipped: episode: S01E10 is before the start S02E03",
                 "Show.S02E03.720p: queued: episode: take S02E03 in 720p",
                 "Other.Show.S02E03.720p: queued: queued as task 4 by filter 1 \"all\"",
                 "Show.2026.13.45.720p: queued: queued as task 5 by filter 1 \"all\""}));
    EXPECT_EQ(value("SELECT string_agg(destination, ' ' ORDER BY task_id) FROM download_queue"),
              "/d /d /d /p /p");
}

TEST_F(RssSeries, AWaitTakesTheBestReleaseSeenWhenItEnds) {
    Json::Value s = series("Show");
    s["wait_minutes"] = 120;
    ASSERT_GT(follow(s), 0);
    items(a_, {"Show.S01E02.720p.HDTV"});
    ASSERT_EQ(RssFilterCheck(a_), 0);
    items(b_, {"Show.S01E02.1080p.WEB-DL", "Show.S01E02.480p.HDTV"});
    // While the wait lasts nothing is queued. The 720p is already marked skipped once a better
    // release arrives, and the 480p is not better.
    ASSERT_EQ(RssFilterCheck(b_), 0);
    EXPECT_EQ(tasks(), "");
    S got = decisions();
    EXPECT_EQ(got[0], "Show.S01E02.720p.HDTV: skipped: episode: a better release of S01E02 came "
                      "in the wait (1080p WEB-DL)");
    EXPECT_EQ(got[1],
              "Show.S01E02.1080p.WEB-DL: waiting: episode: waiting for the best release of S01E02");
    EXPECT_EQ(got[2], "Show.S01E02.480p.HDTV: skipped: episode: a release of S01E02 in 1080p "
                      "WEB-DL is waited for, this one is not better");
    // The window ends: the next evaluation of any of the user's feeds queues the best.
    exec("UPDATE rss_series_episode SET wait_until=1");
    ASSERT_EQ(RssFilterCheck(a_), 0);
    EXPECT_EQ(tasks(), "http://i/2/Show.S01E02.1080p.WEB-DL");
    EXPECT_EQ(decisions()[1], "Show.S01E02.1080p.WEB-DL: queued: episode: take S01E02 in 1080p "
                              "WEB-DL");
    // A further run does not queue the episode again.
    ASSERT_EQ(RssFilterCheck(a_), 0);
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "1");
}

// Two updaters evaluating two feeds of one user at once, each offering the episode:
// one task, the other release skipped against it.
TEST_F(RssSeries, TwoUpdatersAtOnceQueueAnEpisodeOnce) {
    ASSERT_GT(follow(series("Show")), 0);
    for (int round = 0; round < 4; ++round) {
        std::string ep = "S01E0" + std::to_string(round + 1);
        items(a_, {"Show." + ep + ".720p.HDTV-A"});
        items(b_, {"Show." + ep + ".720p.HDTV-B"});
        // The children block on the pipe's read end until the parent closes the write end; EOF
        // then releases both at once. Each child must close its own inherited write end, or EOF
        // would never come.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t kids[2];
        int feeds[2] = {a_, b_};
        for (int i = 0; i < 2; ++i) {
            kids[i] = fork();
            if (kids[i] == 0) {
                char c;
                close(go[1]);
                // A child succeeds only if it saw EOF and its feed check returned 0.
                _exit(read(go[0], &c, 1) == 0 && RssFilterCheck(feeds[i]) == 0 ? 0 : 1);
            }
        }
        close(go[0]);
        close(go[1]);
        for (pid_t kid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(kid, &status, 0), kid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Each round adds exactly one task: one release is queued and the other feed's release is
        // skipped.
        EXPECT_EQ(value("SELECT count(*) FROM download_queue"), std::to_string(round + 1));
        EXPECT_EQ(value("SELECT string_agg(outcome, ' ' ORDER BY outcome) FROM rss_item WHERE "
                        "title LIKE '%" +
                        ep + "%'"),
                  "queued skipped")
            << round;
    }
}
