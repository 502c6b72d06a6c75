// The event journal: what the server's triggers write for each change, that a failed
// write leaves the change standing, the listening connection, and the prune.
#include <string>
#include <vector>

#include "tests/fixture.h"
#include "torvale/torvale.h"

namespace {

class EventTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 0, 150, 3600)");
    }
    void TearDown() override {
        DownloadEventUnlisten();
        DownloadEventOriginSet(nullptr);
        DbTest::TearDown();
    }

    // "kind task detail" of each event of `user` after `after`, oldest first.
    std::vector<std::string> journal(const char *user, long long after = 0, int limit = 0) {
        std::vector<std::string> out;
        DownloadEventHandle *h = DownloadEventOpen(user, after, 0, limit);
        EXPECT_NE(h, nullptr);
        while (const DownloadEvent *e = DownloadEventNext(h))
            out.push_back(std::string(e->kind) + " " + std::to_string(e->task_id) + " " +
                          e->detail);
        DownloadEventClose(h);
        return out;
    }
};

TEST_F(EventTest, EachChangeOfATaskIsWrittenOnce) {
    const char *user = "o'ne\\x";
    ASSERT_EQ(DownloadTaskAddWithDst(user, "http://h/a.iso", "/v/dl"), 0);
    unsigned char bytes[] = "d4:infod4:name1:xee";
    DLFileSet file{bytes, sizeof bytes - 1};
    ASSERT_EQ(DownloadTaskAddFileWithDst(user, "/w/b.torrent", "/v/dl", &file, 0), 0);
    ASSERT_EQ(DownloadEventOriginSet("watch"), 0);
    ASSERT_EQ(DownloadTaskAddFileWithDst(user, "/w/c.torrent", "/v/dl", &file, 0), 0);
    ASSERT_EQ(DownloadEventOriginSet(nullptr), 0);
    EXPECT_EQ(DownloadEventOriginSet("$(id)"), -1);
    EXPECT_TRUE(logged("event (#) Bad parameters."));
    // Downloading once (the helper status 6 is the same download), then the rest.
    for (int status : {2, 2, 6, 3, 1, 5, 8, 104})
        ASSERT_NE(DownloadTaskStatusSet(1, status), -1);
    ASSERT_EQ(DownloadTaskDelete(1), 0);
    std::vector<std::string> expected = {"added 1 link",   "added 2 file",       "added 3 watch",
                                         "downloading 1 ", "paused 1 ",          "resumed 1 ",
                                         "finished 1 ",    "failed 1 error 104", "deleted 1 "};
    EXPECT_EQ(journal("O'NE\\X"), expected);
    EXPECT_TRUE(journal("one").empty());
    // The newest two, oldest first; and what came after an id.
    EXPECT_EQ(journal(user, 0, 2), (std::vector<std::string>{"failed 1 error 104", "deleted 1 "}));
    EXPECT_EQ(journal(nullptr, 8), (std::vector<std::string>{"deleted 1 "}));
    EXPECT_EQ(value("SELECT title FROM download_event WHERE id = 2"), "b.torrent");
    EXPECT_TRUE(logs().size() == 1) << logs().size();
}

// The server may end the library's session in the middle of an RSS evaluation: the
// session that replaces it still says where the tasks come from, until that is undone.
TEST_F(EventTest, TheOriginOutlivesALostSession) {
    auto end_session = [this] {
        exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
             "application_name = 'torvale' AND pid <> pg_backend_pid()");
    };
    ASSERT_EQ(DownloadEventOriginSet("rss"), 0);
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/a.iso", "/v/dl"), 0);
    end_session();
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/b.iso", "/v/dl"), 0);
    ASSERT_EQ(DownloadEventOriginSet(nullptr), 0);
    end_session();
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/c.iso", "/v/dl"), 0);
    EXPECT_EQ(journal("ann"),
              (std::vector<std::string>{"added 1 rss", "added 2 rss", "added 3 link"}));
}

TEST_F(EventTest, RssDecisionsAreEvents) {
    exec("INSERT INTO rss_feed (url, username) VALUES ('http://f/rss', 'ann')");
    exec("INSERT INTO rss_item (feed_id, title, url) VALUES (1, 'Show S01E01', 'magnet:?a'), "
         "(1, 'Show S01E02', 'magnet:?b'), (1, 'Other', 'magnet:?c')");
    exec("UPDATE rss_item SET outcome = CASE id WHEN 1 THEN 'queued' WHEN 2 THEN 'duplicate' "
         "ELSE 'no-filter-matched' END, reason = 'because ' || id");
    // Deciding again (a failed item's next try) writes nothing new.
    exec("UPDATE rss_item SET outcome = outcome, tries = tries + 1");
    EXPECT_EQ(journal("ann"),
              (std::vector<std::string>{"rss-matched 0 because 1", "rss-duplicate 0 because 2",
                                        "rss-unmatched 0 because 3"}));
    EXPECT_EQ(value("SELECT title FROM download_event WHERE id = 1"), "Show S01E01");
}

