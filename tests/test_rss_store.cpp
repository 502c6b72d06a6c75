// The RSS store: feed rows, items and the merge of a parsed feed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "db/navodb.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"

namespace {

using S = std::vector<std::string>;

Json::Value item(const std::string &name, const std::string &url, const std::string &pub = "",
                 const std::string &size = "") {
    Json::Value v(Json::objectValue);
    v["name"] = name;
    v["url"] = url;
    v["link"] = "http://e.org/page/" + name;
    v["size"] = size;
    v["pubDate"] = pub;
    v["dcDate"] = "";
    return v;
}

Json::Value doc(const std::string &title, std::initializer_list<Json::Value> items) {
    Json::Value d(Json::objectValue);
    d["title"] = title;
    d["items"] = Json::Value(Json::arrayValue);
    for (const auto &i : items)
        d["items"].append(i);
    d["total"] = Json::UInt(items.size());
    return d;
}

class RssStore : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        ASSERT_EQ(RssFeedAdd("http://e.org/feed?a=1&b='2'", "ann"), 0);
        feed_ = std::stoi(value("SELECT max(id) FROM rss_feed"));
    }
    std::string items() {
        return value("SELECT coalesce(string_agg(title || ':' || date || ':' || size, ' ' ORDER BY "
                     "id), '') FROM rss_item WHERE feed_id=" +
                     std::to_string(feed_));
    }
    std::string settings_file() { return root() + "/var/packages/Torvale/etc/settings.conf"; }
    int feed_ = 0;
};

} // namespace

TEST_F(RssStore, AMergeStoresNewNamedItemsWithTheirDatesAndSizes) {
    const long d1 = 1031391751; // 2002-09-07 09:42:31 UTC
    Json::Value dc = item("dc", "http://e.org/dc");
    dc["pubDate"] = "";
    dc["dcDate"] = "2002-09-07T09:42:31Z";
    ASSERT_EQ(
        RssItemMultipleAdd(feed_, doc("Title 'quoted'",
                                      {item("a", "http://e.org/a", "Sat, 07 Sep 2002 09:42:31 GMT",
                                            "734003200.000000"),
                                       dc, item("no-url", ""), item("", "http://e.org/no-name"),
                                       item("neg", "http://e.org/n", "", "-5"),
                                       item("huge", "http://e.org/h", "", "99999999999999999999"),
                                       item("junk", "http://e.org/j", "", "12abc")})),
        0);
    EXPECT_EQ(items(), "a:" + std::to_string(d1) + ":734003200 dc:" + std::to_string(d1) +
                           ":0 neg:0:0 huge:0:0 junk:0:12");
    EXPECT_EQ(value("SELECT string_agg(DISTINCT is_new::text, ',') FROM rss_item"), "true");
    EXPECT_EQ(value("SELECT title FROM rss_feed"), "Title 'quoted'");
    EXPECT_EQ(value("SELECT url || ' ' || username FROM rss_feed"),
              "http://e.org/feed?a=1&b='2' ann");
    EXPECT_TRUE(logs().empty());
}

TEST_F(RssStore, ItemsNotNewerThanTheStoredOnesOrAlreadyKnownAreSkipped) {
    const std::string d = "Sun, 08 Sep 2002 10:00:00 GMT", later = "Mon, 09 Sep 2002 10:00:00 GMT";
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {item("first", "http://e.org/1", d)})), 0);
    ASSERT_EQ(RssItemMultipleAdd(
                  feed_, doc("", {item("same date", "http://e.org/2", d),
                                  item("older", "http://e.org/3", "Sat, 07 Sep 2002 10:00:00 GMT"),
                                  item("known", "http://e.org/1", later),
                                  item("later", "http://e.org/4", later),
                                  item("undated", "http://e.org/5")})),
              0);
    EXPECT_EQ(value("SELECT string_agg(title, ',' ORDER BY id) FROM rss_item"),
              "first,later,undated");
    // The title is given only while the feed has none.
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("One", {})), 0);
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("Two", {})), 0);
    EXPECT_EQ(value("SELECT title FROM rss_feed"), "One");
    // Without "items": time and title only.
    exec("UPDATE rss_feed SET last_update=0");
    Json::Value bare(Json::objectValue);
    bare["title"] = "Three";
    ASSERT_EQ(RssItemMultipleAdd(feed_, bare), 0);
    EXPECT_NE(value("SELECT last_update FROM rss_feed"), "0");
    EXPECT_EQ(DownloadRssFeedTitleUpdate(feed_, nullptr), -1);
    EXPECT_EQ(logs(), S{"rss_feed:# Bad parameter"});
}

