/*
 * Exercises the link-prefix checks and the free-name search. The search takes a directory and a
 * wanted name, and writes the full path of a name that nothing occupies into the caller's buffer.
 * When the name is taken, it inserts a number before the last extension, starting at 1. The
 * FreeName fixture makes a fresh dl directory per test. taken() occupies a name before asking, and
 * free_name() checks that the result lies inside the directory before stripping the prefix. The
 * host-level validate_filename takes a further argument: the highest number tried.
 */
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/utilswithoutdb.h"
#include "tests/fixture.h"
#include "torvale/utils.h"

namespace {

class FreeName : public DbTest {
  protected:
    // The ASSERT in SetUp stops the test if the directory cannot be made.
    void SetUp() override {
        DbTest::SetUp();
        dir_ = root() + "/dl";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    }
    // Makes a file of that name, then asks for a free one.
    std::string taken(const std::string &name) {
        std::ofstream(dir_ + "/" + name) << "x";
        return free_name(name);
    }
    // The free name found for `name`, relative to the directory.
    std::string free_name(const std::string &name) {
        // "untouched" would remain if the call wrote nothing, and the prefix check below would
        // then fail.
        char out[4096] = "untouched";
        EXPECT_EQ(NAVODLValidateFilename(out, sizeof out, dir_.c_str(), name.c_str()), 0);
        std::string path = out;
        // rfind with position 0 is a prefix test: the result must be a path inside dir_.
        EXPECT_EQ(path.rfind(dir_ + "/", 0), 0u) << path;
        return path.substr(dir_.size() + 1);
    }
    std::string dir_;
};

using LinkKind = DbTest;

} // namespace

TEST_F(LinkKind, PrefixesIgnoreLetterCaseAndNothingElseCounts) {
    // The prefix "magnet:?" is matched in any letter case.
    EXPECT_EQ(DownloadUtilsIsMagnetLink("MAGNET:?XT=urn:btih:abc"), 1);
    EXPECT_EQ(DownloadUtilsIsMagnetLink("magnet:?"), 1);
    EXPECT_EQ(DownloadUtilsIsFTPEncrptionLink("FtPs://host/file"), 1);
    EXPECT_EQ(DownloadUtilsIsFTPEncrptionLink("SFTP://HOST"), 2);
    const char *neither[] = {"magnet:xt=urn", " magnet:?xt", "ftp://host/file", "sftp", nullptr};
    for (const char *link : neither) {
        EXPECT_EQ(DownloadUtilsIsMagnetLink(link), 0) << link;
        EXPECT_EQ(DownloadUtilsIsFTPEncrptionLink(link), 0) << link;
    }
    // Only the nullptr entry logs, once in each function, which makes two lines.
    EXPECT_EQ(logs(), std::vector<std::string>(2, "utilswithoutdb:# Bad parameter"));
}

TEST_F(FreeName, TakenNamesAreNumberedBeforeTheLastExtension) {
    // A name that is free comes back unchanged, quotes and non-ASCII included.
    EXPECT_EQ(free_name("it's \"ü\" 映画.mkv"), "it's \"ü\" 映画.mkv");
    EXPECT_EQ(taken("movie.avi"), "movie1.avi");
    // The number goes after the whole stem, so a taken movie1.avi gives movie11.avi, not
    // movie2.avi.
    EXPECT_EQ(taken("movie1.avi"), "movie11.avi");
    // movie.avi and movie1.avi both exist by now, so the search reaches 2.
    EXPECT_EQ(free_name("movie.avi"), "movie2.avi");
    // Only the last extension is split off: a.tar + 1 + .gz.
    EXPECT_EQ(taken("a.tar.gz"), "a.tar1.gz");
    EXPECT_EQ(taken("README"), "README1");
    // The leading dot counts as the extension of an empty stem, so the number comes first.
    EXPECT_EQ(taken(".hidden"), "1.hidden");
    // Anything of that name counts, directories too.
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
    EXPECT_EQ(free_name("folder"), "folder1");
    // A 1500-byte name comes back cut to 1023 bytes.
    EXPECT_EQ(free_name(std::string(1500, 'n')), std::string(1023, 'n'));
    EXPECT_TRUE(logs().empty());
}

