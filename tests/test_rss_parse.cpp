// Fetching feeds into files of their own and parsing them.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <json/reader.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rss/rss_internal.h"
#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"

namespace {

using S = std::vector<std::string>;

// Directory of the fixture feeds; the trailing slash lets a bare file name be appended directly,
// as in kData + name.
const std::string kData = TORVALE_TEST_DATA "/rss/";

// Fixture for the file-based parse and fetch tests; copies, planted files and fetch results all
// live under Layout's root() directory.
class RssParse : public Layout {
  protected:
    // Parses a copy of a data file (the parser removes what it reads).
    int parse(const std::string &name, Json::Value &doc) {
        // The parser deletes the file it reads, so the fixture is copied first and stays intact
        // for the next test.
        std::string copy = root() + "/" + name;
        std::ofstream(copy) << read_all(kData + name);
        int rc = RssFeedParse(copy, doc);
        // Checked whatever the result code is, so a refused or malformed feed must also have its
        // file removed.
        EXPECT_NE(access(copy.c_str(), F_OK), 0) << "the parsed file is removed: " << name;
        return rc;
    }
    // Fetches may reach the test's loopback servers.
    void serve_locally() {
        // The fetcher's download directory is root()/tmp/dl_rss, so its parent must exist before a
        // fetch runs.
        make_dirs(root() + "/tmp");
        allow_loopback();
    }
    std::string dl_dir() { return root() + "/tmp/dl_rss"; }
    int files_in(const std::string &dir) {
        // Counts only names that do not start with a dot, which skips "." and "..". A directory
        // that cannot be opened counts as 0, so "no file left" also holds when the fetcher never
        // created it.
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
};

} // namespace

// Each of these seven feeds is parsed from a copy, and the resulting document is compared with its
// .json twin as styled text, so key order and value types must match too.
TEST_F(RssParse, FeedsParseToTheirDocuments) {
    for (const char *name : {"rss2_enclosures", "dc_date_only", "size_forms", "bad_encoding",
                             "external_entity", "no_items", "guids"}) {
        Json::Value expected, doc;
        std::ifstream in(kData + name + ".json");
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &expected, nullptr));
        // no_items returns -1 yet still yields a document equal to its expectation, because the
        // comparison below runs for every name.
        EXPECT_EQ(parse(std::string(name) + ".xml", doc), std::string(name) == "no_items" ? -1 : 1)
            << name;
        EXPECT_EQ(doc.toStyledString(), expected.toStyledString()) << name;
    }
    // None of the seven feeds above logs anything, not even bad_encoding or external_entity.
    EXPECT_TRUE(logs().empty());
    // All four are refused with -1 and leave the document null, yet only two of them write a log
    // line.
    for (const char *name : {"atom.xml", "rdf.xml", "malformed.xml", "entity_bomb.xml"}) {
        Json::Value doc;
        EXPECT_EQ(parse(name, doc), -1) << name;
        EXPECT_TRUE(doc.isNull()) << name;
    }
    EXPECT_EQ(logs().size(), 2u); // the malformed file and the bomb
    // rfind(prefix, 0) == 0 is a prefix test, so only the text up to "code=89, " is fixed and the
    // rest of the parser's message may vary.
    EXPECT_EQ(logs()[1].rfind("rss_internal:# Failed to parse RSS file (" + root() +
                                  "/entity_bomb.xml). code=89, ",
                              0),
              0u)
        << logs()[1];
}

