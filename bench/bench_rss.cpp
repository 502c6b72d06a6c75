// The feed parser beside libxml2's parse alone, and the merge of 1500 new items beside
// the raw statements it sends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <libxml/parser.h>
#include <string>
#include <unistd.h>

#include "bench/raw.h"
#include "torvale/rss.h"

namespace {

constexpr int kItems = 1500;

std::string feed_text() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>"
                      "<title>Bench feed</title>\n";
    for (int i = 0; i < kItems; ++i) {
        std::string n = std::to_string(i);
        xml += "<item><title>Show S01E" + n +
               " 720p HDTV x264 &amp; more</title>"
               "<link>http://www.btjunkie.org/torrent/X" +
               n +
               "</link>"
               "<description><![CDATA[<p>Seeds: 12, Peers: 30, Size:" +
               n +
               "<b>MB</b></p><p>A longer description of the episode to make the item "
               "about as big as a real one is, with some words in it.</p>]]></description>"
               "<pubDate>Sat, 07 Sep 2002 09:42:31 GMT</pubDate>"
               "<guid>http://www.btjunkie.org/torrent/X" +
               n + "</guid></item>\n";
    }
    return xml + "</channel></rss>\n";
}

const std::string &feed_file() {
    static const std::string path = [] {
        std::string p = "/tmp/torvale-bench-feed." + std::to_string(getpid()) + ".xml";
        std::ofstream(p) << feed_text();
        return p;
    }();
    return path;
}

std::string copy_of_feed() {
    std::string copy = feed_file() + ".copy";
    std::ifstream in(feed_file());
    std::ofstream(copy) << in.rdbuf();
    return copy;
}

void BM_RssFeedParse_1500(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = copy_of_feed();
        state.ResumeTiming();
        Json::Value doc;
        if (RssFeedParse(copy, doc) != 1)
            state.SkipWithError("RssFeedParse failed");
    }
}
BENCHMARK(BM_RssFeedParse_1500)->Unit(benchmark::kMillisecond);

void BM_RssFeedParse_1500_xmlReadFile(benchmark::State &state) {
    for (auto _ : state) {
        xmlDoc *doc = xmlReadFile(feed_file().c_str(), nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_RssFeedParse_1500_xmlReadFile)->Unit(benchmark::kMillisecond);

Json::Value parsed_feed() {
    Json::Value doc;
    RssFeedParse(copy_of_feed(), doc);
    // Distinct dates, so that the newest-date test passes every item.
    return doc;
}

int bench_feed() {
    static const int id = [] {
        PGresult *r = PQexec(bench::raw(), "INSERT INTO rss_feed (url, username, title) VALUES "
                                           "('http://bench/feed', 'bench', '') RETURNING id");
        int v = std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
        return v;
    }();
    return id;
}

void clear_items(benchmark::State &state) {
    bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id=" + std::to_string(bench_feed()));
    bench::raw_exec(state, "UPDATE rss_feed SET title='' WHERE id=" + std::to_string(bench_feed()));
}

void BM_RssItemMultipleAdd_1500(benchmark::State &state) {
    Json::Value doc = parsed_feed();
    for (auto _ : state) {
        state.PauseTiming();
        clear_items(state);
        state.ResumeTiming();
        if (RssItemMultipleAdd(bench_feed(), doc) != 0)
            state.SkipWithError("RssItemMultipleAdd failed");
    }
}
BENCHMARK(BM_RssItemMultipleAdd_1500)->Unit(benchmark::kMillisecond);

std::string escaped(const std::string &text) {
    std::string out(2 * text.size() + 1, '\0');
    out.resize(PQescapeStringConn(bench::raw(), out.data(), text.c_str(), text.size(), nullptr));
    return out;
}

// The statements of one merge into an empty feed, as raw round trips.
void BM_RssItemMultipleAdd_1500_Raw(benchmark::State &state) {
    Json::Value doc = parsed_feed();
    std::string feed = std::to_string(bench_feed());
    for (auto _ : state) {
        state.PauseTiming();
        clear_items(state);
        state.ResumeTiming();
        bench::raw_exec(state, "UPDATE rss_feed SET last_update=" + std::to_string(time(nullptr)) +
                                   " WHERE id=" + feed);
        bench::raw_exec(state, "UPDATE rss_feed SET title='" + escaped(doc["title"].asString()) +
                                   "' WHERE id=" + feed + " AND title=''");
        bench::raw_exec(state, "SELECT date FROM rss_item WHERE feed_id=" + feed +
                                   " ORDER BY date DESC LIMIT 1");
        for (const Json::Value &item : doc["items"]) {
            std::string url = escaped(item["url"].asString());
            bench::raw_exec(state, "SELECT id FROM rss_item WHERE feed_id=" + feed + " AND url='" +
                                       url + "'");
            bench::raw_exec(state, "INSERT INTO rss_item (feed_id, title, url, link, date, size)  "
                                   "VALUES (" +
                                       feed + ", '" + escaped(item["name"].asString()) + "', '" +
                                       url + "', '" + escaped(item["link"].asString()) +
                                       "', 1031391751, " +
                                       std::to_string(std::atoll(item["size"].asCString())) + ")");
        }
        bench::raw_exec(state, "SELECT id FROM rss_item WHERE feed_id=" + feed);
        bench::raw_exec(state, "DELETE FROM rss_item WHERE id IN (SELECT id FROM rss_item WHERE "
                               "feed_id=" +
                                   feed + " ORDER BY date ASC, id ASC LIMIT 0)");
    }
}
BENCHMARK(BM_RssItemMultipleAdd_1500_Raw)->Unit(benchmark::kMillisecond);

} // namespace