TEST_F(RssStore, TheItemCapTrimsTheOldestAndIsWrittenOnce) {
    make_dirs(root() + "/var/packages/Torvale/etc"); // the package's, without settings yet
    // 1600 items: dates 1..1600, but the last 100 ids carry the oldest dates (0).
    exec("INSERT INTO rss_item (feed_id, title, url, date) SELECT " + std::to_string(feed_) +
         ", 'i' || n, 'u' || n, CASE WHEN n > 1500 THEN 0 ELSE n END FROM generate_series(1, "
         "1600) n");
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {})), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1500");
    EXPECT_EQ(value("SELECT min(date) FROM rss_item"), "1") << "the dateless ones went first";
    EXPECT_EQ(read_all(settings_file()), "download_rss_item_max=\"1500\"\n");
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {})), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1500") << "exactly at the cap";
    EXPECT_EQ(read_all(settings_file()), "download_rss_item_max=\"1500\"\n");
    // 0, no number, and caps no count can reach (cut to 32 bits, 2^32 would read as 0
    // and empty the feed) all keep everything.
    for (const char *cap : {"0", "none", "-3", "4294967296", "99999999999999999999"}) {
        settings({std::string("download_rss_item_max=\"") + cap + "\""});
        exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + std::to_string(feed_) +
             ", 'x', 'x" + cap + "', 0)");
        ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {})), 0);
    }
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1505");
    settings({"download_rss_item_max=\"1000\""});
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {})), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1000");
    // A settings file that cannot be read leaves the feed untrimmed.
    ASSERT_EQ(unlink(settings_file().c_str()), 0);
    ASSERT_EQ(mkdir(settings_file().c_str(), 0755), 0);
    exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + std::to_string(feed_) +
         ", 'y', 'y', 0)");
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {})), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "1001");
}

TEST_F(RssStore, RowsAreReadAndRemovedOnlyFromTheRssTables) {
    auto fill = [](DBResult_tag *r, unsigned row, Json::Value &v) {
        v["url"] = NAVODBFetchField(r, row, "url");
        v["is_updating"] = ConvertPGBoolToInt(NAVODBFetchField(r, row, "is_updating"));
    };
    Json::Value v = "untouched";
    ASSERT_EQ(RssDBRowGet("rss_feed", feed_, v, fill), 0);
    EXPECT_EQ(v["url"].asString(), "http://e.org/feed?a=1&b='2'");
    EXPECT_EQ(v["is_updating"].asInt(), 0);
    ASSERT_EQ(RssFeedUpdatingSet(feed_, 1), 1);
    ASSERT_EQ(RssDBRowGet("rss_feed", feed_, v, fill), 0);
    EXPECT_EQ(v["is_updating"].asInt(), 1);
    v = "untouched";
    EXPECT_EQ(RssDBRowGet("rss_feed", feed_ + 1, v, fill), -1);
    EXPECT_EQ(RssDBRowGet("download_queue", 1, v, fill), -1);
    EXPECT_EQ(RssDBRowGet("rss_feed; DROP TABLE rss_item", 1, v, fill), -1);
    EXPECT_EQ(v.asString(), "untouched");
    EXPECT_EQ(RssDBRemove("user_setting", 1), -1);
    EXPECT_EQ(RssDBRemove("rss_feed", feed_ + 1), 0);
    EXPECT_EQ(RssDBRemove("rss_feed", feed_), 1);
    EXPECT_EQ(logs(),
              (S{"rss_internal:# No such task id [" + std::to_string(feed_ + 1) + "] in database",
                 "rss_internal:# Bad parameter", "rss_internal:# Bad parameter",
                 "rss_internal:# Bad parameter"}));
    for (const char *text : {"true", "TRUE", "f", "", "tt"})
        EXPECT_EQ(ConvertPGBoolToInt(text), 0) << text;
    EXPECT_EQ(ConvertPGBoolToInt(nullptr), 0);
    EXPECT_EQ(ConvertPGBoolToInt("t"), 1);
}