// A document without a DTD is read from the parser's events, one with a DTD through its
// tree: both readings give the same of every document, the awkward ones first.
TEST(RssReadings, EventsAndTreeGiveTheSame) {
    // The m prefix is declared on the root; later cases use an x prefix that is never declared.
    const std::string head = "<?xml version=\"1.0\"?><rss xmlns:m=\"urn:m\"><channel>";
    std::vector<std::string> texts = {
        head + "<item><enclosure url=\"http://h/?a=1&amp;b=2&#38;c=&lt;&amp;#38;\" "
               "length=\"7\"/><description>Size:5<b>MB</b></description></item>",
        head + "<item><x:title>undeclared</x:title><title x:a=\"1\">t</title>"
               "<enclosure x:url=\"http://no/\" url=\"http://yes/\" url2=\"\"/></item>"
               "<x:item><title>not an item</title></x:item>",
        head + "<item><m:title>namespaced</m:title><m:date>2002-09-07</m:date></item>",
        head + "<item><title>a<!--c-->b<b>nested</b>c<?pi x?>d<![CDATA[<e>]]></title></item>",
        head + "<item><title>first</title><title><![CDATA[]]></title><title/>"
               "<link>l</link><link/></item>",
        head + "<item><title> \n\t </title><guid isPermaLink=\"FALSE\">g</guid></item>"
               "<item><guid isPermaLink=\"true\">http://www.monova.org/details/X9/a</guid></item>"
               "<item><guid>http://g/</guid><link>http://l/</link></item>",
        "<rss><item><title>outside</title></item><channel><item><title>in</title></item>"
        "<title>after</title></channel><channel><title>second</title><title/>"
        "<item><item><title>inner</title></item></item></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"entity &amp; more\">"
        "<!ATTLIST guid isPermaLink CDATA \"false\">]><rss><channel><item><title>&e;</title>"
        "<guid>g</guid></item></channel></rss>",
        "<feed><channel><item><title>no rss</title></item></channel></feed>",
        "<rss><channel><item><title>unclosed</channel></rss>",
        "<rss><channel><item><title>&undeclared;</title></item></channel></rss>",
        head + "<item><enclosure url=\"a&#10;b\tc\"/><description>Size:1<i>k</i>B x</description>"
               "</item></channel></rss>",
    };
    // Closes the cases that begin with head and lack a closing rss tag. texts[0] gains
    // "</channel></rss>"; texts[11] already ends with one, and texts[6] does not begin with head,
    // so both stay as written.
    for (std::string &text : texts)
        if (text.rfind(head, 0) == 0 && text.find("</rss>") == std::string::npos)
            text += "</channel></rss>";
    // Every non-dot file in both data directories joins the cases, the .json expectations in /rss/
    // included. A missing directory is skipped silently.
    for (const char *dir : {"/rss/", "/fuzz/feed/"})
        if (DIR *d = opendir((std::string(TORVALE_TEST_DATA) + dir).c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    texts.push_back(read_all(std::string(TORVALE_TEST_DATA) + dir + e->d_name));
            closedir(d);
        }
    // A fetched answer parses from memory as its file does, the encoding repair included.
    for (const char *name : {"bad_encoding", "guids", "rss2_enclosures", "size_forms"}) {
        Json::Value expected, doc;
        std::ifstream json(kData + name + ".json");
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), json, &expected, nullptr));
        // The second argument is the name that log lines show; the optional fourth argument, when
        // true, selects the tree reading.
        EXPECT_EQ(torvale::rss::parse_text(read_all(kData + name + ".xml"), name, doc), 1);
        EXPECT_EQ(doc.toStyledString(), expected.toStyledString()) << name;
    }
    for (const std::string &text : texts) {
        Json::Value events, tree;
        int from_events = torvale::rss::parse_text(text, "events", events);
        // Only the result codes and documents are compared here, not the log lines.
        EXPECT_EQ(from_events, torvale::rss::parse_text(text, "tree", tree, true)) << text;
        EXPECT_EQ(events.toStyledString(), tree.toStyledString()) << text;
    }
    // What the cases above must give, so that both readings cannot agree on a wrong one.
    Json::Value doc;
    ASSERT_EQ(torvale::rss::parse_text(texts[0], "first", doc), 1);
    // Each reference is decoded exactly once: "&amp;#38;" becomes the literal text "&#38;", while
    // "&#38;" and "&amp;" both become "&".
    EXPECT_EQ(doc["items"][0]["url"], "http://h/?a=1&b=2&c=<&#38;");
    // The size comes straight from the enclosure's length attribute.
    EXPECT_EQ(doc["items"][0]["size"], "7");
    ASSERT_EQ(torvale::rss::parse_text(texts[1], "second", doc), 1);
    // x:item is not counted as an item, and x:title is not taken as the title. The unprefixed
    // title with an x:a attribute is used, and the url attribute wins over x:url.
    EXPECT_EQ(doc["total"].asInt(), 1);
    EXPECT_EQ(doc["items"][0]["name"], "t");
    EXPECT_EQ(doc["items"][0]["url"], "http://yes/");
    ASSERT_EQ(torvale::rss::parse_text(texts[3], "third", doc), 1);
    // Comment and processing instruction vanish, the nested <b> text is left out, and the CDATA
    // content is kept verbatim.
    EXPECT_EQ(doc["items"][0]["name"], "abcd<e>");
    ASSERT_EQ(torvale::rss::parse_text(texts[4], "fourth", doc), 1);
    // The last, empty title replaces "first", while the empty <link/> leaves "l" in place.
    EXPECT_EQ(doc["items"][0]["name"], "");
    EXPECT_EQ(doc["items"][0]["link"], "l");
    ASSERT_EQ(torvale::rss::parse_text(texts[6], "seventh", doc), 1);
    // The title comes from the second channel, and its empty <title/> does not clear it. The item
    // outside any channel is not counted.
    EXPECT_EQ(doc["title"], "second");
    EXPECT_EQ(doc["total"].asInt(), 2); // "in", and the item that holds an item
    ASSERT_EQ(torvale::rss::parse_text(texts[7], "with a DTD", doc), 1);
    // The internal DTD's entity expands in the title. The attribute default it declares marks guid
    // g as not a permalink, so the link stays empty.
    EXPECT_EQ(doc["items"][0]["name"], "entity & more");
    EXPECT_EQ(doc["items"][0]["link"], "");
}

