// Fetching feeds with the package's wget and parsing them.
#include <dirent.h>
#include <fstream>
#include <json/reader.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "rss/rss_internal.h"
#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"

namespace {

using S = std::vector<std::string>;

const std::string kData = TORVALE_TEST_DATA "/rss/";

class RssParse : public Layout {
  protected:
    // Parses a copy of a data file (the parser removes what it reads).
    int parse(const std::string &name, Json::Value &doc) {
        std::string copy = root() + "/" + name;
        std::ofstream(copy) << read_all(kData + name);
        int rc = RssFeedParse(copy, doc);
        EXPECT_NE(access(copy.c_str(), F_OK), 0) << "the parsed file is removed: " << name;
        return rc;
    }
    // The package's wget: records its arguments, one a line, then runs the real one.
    void wget_wrapper() {
        make_dirs(root() + "/tmp");
        program("/var/packages/Torvale/target/bin/wget",
                "printf '%s\\n' \"$@\" > " + root() + "/wget.args\nexec /usr/bin/wget \"$@\"");
    }
    std::string dl_dir() { return root() + "/tmp/dl_rss"; }
    int files_in(const std::string &dir) {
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

TEST_F(RssParse, FeedsParseToTheirDocuments) {
    for (const char *name : {"rss2_enclosures", "dc_date_only", "size_forms", "bad_encoding",
                             "external_entity", "no_items"}) {
        Json::Value expected, doc;
        std::ifstream in(kData + name + ".json");
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &expected, nullptr));
        EXPECT_EQ(parse(std::string(name) + ".xml", doc), std::string(name) == "no_items" ? -1 : 1)
            << name;
        EXPECT_EQ(doc.toStyledString(), expected.toStyledString()) << name;
    }
    EXPECT_TRUE(logs().empty());
    for (const char *name : {"atom.xml", "rdf.xml", "malformed.xml", "entity_bomb.xml"}) {
        Json::Value doc;
        EXPECT_EQ(parse(name, doc), -1) << name;
        EXPECT_TRUE(doc.isNull()) << name;
    }
    EXPECT_EQ(logs().size(), 2u); // the malformed file and the bomb
    EXPECT_EQ(logs()[1].rfind("rss_internal:# Failed to parse RSS file (" + root() +
                                  "/entity_bomb.xml). code=89, ",
                              0),
              0u)
        << logs()[1];
}

TEST_F(RssParse, LinksOfTheFourIndexSitesBecomeTheirDownloads) {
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
    EXPECT_EQ(StringUnitToRealSize("700", "MB"), "734003200.000000");
    EXPECT_EQ(StringUnitToRealSize("1", "gb"), "1073741824.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "kb"), "3072.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "b"), "3.000000");
    EXPECT_EQ(StringUnitToRealSize("3", "Kb"), "0.000000");
    EXPECT_EQ(StringUnitToRealSize("5", "TB"), "0.000000");
    EXPECT_EQ(StringUnitToRealSize("", "MB"), "");
    EXPECT_EQ(StringUnitToRealSize("5", ""), "");
    using torvale::rss::description_size;
    EXPECT_EQ(description_size("Size:700<b>MB</b>"), "734003200.000000");
    EXPECT_EQ(description_size("<p>Size:2<span class=\"u\">GB</span></p>"), "2147483648.000000");
    EXPECT_EQ(description_size("Size: 700 MB"), "");
    EXPECT_EQ(description_size("Size:700"), "");
    EXPECT_EQ(description_size("size:700MB"), "");
}

TEST_F(RssParse, FetchesRunTheSpecifiedWgetIntoAFileOfTheirOwn) {
    HttpServer server;
    server.put("/feed.xml", read_all(kData + "rss2_enclosures.xml"));
    server.hang("/slow");
    wget_wrapper();
    std::string path;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
    EXPECT_EQ(read_all(path), read_all(kData + "rss2_enclosures.xml"));
    EXPECT_EQ(path.rfind(dl_dir() + "/" + std::to_string(getpid()) + ".", 0), 0u) << path;
    EXPECT_EQ(read_all(root() + "/wget.args"),
              "-O\n" + path +
                  "\n--timeout=5\n--user-agent=Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535 "
                  "(KHTML, like Gecko) Chrome/14 Safari/535\n--tries=1\n--no-check-certificate\n" +
                  server.url("/feed.xml") + "\n");
    struct stat st {};
    ASSERT_EQ(stat(dl_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "shared, sticky";
    // A second fetch within the second gets a name of its own.
    std::string again;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), again), 0);
    EXPECT_NE(again, path);
    Json::Value doc;
    EXPECT_EQ(RssFeedParse(path, doc), 1);
    EXPECT_EQ(RssFeedParse(again, doc), 1);
    EXPECT_EQ(files_in(dl_dir()), 0);
    // Failures leave no file: a 404, and a server that never answers (5 s).
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/missing").c_str(), path), -1);
    EXPECT_EQ(RssFeedDownloadToTemp(server.url("/slow").c_str(), path), -1);
    EXPECT_EQ(files_in(dl_dir()), 0);
}

TEST_F(RssParse, AFilePlantedUnderTheNextNameIsNeitherFollowedNorReused) {
    HttpServer server;
    server.put("/feed.xml", "<rss/>");
    wget_wrapper();
    make_dirs(dl_dir());
    std::string victim = root() + "/victim";
    std::ofstream(victim) << "untouched";
    // Links at the names of this second and the next, as another user could plant them.
    long now = time(nullptr);
    for (long t : {now, now + 1})
        symlink(
            victim.c_str(),
            (dl_dir() + "/" + std::to_string(getpid()) + "." + std::to_string(t) + ".rss").c_str());
    std::string path;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/feed.xml").c_str(), path), 0);
    EXPECT_EQ(read_all(victim), "untouched");
    EXPECT_EQ(read_all(path), "<rss/>");
    unlink(path.c_str());
}