TEST_F(RssStore, HelpersAndQueries) {
    char *buf = nullptr;
    ASSERT_EQ(AllocBuffer(&buf, 16), 16);
    std::memset(buf, 'x', 16); // all of it ours (the sanitizer run would say otherwise)
    free(buf);
    buf = nullptr;
    EXPECT_EQ(AllocBuffer(&buf, 0), -1);
    EXPECT_EQ(AllocBuffer(&buf, -1), -1);
    EXPECT_EQ(buf, nullptr);
    char *escaped = nullptr;
    ASSERT_EQ(EscapeString("it's \\ fine", &escaped), 0);
    EXPECT_STREQ(escaped, "it''s \\ fine");
    free(escaped);
    EXPECT_EQ(RssGetLatestItemDate(feed_), 0);
    ASSERT_EQ(RssItemAdd(feed_, item("x", "http://e.org/x'", "Sat, 07 Sep 2002 09:42:31 GMT")), 0);
    EXPECT_EQ(RssGetLatestItemDate(feed_), 1031391751);
    EXPECT_EQ(RssIsItemExists(feed_, "http://e.org/x'"), 1);
    EXPECT_EQ(RssIsItemExists(feed_, "http://e.org/y"), 0);
    EXPECT_EQ(RssItemSetAllOld(feed_), 0);
    EXPECT_EQ(value("SELECT is_new FROM rss_item"), "f");
    EXPECT_EQ(RssFeedLastUpdateSet(feed_, 12345), 0);
    EXPECT_EQ(value("SELECT last_update FROM rss_feed"), "12345");
    EXPECT_EQ(ConvertPubDateToTime("yesterday"), 0);
    EXPECT_EQ(ConvertDcDateToTime("2002-09-07"), 0);
    EXPECT_EQ(RssGetRowCount("SELECT nothing FROM nowhere"), -1);
    EXPECT_EQ(logs().size(), 1u);
}

// Sets TZ for its life, and puts the process's zone back after.
class Zone {
  public:
    Zone() : had_(std::getenv("TZ") != nullptr), saved_(had_ ? std::getenv("TZ") : "") {}
    ~Zone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void set(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    bool had_;
    std::string saved_;
};

// Every form of date, pinned to the instant it names, read under three zones of the
// server: the zone is the date's own, and none means UTC.
TEST(RssDates, DatesMeanOneInstantWhateverTheServersZone) {
    const std::pair<const char *, long> pub[] = {
        {"Sat, 07 Sep 2002 09:42:31 GMT", 1031391751},
        {"Sat, 07 Sep 2002 09:42:31", 1031391751},
        {"Sat, 07 Sep 2002 09:42:31 UT", 1031391751},
        {"Sat, 07 Sep 2002 09:42:31 Z", 1031391751},
        {"Sat, 07 Sep 2002 09:42:31 +0200", 1031384551},
        {"Sat, 07 Sep 2002 09:42:31 -0400", 1031406151},
        {"Sat, 07 Sep 2002 09:42:31 EDT", 1031406151},
        {"Sat, 07 Sep 2002 09:42:31 EST", 1031409751},
        {"Sat, 07 Sep 2002 09:42:31 CDT", 1031409751},
        {"Sat, 07 Sep 2002 09:42:31 CST", 1031413351},
        {"Sat, 07 Sep 2002 09:42:31 MDT", 1031413351},
        {"Sat, 07 Sep 2002 09:42:31 MST", 1031416951},
        {"Sat, 07 Sep 2002 09:42:31 PDT", 1031416951},
        {"Sat, 07 Sep 2002 09:42:31 PST", 1031420551},
        {"Saturday, 7 September 2002 09:42:31 GMT", 1031391751},
        {"7 Sep 02 09:42 GMT", 1031391720},
        {"Sun, 31 Dec 2000 23:59:60 +0000", 978307200},
        {"yesterday", 0},
        {"Xyz, 07 Sep 2002 09:42:31 GMT", 0},
        {"Sat, 07 Sep 2002 24:00:00 GMT", 0},
        {"Sat, 07 Foo 2002 09:42:31 GMT", 0},
        {"", 0}};
    const std::pair<const char *, long> dc[] = {
        {"2002-09-07T09:42:31Z", 1031391751},      {"2002-09-07T09:42:31", 1031391751},
        {"2002-09-07T09:42:31+02:00", 1031384551}, {"2002-09-07T09:42:31.250-05:00", 1031409751},
        {"2002-09-07T09:42:31-0500", 1031409751},  {"2002-09-07", 0},
        {"2002-09-07T09:42:31+25:00", 0}};
    Zone zone_guard;
    for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        zone_guard.set(zone);
        for (const auto &[text, instant] : pub)
            EXPECT_EQ(ConvertPubDateToTime(text), instant) << text << " under " << zone;
        for (const auto &[text, instant] : dc)
            EXPECT_EQ(ConvertDcDateToTime(text), instant) << text << " under " << zone;
    }
}