TEST_F(RssParse, LinksOfTheFourIndexSitesBecomeTheirDownloads) {
    // Only an X-prefixed id under the listed paths is rewritten. Without the X, or over https, the
    // link is returned unchanged. A bare X gives an empty id in the path, e.g.
    // "torrent//download.torrent".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://www.torrentreactor.net/torrents/X4242/name",
         "http://dl.torrentreactor.net/download.php?id=4242"},
        {"http://www.torrentreactor.net/torrents/X4242",
         "http://dl.torrentreactor.net/download.php?id=4242"},
        {"http://www.btjunkie.org/torrent/X123",
         "http://dl.btjunkie.org/torrent/123/download.torrent"},
        {"http://www.monova.org/details/X77/a.html", "http://www.monova.org/download/77/a.html"},
        {"http://www.torrentbit.net/files/details/X5/b",
         "http://www.torrentbit.net/files/download/HTTP/5/b"},
        {"http://www.btjunkie.org/torrent/", "http://www.btjunkie.org/torrent/"},
        {"http://www.btjunkie.org/torrent/X", "http://dl.btjunkie.org/torrent//download.torrent"},
        {"https://www.btjunkie.org/torrent/X1", "https://www.btjunkie.org/torrent/X1"},
        {"", ""}};
    for (const auto &[link, expected] : cases)
        EXPECT_EQ(ConvertTorrentLink(link), expected) << link;
}

TEST(RssSizes, UnitsAndTheDescriptionScan) {
    // 700 × 1048576 = 734003200, printed with six decimals. Units are accepted all upper or all
    // lower case; the mixed "Kb" and the unknown "TB" give zero.
    EXPECT_EQ(StringUnitToRealSize("700", "MB"), "734003200.000000");
    EXPECT_EQ(StringUnitToRealSize("1", "gb"), "1073741824.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "kb"), "3072.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "b"), "3.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "Kb"), "0.000000");
    EXPECT_EQ(StringUnitToRealSize("5", "TB"), "0.000000");
    // An empty number or an empty unit gives an empty string rather than zero.
    EXPECT_EQ(StringUnitToRealSize("", "MB"), "");
    EXPECT_EQ(StringUnitToRealSize("5", ""), "");
    // Whole numbers are written without printf's float path: the same text on both
    // sides of where a product stops being exact, and for what is no whole number.
    const char *numbers[] = {"0",
                             "007",
                             "8388607",
                             "8388608",
                             "8796093022207",
                             "8796093022208",
                             "999999999999999",
                             "1000000000000000",
                             "1.5",
                             "1e3",
                             "12a",
                             "-4"};
    // The expected text is whatever "%f" prints for strtod's value times the factor. So "12a"
    // reads as 12 and "1e3" as 1000, and 8388608 × 1073741824 = 2^53 sits at the boundary where
    // the product stops being exact.
    for (const char *number : numbers)
        for (const char *unit : {"B", "KB", "MB", "GB", "TB"}) {
            // TB maps to 0 here, matching the "0.000000" the function gives for an unknown unit.
            double factor = std::string(unit) == "B"    ? 1
                            : std::string(unit) == "KB" ? 1024
                            : std::string(unit) == "MB" ? 1048576
                            : std::string(unit) == "GB" ? 1073741824
                                                        : 0;
            char printed[512];
            std::snprintf(printed, sizeof printed, "%f", std::strtod(number, nullptr) * factor);
            EXPECT_EQ(StringUnitToRealSize(number, unit), printed) << number << unit;
        }
    using torvale::rss::description_size;
    // The number must follow "Size:" directly; markup between it and the unit is skipped. For
    // example, 2 with GB gives 2 × 1073741824 = 2147483648.
    EXPECT_EQ(description_size("Size:700<b>MB</b>"), "734003200.000000");
    EXPECT_EQ(description_size("<p>Size:2<span class=\"u\">GB</span></p>"), "2147483648.000000");
    // A space after "Size:", a missing unit, or a lowercase "size:" each give no size at all.
    EXPECT_EQ(description_size("Size: 700 MB"), "");
    EXPECT_EQ(description_size("Size:700"), "");
    EXPECT_EQ(description_size("size:700MB"), "");
}