TEST_F(FreeName, MissingArgumentsLeaveTheBufferAloneAndCandidatesThatDoNotFitAreRefused) {
    char out[256] = "untouched";
    // A null directory, a null name or a zero size returns -1 before anything is written to out.
    EXPECT_EQ(NAVODLValidateFilename(out, sizeof out, nullptr, "a"), -1);
    EXPECT_EQ(NAVODLValidateFilename(out, sizeof out, dir_.c_str(), nullptr), -1);
    EXPECT_EQ(NAVODLValidateFilename(out, 0, dir_.c_str(), "a"), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(logs(), std::vector<std::string>(3, "utilswithoutdb:# Bad parameter"));
    // Cut to "<root>/dl" every candidate would name the existing directory itself.
    int size = static_cast<int>(dir_.size() + 1);
    EXPECT_EQ(NAVODLValidateFilename(out, size, dir_.c_str(), "movie.avi"), -1);
    // On this refusal, out is set to an empty string, unlike the argument refusals above.
    EXPECT_STREQ(out, "");
    // The numbered candidate is one byte longer than the plain one.
    EXPECT_EQ(taken("m.avi"), "m1.avi");
    // size fits "<dir>/m.avi" plus its terminator exactly. The candidate "<dir>/m1.avi" needs
    // dir_.size() + 8 bytes, one more than that, which is the size + 1 the log reports.
    size = static_cast<int>(dir_.size() + std::string("/m.avi").size() + 1);
    EXPECT_EQ(NAVODLValidateFilename(out, size, dir_.c_str(), "m.avi"), -1);
    EXPECT_EQ(logs().back(), "utilswithoutdb:# Buffer size too small, string length [" +
                                 std::to_string(size + 1) + "], buffer size [" +
                                 std::to_string(size) + "]");
}

TEST_F(FreeName, LinksCountAsTakenAndNamesStayInsideTheDirectory) {
    // A dangling link is a name the caller would create a file through.
    ASSERT_EQ(symlink("/nonexistent/target", (dir_ + "/planted.torrent").c_str()), 0);
    // A symlink whose target does not exist still occupies its name.
    EXPECT_EQ(free_name("planted.torrent"), "planted1.torrent");
    char out[256] = "untouched";
    // Names that climb out, contain a slash, or are ".", ".." or empty are refused before the
    // search, and the buffer stays as it was.
    for (const char *bad : {"../escape", "sub/name", ".", "..", ""})
        EXPECT_EQ(NAVODLValidateFilename(out, sizeof out, dir_.c_str(), bad), -1) << bad;
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(logs(), std::vector<std::string>(5, "utilswithoutdb:# Bad parameter"));
}

TEST_F(FreeName, NoFreeCandidateLeftIsAFailureNotATakenName) {
    for (const char *name : {"a.txt", "a1.txt", "a2.txt"})
        std::ofstream(dir_ + "/" + name) << "x";
    char out[256];
    // With at most 2 tried, a.txt, a1.txt and a2.txt are all taken, so the call fails and leaves
    // an empty string.
    EXPECT_EQ(torvale::host::validate_filename(out, sizeof out, dir_.c_str(), "a.txt", 2), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(logs(), (std::vector<std::string>{"utilswithoutdb:# No free name for [a.txt] in [" +
                                                dir_ + "]"}));
    // Raising the limit to 3 lets the search reach the free a3.txt.
    EXPECT_EQ(torvale::host::validate_filename(out, sizeof out, dir_.c_str(), "a.txt", 3), 0);
    EXPECT_EQ(std::string(out), dir_ + "/a3.txt");
}