// A feed stored while dates were read as the server's local time: on a server west of
// UTC its newest stored date lies hours after the instant it names. The first merge
// after the change still takes an item published an hour after that newest one, and
// stores no known item twice.
TEST_F(RssStore, TheFirstMergeAfterDatesBecameInstantsLosesNothing) {
    Zone zone_guard;
    for (const char *zone : {"America/New_York", "Europe/Berlin"}) {
        zone_guard.set(zone);
        exec("TRUNCATE rss_item");
        // 09:42:31 GMT as the old reading stored it: New York's 09:42:31 is 13:42:31 UTC.
        long old_reading =
            std::string(zone) == "America/New_York" ? 1031391751 + 4 * 3600 : 1031391751 - 2 * 3600;
        exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + std::to_string(feed_) +
             ", 'old', 'http://e.org/old', " + std::to_string(old_reading) + ")");
        ASSERT_EQ(
            RssItemMultipleAdd(
                feed_, doc("", {item("old", "http://e.org/old", "Sat, 07 Sep 2002 09:42:31 GMT"),
                                item("new", "http://e.org/new", "Sat, 07 Sep 2002 10:42:31 GMT")})),
            0);
        EXPECT_EQ(value("SELECT string_agg(title || ':' || date, ' ' ORDER BY id) FROM rss_item"),
                  "old:" + std::to_string(old_reading) + " new:1031395351")
            << zone;
    }
}

// A feed whose clock was wrong once: an item dated ten years ahead must not keep every
// later item out, and one dated past January 2038 (which the column cannot hold) is
// stored, dated at the merge, instead of failing on every run.
TEST_F(RssStore, DatesFarAheadHoldNothingBack) {
    long now = static_cast<long>(time(nullptr));
    exec("INSERT INTO rss_item (feed_id, title, url, date) VALUES (" + std::to_string(feed_) +
         ", 'ahead', 'http://e.org/ahead', " + std::to_string(now + 10L * 365 * 86400) + ")");
    char recent[64], tomorrow[64];
    time_t t = now - 60, t2 = now + 3600;
    strftime(recent, sizeof recent, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t));
    strftime(tomorrow, sizeof tomorrow, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t2));
    ASSERT_EQ(
        RssItemMultipleAdd(
            feed_, doc("", {item("recent", "http://e.org/recent", recent),
                            item("2040", "http://e.org/2040", "Sat, 01 Sep 2040 10:00:00 GMT"),
                            item("in an hour", "http://e.org/hour", tomorrow)})),
        0);
    EXPECT_TRUE(logs().empty()) << logs().front();
    EXPECT_EQ(value("SELECT string_agg(title, ',' ORDER BY id) FROM rss_item"),
              "ahead,recent,2040,in an hour");
    EXPECT_EQ(value("SELECT date = " + std::to_string(t) + " FROM rss_item WHERE title='recent'"),
              "t");
    EXPECT_EQ(value("SELECT date BETWEEN " + std::to_string(now) + " AND " +
                    std::to_string(now + 60) + " FROM rss_item WHERE title='2040'"),
              "t")
        << "dated at the merge";
    EXPECT_EQ(value("SELECT date = " + std::to_string(t2) +
                    " FROM rss_item WHERE title='in an "
                    "hour'"),
              "t")
        << "within a day ahead: as it is";
    // The same again stores nothing twice.
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {item("recent", "http://e.org/recent", recent)})),
              0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "4");
}