TEST_F(RssParse, FetchesGoIntoAFileOfTheirOwn) {
    HttpServer server;
    server.put("/feed.xml", read_all(kData + "rss2_enclosures.xml"));
    server.hang("/slow");
    serve_locally();
    std::string path;
    // Returns 0 and the path of the file that received the body.
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
    EXPECT_EQ(read_all(path), read_all(kData + "rss2_enclosures.xml"));
    // The file name begins with the process id and a dot inside the download directory; test 246
    // shows the full pid.seconds.rss form.
    EXPECT_EQ(path.rfind(dl_dir() + "/" + std::to_string(getpid()) + ".", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(stat(dl_dir().c_str(), &st), 0);
    // The fetcher creates the directory world-writable with the sticky bit, so users cannot remove
    // one another's files.
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "shared, sticky";
    // A second fetch within the second gets a name of its own.
    std::string again;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), again), 0);
    EXPECT_NE(again, path);
    Json::Value doc;
    // Parsing deletes both fetched files, which leaves the directory empty.
    EXPECT_EQ(RssFeedParse(path, doc), 1);
    EXPECT_EQ(RssFeedParse(again, doc), 1);
    EXPECT_EQ(files_in(dl_dir()), 0);
    // Failures leave no file: a 404, and a server that never answers (5 s).
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/missing").c_str(), path), -1);
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/slow").c_str(), path), -1);
    // Neither failure leaves a partial file behind.
    EXPECT_EQ(files_in(dl_dir()), 0);
}

TEST_F(RssParse, AFilePlantedUnderTheNextNameIsNeitherFollowedNorReused) {
    HttpServer server;
    server.put("/feed.xml", "<rss/>");
    serve_locally();
    make_dirs(dl_dir());
    std::string victim = root() + "/victim";
    std::ofstream(victim) << "untouched";
    // Links at the names of this second and the next, as another user could plant them.
    long now = time(nullptr);
    // Both the current second and the next are covered, in case the clock ticks between time()
    // here and the fetcher choosing a name.
    for (long t : {now, now + 1})
        symlink(
            victim.c_str(),
            (dl_dir() + "/" + std::to_string(getpid()) + "." + std::to_string(t) + ".rss").c_str());
    std::string path;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
    // The link was not followed: the target keeps its text.
    EXPECT_EQ(read_all(victim), "untouched");
    // The body went to a fresh name instead of reusing either planted one.
    EXPECT_EQ(read_all(path), "<rss/>");
    unlink(path.c_str());
}