TEST_F(EventTest, AFailedEventWriteLeavesTheChangeStanding) {
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/a.iso", "/v/dl"), 0);
    exec("ALTER TABLE download_event ADD CONSTRAINT refuse_all CHECK (kind = '') NOT VALID");
    EXPECT_NE(DownloadTaskStatusSet(1, TASK_STATUS_PAUSED), -1);
    EXPECT_EQ(DownloadTaskAddWithDst("ann", "http://h/b.iso", "/v/dl"), 0);
    exec("ALTER TABLE download_event DROP CONSTRAINT refuse_all");
    EXPECT_EQ(value("SELECT string_agg(status::text, ',' ORDER BY task_id) FROM download_queue"),
              "3,1");
    EXPECT_EQ(journal("ann"), (std::vector<std::string>{"added 1 link"}));
    ASSERT_EQ(logs().size(), 2u);
    EXPECT_EQ(logs()[0].rfind("event (#) Failed to write event paused of task 1: new row for "
                              "relation \"download_event\" violates check constraint",
                              0),
              0u)
        << logs()[0];
}

TEST_F(EventTest, TheListenerWakesForEventsAndProgressAndComesBack) {
    EXPECT_EQ(DownloadEventWait(0), -1); // not listening
    ASSERT_EQ(DownloadEventListen(), 0);
    EXPECT_EQ(DownloadEventWait(0), 0);
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/a.iso", "/v/dl"), 0);
    EXPECT_EQ(DownloadEventWait(5000), DOWNLOAD_EVENT_NEW);
    DownloadProgressInfo info{100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_NE(DownloadTaskProgressSet2(1, &info, 1), -1);
    EXPECT_EQ(DownloadEventWait(5000), DOWNLOAD_EVENT_PROGRESS);
    // The same progress again changes nothing and wakes nobody.
    ASSERT_NE(DownloadTaskProgressSet2(1, &info, 1), -1);
    EXPECT_EQ(DownloadEventWait(200), 0);
    // A lost listening connection is reported, and listening again works.
    exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'");
    EXPECT_EQ(DownloadEventWait(5000), -1);
    EXPECT_TRUE(logged("event (#) Lost the listening connection"));
    ASSERT_EQ(DownloadEventListen(), 0);
    ASSERT_NE(DownloadTaskStatusSet(1, TASK_STATUS_PAUSED), -1);
    EXPECT_EQ(DownloadEventWait(5000), DOWNLOAD_EVENT_NEW);
}

TEST_F(EventTest, PruneTakesOnlyOldEventsInBatches) {
    exec("INSERT INTO download_event (at, username, kind) SELECT extract(epoch FROM now())::bigint "
         "- 91 * 86400, 'ann', 'added' FROM generate_series(1, 12001)");
    exec("INSERT INTO download_event (at, username, kind) SELECT extract(epoch FROM now())::bigint "
         "- 89 * 86400, 'ann', 'paused' FROM generate_series(1, 3)");
    EXPECT_EQ(DownloadEventPrune(), 12001);
    EXPECT_EQ(value("SELECT string_agg(DISTINCT kind, ',') || count(*) FROM download_event"),
              "paused3");
    EXPECT_EQ(DownloadEventPrune(), 0);
}

TEST_F(EventTest, WaitingIsWrittenWhenTheReasonChanges) {
    ASSERT_EQ(DownloadTaskAddWithDst("ann", "http://h/a.iso", "/v/dl"), 0);
    auto wait_for = [&](const char *why) {
        exec(std::string("SELECT download_event_waiting(1, '") + why + "')");
    };
    wait_for("waiting: quota");
    wait_for("waiting: quota");
    wait_for("waiting: volume full");
    ASSERT_NE(DownloadTaskStatusSet(1, TASK_STATUS_PAUSED), -1);
    ASSERT_NE(DownloadTaskStatusSet(1, TASK_STATUS_WAITING), -1);
    wait_for("waiting: volume full");
    EXPECT_EQ(journal("ann"),
              (std::vector<std::string>{"added 1 link", "waiting 1 waiting: quota",
                                        "waiting 1 waiting: volume full", "paused 1 ", "resumed 1 ",
                                        "waiting 1 waiting: volume full"}));
}

} // namespace