// A database in which an item was stored twice (two updaters on one feed) upgraded: the
// oldest row of each feed and url stays, and the key holds from then on.
TEST_F(RssStore, TheUpgradeKeepsTheOldestOfItemsStoredTwice) {
    exec("DROP INDEX rss_item_feed_url_key");
    std::string f = std::to_string(feed_);
    exec("INSERT INTO rss_item (feed_id, title, url) VALUES (" + f + ", 'first', 'u1'), (" + f +
         ", 'again', 'u1'), (" + f + ", 'other', 'u2'), (" + f + "+1, 'other feed', 'u1'), (" + f +
         ", 'third', 'u1')");
    std::string schema = read_all(TORVALE_TEST_DATA "/../../db/schema.sql");
    for (int run = 0; run < 2; ++run) {
        exec(schema);
        EXPECT_EQ(value("SELECT string_agg(title, ',' ORDER BY id) FROM rss_item"),
                  "first,other,other feed");
    }
    exec("SET client_min_messages = error");
    PGresult *r = PQexec(
        raw_,
        ("INSERT INTO rss_item (feed_id, title, url) VALUES (" + f + ", 'dup', 'u2')").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << "the key holds";
    PQclear(r);
}

// The skip test reads the pubDate only: an item dated by dc:date alone is new until its
// link is known, however old that date; the dc date is what is stored, and a pubDate far
// ahead still counts as the merge time.
TEST_F(RssStore, OnlyThePubDateDecidesWhetherAnItemIsSkipped) {
    const std::string stored = "Mon, 09 Sep 2002 10:00:00 GMT";
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {item("newest", "http://e.org/1", stored)})), 0);
    Json::Value dc = item("dc only", "http://e.org/dc");
    dc["dcDate"] = "2002-09-07T09:42:31Z"; // two days before the newest stored item
    Json::Value both = item("both", "http://e.org/both", "Sat, 07 Sep 2002 09:42:31 GMT");
    both["dcDate"] = "2030-01-01T00:00:00Z";
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {dc, both})), 0);
    EXPECT_EQ(value("SELECT string_agg(title || ':' || date, ',' ORDER BY id) FROM rss_item"),
              "newest:1031565600,dc only:1031391751");
    long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc("", {item("ahead", "http://e.org/ahead",
                                                      "Sat, 01 Jan 2101 00:00:00 GMT")})),
              0);
    long stored_ahead = std::stol(value("SELECT date FROM rss_item WHERE title='ahead'"));
    EXPECT_GE(stored_ahead, before);
    EXPECT_LE(stored_ahead, before + 5);
}

// What one item may store: a title of megabytes keeps its first kilobyte (never half a
// character), a link, address or guid longer than 8 KiB refuses the item with one line.
TEST_F(RssStore, StoredTextsAreBoundedAndOverlongLinksRefused) {
    std::string title = "x";
    for (int i = 0; i < 8 * 1024 * 1024; ++i) // 16 MiB of a two-byte character
        title += "\xc3\xa9";
    Json::Value big = item(title, "http://e.org/big");
    big["link"] = "http://e.org/page/big";
    Json::Value at_bound = item("at bound", "http://e.org/" + std::string(8192 - 13, 'a'));
    Json::Value long_link = item("long link", "http://e.org/l");
    long_link["link"] = "http://e.org/" + std::string(8192, 'b');
    Json::Value long_guid = item("long guid", "http://e.org/g");
    long_guid["guid"] = std::string(9000, 'g');
    ASSERT_EQ(RssItemMultipleAdd(feed_, doc(title, {big, at_bound, long_link, long_guid})), 0);
    EXPECT_EQ(value("SELECT string_agg(length(title) || ':' || octet_length(title), ',' ORDER BY "
                    "id) FROM rss_item"),
              "512:1023,8:8");
    EXPECT_EQ(value("SELECT octet_length(title) FROM rss_feed"), "1023");
    EXPECT_EQ(value("SELECT length(url) FROM rss_item WHERE title='at bound'"), "8192");
    EXPECT_EQ(logs(), S{"rss_internal:# Refused 2 items of rss feed [1]: its guid is 9000 bytes, "
                        "past 8192"});
    clear_logs();
    EXPECT_EQ(RssItemAdd(feed_, long_link), -1);
    EXPECT_EQ(logs(), S{"rss_internal:# Refused 1 items of rss feed [1]: its link is 8205 "
                        "bytes, past 8192"});
}