TEST_F(RssParse, OnlyHttpAddressesReachTheFetcherAndNeverAsAnOption) {
    HttpServer server;
    server.put("/feed", "<rss/>");
    serve_locally();
    std::string path;
    // Each with the address as the log line shows it: controls written out, one line.
    const std::pair<const char *, const char *> refused[] = {
        {"--config=/etc/shadow", nullptr},
        {"-O/etc/passwd", nullptr},
        {"file:///etc/passwd", nullptr},
        {"ftp://h.example/f", nullptr},
        {"gopher://h.example/", nullptr},
        {"http://", nullptr},
        {"https://", nullptr},
        {"http:///feed", nullptr},
        {"https://:443/feed", nullptr},
        {"http://@/feed", nullptr},
        {"http://[]/feed", nullptr},
        {"http://a b/feed", nullptr},
        {"http://h.example/\nHost: x", "http://h.example/\\nHost: x"},
        {"http://h.example/\x7f", "http://h.example/\\x7f"},
        {"httpx://h.example/", nullptr},
        {" http://h.example/", nullptr},
        {"", nullptr},
        {"javascript:alert(1)", nullptr}};
    // Logs are cleared before each address, so exactly one line is expected. Where shown is
    // nullptr the address is logged as given; otherwise the newline and 0x7f appear escaped.
    for (const auto &[url, shown] : refused) {
        clear_logs();
        EXPECT_EQ(RssFeedDownloadToTemp(url, path), -1) << url;
        EXPECT_EQ(logs(), std::vector<std::string>{"rss_internal:# Refused feed address [" +
                                                   std::string(shown != nullptr ? shown : url) +
                                                   "]: not http:// or https:// with a host"})
            << url;
        // Adding a feed at the same address is refused too.
        EXPECT_EQ(DownloadRssFeedAdd(url, "alice", 1, "/volume1/video"), -1) << url;
    }
    // Nothing reached the server, and no feed or filter row was stored.
    EXPECT_EQ(server.requests(), 0) << "the fetcher never ran";
    EXPECT_EQ(count("SELECT * FROM rss_feed"), 0);
    EXPECT_EQ(count("SELECT * FROM rss_filter"), 0);
    std::string at = server.url("").substr(7);
    for (const std::string &url :
         {"HTTP://" + at + "/feed", "hTTp://user:pw@" + at + "/feed?a=-b#c"}) {
        ASSERT_EQ(RssFeedDownloadToTemp(url.c_str(), path), 0) << url;
        EXPECT_EQ(read_all(path), "<rss/>");
        unlink(path.c_str());
    }
}

// The caller's own shared directory, open to all: made sticky, then used. (Another
// user's, or a link, gives a private one: test_fetch_policy.cpp.)
TEST_F(RssParse, TheCallersOwnSharedDirectoryIsMadeStickyBeforeUse) {
    HttpServer server;
    server.put("/feed.xml", "<rss/>");
    serve_locally();
    std::string path;
    make_dirs(dl_dir());
    // The directory starts world-writable without the sticky bit; chmod is not subject to the
    // umask.
    chmod(dl_dir().c_str(), 0777);
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
    // The existing directory is still used, not replaced by a private one.
    EXPECT_EQ(path.substr(0, path.rfind('/')), dl_dir());
    struct stat st {};
    ASSERT_EQ(stat(dl_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The fetched file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());
}

TEST_F(RssParse, AFetchEndsAtItsDeadlineAndAtItsSizeLimit) {
    HttpServer server;
    server.drip("/drip", 1000);
    server.put("/big.xml", std::string(5000, 'x'));
    server.put("/fits.xml", std::string(1000, 'x'));
    serve_locally();
    // A total deadline of 5 seconds and a body limit of 1000 bytes for the fetches below.
    settings({"download_rss_fetch_seconds=\"5\"", "download_rss_fetch_max_bytes=\"1000\""});
    std::string path;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/drip").c_str(), path), -1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 5.0);
    // The drip keeps the connection busy, so only a deadline on the whole fetch can end it between
    // 5 and 8 seconds.
    EXPECT_LT(took, 8.0) << "an idle timeout alone never fires on a server that drips";
    EXPECT_EQ(logs().back(), "rss_internal:# Fetch of [" + server.url("/drip") +
                                 "] failed: no complete answer within the time limit");
    // A 5000-byte body passes the 1000-byte limit and is refused.
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/big.xml").c_str(), path), -1);
    EXPECT_EQ(logs().back(), "rss_internal:# Fetch of [" + server.url("/big.xml") +
                                 "] failed: the answer passed its limit of 1000 bytes");
    EXPECT_EQ(files_in(dl_dir()), 0);
    // Exactly 1000 bytes is still accepted, so the limit is inclusive.
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/fits.xml").c_str(), path), 0);
    EXPECT_EQ(read_all(path).size(), 1000u);
    unlink(path.c_str());
}

// Each bomb is parsed in a child that may take little memory and time: it must come
// back refused, with its line, before either runs out.
TEST_F(RssParse, EntityBombsCostNoMoreThanTheirSize) {
    std::string nested = read_all(kData + "entity_nested_bomb.xml");
    // The enclosure's address alone, without the title before it.
    size_t title = nested.find("<title>&e1;");
    // Cuts from "<title>&e1;" through its "</title>" (8 bytes long), leaving the enclosure
    // attribute as the only place the entity is used.
    std::string attribute =
        nested.substr(0, title) + nested.substr(nested.find("</title>", title) + 8);
    std::ofstream(root() + "/entity_attribute_bomb.xml") << attribute;
    for (const std::string &file :
         {kData + "entity_flat_bomb.xml", kData + "entity_nested_bomb.xml",
          root() + "/entity_attribute_bomb.xml"}) {
        std::string copy = root() + "/bomb.xml";
        std::ofstream(copy) << read_all(file);
        pid_t pid = fork();
        // The child gets a 512 MiB address-space limit, dropped under AddressSanitizer because its
        // shadow memory does not fit, and a 10-second alarm. A runaway expansion then shows up as
        // a signal or a nonzero exit in the parent.
        if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
            rlimit memory{512UL << 20, 512UL << 20};
            setrlimit(RLIMIT_AS, &memory);
#endif
            alarm(10);
            clear_logs();
            Json::Value doc;
            // Counts as refused only with -1 and exactly that single log line.
            bool refused = RssFeedParse(copy, doc) == -1 && logs().size() == 1 &&
                           logs()[0] == "rss_internal:# Refused RSS file (" + copy +
                                            "): its entities expand past 4194304 bytes";
            // _exit skips the atexit handlers and static destructors the child inherited from the
            // test process.
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << file << ": killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << file;
    }
    // Entities of a sane size still read as their text.
    std::ofstream(root() + "/small.xml")
        << "<?xml version=\"1.0\"?><!DOCTYPE rss [ <!ENTITY show \"Demo &amp; Show\"> ]>"
           "<rss><channel><item><title>&show; 1</title><link>http://e.org/&show;</link>"
           "<enclosure url=\"http://e.org/t?&show;\"/></item></channel></rss>";
    // An entity of ordinary size must still expand in text, link and attribute alike.
    Json::Value doc;
    ASSERT_EQ(RssFeedParse(root() + "/small.xml", doc), 1);
    EXPECT_EQ(doc["items"][0]["name"].asString(), "Demo & Show 1");
    EXPECT_EQ(doc["items"][0]["link"].asString(), "http://e.org/Demo & Show");
    EXPECT_EQ(doc["items"][0]["url"].asString(), "http://e.org/t?Demo & Show");
}

TEST_F(RssParse, AFetchIsWaitedForWhateverTheCallerDidWithSIGCHLD) {
    HttpServer server;
    server.put("/feed.xml", "<rss/>");
    serve_locally();
    struct sigaction keep {};
    // Saves the current disposition so that it is restored at the end.
    sigaction(SIGCHLD, nullptr, &keep);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction reaper {};
    reaper.sa_handler = reap_all_children;
    reaper.sa_flags = SA_RESTART;
    // Under SIG_IGN, POSIX reaps exited children automatically; with the reap_all_children
    // handler, a child may be collected before the fetch's own wait. In both cases the fetch must
    // report success with the body written.
    for (const struct sigaction *setting : {&ignore, &reaper}) {
        sigaction(SIGCHLD, setting, nullptr);
        std::string path;
        EXPECT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
        EXPECT_EQ(read_all(path), "<rss/>");
        unlink(path.c_str());
    }
    sigaction(SIGCHLD, &keep, nullptr);
}

namespace {

// A channel of `count` items made by `item(i)`, read both ways (the tree by a DTD); the
// documents and the lines of the two readings must agree.
std::string channel(int count, const std::function<std::string(int)> &item) {
    // No XML declaration or DTD is added; each caller picks the reading with parse_text's fourth
    // argument.
    std::string xml = "<rss><channel><title>c</title>";
    for (int i = 0; i < count; ++i)
        xml += item(i);
    return xml + "</channel></rss>";
}

} // namespace

TEST_F(RssParse, ADocumentKeepsItsFirstTenThousandItemsAndSaysOnceWhatItIgnored) {
    // 10003 items, three more than the 10000 the parser keeps.
    std::string text = channel(10003, [](int i) {
        return "<item><title>t" + std::to_string(i) + "</title><link>http://e.org/" +
               std::to_string(i) + "</link></item>";
    });
    for (bool tree : {false, true}) {
        clear_logs();
        Json::Value doc;
        ASSERT_EQ(torvale::rss::parse_text(text, "many", doc, tree), 1);
        EXPECT_EQ(doc["total"].asInt(), 10000);
        // The kept items are the first ones, in document order, ending at index 9999.
        EXPECT_EQ(doc["items"][9999]["name"], "t9999");
        EXPECT_EQ(logs(), S{"rss_internal:# RSS file (many): 3 items past the first 10000 ignored"})
            << tree;
    }
}

TEST_F(RssParse, TextsOfAnItemAreBoundedAndOverlongLinksRefused) {
    std::string title = "x";
    // The title is "x" plus 100000 two-byte units, 200001 bytes in all.
    for (int i = 0; i < 100000; ++i)
        title += "\xc3\xa9";
    // The size sits after 70 KiB of spaces, past the 64 KiB scanned for it.
    std::string description = std::string(70 * 1024, ' ') + "Size:7MB";
    // Five items: two kept, plus three refused for a link of 13 + 8192 bytes, a 9000-byte guid and
    // a 9000-byte enclosure address.
    std::string text =
        "<rss><channel><title>" + title + "</title><item><title>" + title +
        "</title><link>http://e.org/ok</link><description>Size:5MB " + title +
        "</description></item><item><title>late size</title><link>http://e.org/late</link>"
        "<description>" +
        description + "</description></item><item><title>long link</title><link>http://e.org/" +
        std::string(8192, 'l') +
        "</link></item><item><title>long guid</title><link>http://e.org/g</link><guid>" +
        std::string(9000, 'g') + "</guid></item><item><title>long enclosure</title>" +
        "<enclosure url=\"http://e.org/" + std::string(9000, 'e') + "\"/></item></channel></rss>";
    // 1023 = 1 + 2 × 511 bytes; a cut at 1024 would end inside a unit, so the cut steps back one
    // byte.
    std::string cut = title.substr(0, 1023); // never half of the two bytes
    Json::Value events, tree;
    ASSERT_EQ(torvale::rss::parse_text(text, "bounded", events), 1);
    S lines = logs();
    clear_logs();
    ASSERT_EQ(torvale::rss::parse_text(text, "bounded", tree, true), 1);
    EXPECT_EQ(events.toStyledString(), tree.toStyledString());
    // Both readings log the same lines, not just the same document.
    EXPECT_EQ(logs(), lines);
    EXPECT_EQ(lines, S{"rss_internal:# RSS file (bounded): 3 items refused: a link, address or "
                       "guid longer than 8192 bytes"});
    EXPECT_EQ(events["title"], cut);
    ASSERT_EQ(events["total"].asInt(), 2);
    EXPECT_EQ(events["items"][0]["name"], cut);
    // 5 × 1048576 = 5242880. The long title after "Size:5MB" does not hide it.
    EXPECT_EQ(events["items"][0]["size"], "5242880.000000");
    EXPECT_EQ(events["items"][1]["size"], "") << "read up to 64 KiB for its size";
}

// 2.4 million empty items in 16 MiB read in a process limited to 384 MiB of address
// space, both ways; the peak is printed.
TEST_F(RssParse, MillionsOfEmptyItemsCostWhatIsKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit and the sanitizer's shadow memory do not mix";
#endif
    std::string items;
    // 2400000 × 7 bytes is about 16.02 MiB, so reserving 17 MiB avoids regrowth while the items
    // are appended.
    items.reserve(17 << 20);
    for (int i = 0; i < 2400000; ++i)
        items += "<item/>";
    // Without a DOCTYPE the events reading is used; the empty DTD sends the same items through the
    // tree reading.
    for (const std::string &head : {std::string(), std::string("<!DOCTYPE rss []>")}) {
        std::string text = head + "<rss><channel>" + items + "</channel></rss>";
        pid_t pid = fork();
        if (pid == 0) {
            // The 384 MiB address-space limit and the 60-second alarm turn excess memory or time
            // into a failed child.
            rlimit memory{384UL << 20, 384UL << 20};
            setrlimit(RLIMIT_AS, &memory);
            alarm(60);
            clear_logs();
            Json::Value doc;
            bool ok = torvale::rss::parse_text(text, "empty", doc) == 1 &&
                      doc["total"].asInt() == 10000 && logs().size() == 1 &&
                      logs()[0] ==
                          "rss_internal:# RSS file (empty): 2390000 items past the first 10000 "
                          "ignored";
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            // On Linux ru_maxrss is in KiB. _exit does not flush stdio, hence the explicit fflush.
            std::printf("figure: parse peak RSS (%s) = %ld KiB\n", head.empty() ? "events" : "tree",
                        usage.ru_maxrss);
            std::fflush(stdout);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << head << ": killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << head;
    }
}