// Items the cap removed are remembered (the feed's most recent 10000), so that a document
// longer than the cap stores nothing again when it comes back unchanged.
TEST_F(RssStore, ItemsTheCapRemovedAreNotStoredAgain) {
    settings({"download_rss_item_max=\"5\""});
    Json::Value d = doc("", {});
    for (int i = 0; i < 8; ++i)
        d["items"].append(item("u" + std::to_string(i), "http://e.org/u" + std::to_string(i)));
    ASSERT_EQ(RssItemMultipleAdd(feed_, d), 0);
    std::string kept = value("SELECT string_agg(title, ',' ORDER BY id) FROM rss_item");
    EXPECT_EQ(kept, "u3,u4,u5,u6,u7");
    for (int run = 0; run < 3; ++run)
        ASSERT_EQ(RssItemMultipleAdd(feed_, d), 0);
    EXPECT_EQ(value("SELECT string_agg(title, ',' ORDER BY id) FROM rss_item"), kept);
    EXPECT_EQ(value("SELECT max(id) FROM rss_item"), "8") << "nothing was inserted again";
    EXPECT_EQ(value("SELECT count(*) FROM rss_item_seen"), "3");
    // The set is bounded per feed, newest kept; clearing the feed forgets it.
    exec("INSERT INTO rss_item_seen (feed_id, url_md5, seen_at) SELECT " + std::to_string(feed_) +
         ", md5('old' || n), 1 FROM generate_series(1, 10005) n");
    exec("INSERT INTO rss_item_seen (feed_id, url_md5) VALUES (" + std::to_string(feed_ + 1) +
         ", 'other feed')");
    d["items"].append(item("u8", "http://e.org/u8"));
    ASSERT_EQ(RssItemMultipleAdd(feed_, d), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item_seen WHERE feed_id=" + std::to_string(feed_)),
              "10000");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item_seen WHERE seen_at>1"), "4");
    ASSERT_EQ(DownloadRssFeedClear(feed_), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item_seen"), "1");
}

// A batch the server refuses (a url too long for its index) is tried row by row, once,
// and said in lines of at most a kilobyte of its statement with its length; a merge that
// takes past its limit stops and fails.
TEST_F(RssStore, ARefusedBatchIsTriedRowByRowWithinTheMergeLimit) {
    std::string noise; // no compression shortens it below the index's limit
    unsigned seed = 7;
    while (noise.size() < 6000)
        noise += static_cast<char>('a' + (seed = seed * 1103515245 + 12345) / 65536 % 26);
    Json::Value d = doc("", {});
    for (int i = 0; i < 40; ++i)
        d["items"].append(item("i" + std::to_string(i), "http://e.org/" + std::to_string(i)));
    d["items"].append(item("noise", "http://e.org/" + noise));
    ASSERT_EQ(RssItemMultipleAdd(feed_, d), 0);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "40");
    ASSERT_FALSE(logs().empty());
    size_t batch_lines = 0;
    for (const std::string &line : logs()) {
        EXPECT_LE(line.size(), 1400u) << line.substr(0, 200);
        batch_lines += line.find("... (") != std::string::npos;
    }
    EXPECT_EQ(batch_lines, 4u) << "the batch and the noise row, each in two units";
    EXPECT_NE(logs()[1].find("rss_internal:# Failed to exec [INSERT INTO rss_item"),
              std::string::npos);
    // Ten thousand rows one by one take longer than a limit of a second.
    settings({"download_rss_merge_seconds=\"1\""});
    exec("DELETE FROM rss_item");
    clear_logs();
    for (int i = 40; i < 10000; ++i)
        d["items"].append(item("i" + std::to_string(i), "http://e.org/" + std::to_string(i)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RssItemMultipleAdd(feed_, d), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_LT(std::stoi(value("SELECT count(*) FROM rss_item")), 10000);
    EXPECT_EQ(logs().back(), "rss_internal:# Merge of rss feed [1] stopped at its limit of 1 s");
}
