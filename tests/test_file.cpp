// Storage utilities: quotas, the temporary download directory, removal of task files.
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host/file.h"
#include "platform/walk.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/utils.h"

namespace {

using S = std::vector<std::string>;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Storage, QuotaArithmeticAllowsReachingTheLimitNeverPassingIt) {
    using torvale::host::QuotaFits;
    EXPECT_TRUE(QuotaFits(1000, 24, 1));
    EXPECT_FALSE(QuotaFits(1000, 25, 1));
    EXPECT_TRUE(QuotaFits(5000000000ULL, 1ULL << 40, 0)) << "no hard limit";
    EXPECT_FALSE(QuotaFits(~0ULL - 10, 100, ~0ULL / 1024)) << "a sum past 2^64 must not wrap";
    EXPECT_TRUE(QuotaFits(0, ~0ULL, ~0ULL)) << "a limit past 2^64 bytes limits nothing";
}

TEST_F(Layout, QuotaCheckFindsTheVolumeOrRefusesThePath) {
    // External disks carry no quota: the mount table is not even read.
    EXPECT_EQ(NAVOQuotaCheck(0, "/volumeUSB1/usbshare1/x", ~0ULL), 0);
    EXPECT_EQ(NAVOQuotaCheck(0, "/volumeSATA2/x", 1), 0);
    EXPECT_TRUE(logs().empty());
    mounts({"/dev/nonexistent /volume1 ext4 rw 0 0"});
    // A volume whose quota cannot be read (no such device here) limits nothing.
    EXPECT_EQ(NAVOQuotaCheck(1000, "/volume1/video/film", 1ULL << 40), 0);
    EXPECT_EQ(NAVOQuotaCheck(-1, "/volume1/x", 1), -1);
    EXPECT_EQ(NAVOQuotaCheck(0, "/volume1", 1), -1);
    EXPECT_EQ(NAVOQuotaCheck(0, ("/" + std::string(31, 'v') + "/x").c_str(), 1), -1);
    EXPECT_EQ(NAVOQuotaCheck(0, "/volume7/x", 1), -1);
    EXPECT_EQ(logs(),
              (S{"file:# Bad parameters", "file:# Bad path format [/volume1]",
                 "file:# NAVOGetDev() failed",
                 "file:# Mount path is too long [/" + std::string(31, 'v') + "/x]",
                 "file:# NAVOGetDev() failed", "file:# Failed to find mount entry of [/volume7]",
                 "file:# NAVOGetDev() failed"}));
}

TEST_F(Layout, TmpDirIsTheLinksTargetOnAWritableVolume) {
    char dir[4096] = "untouched";
    EXPECT_EQ(GetTmpDownloadDir(dir, sizeof dir), -1) << "no link";
    EXPECT_STREQ(dir, "");
    std::string target = volume_dir("volume1") + "/@download";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    link_download_dir(target);
    mounts({"/dev/sda1 " + volume_dir("volume10") + " ext4 ro 0 0",
            "/dev/sdb1 " + volume_dir("volume1") + " ext4 rw,noatime 0 0"});
    // The lookup is by prefix and the first line wins, as the mount table is read.
    EXPECT_EQ(GetTmpDownloadDir(dir, sizeof dir), -1);
    mounts({"/dev/sdb1 " + volume_dir("volume1") + " ext4 rw,noatime 0 0",
            "/dev/sda1 " + volume_dir("volume10") + " ext4 ro 0 0"});
    ASSERT_EQ(GetTmpDownloadDir(dir, sizeof dir), 0);
    EXPECT_EQ(dir, target);
    // A target that does not fit is not handed out cut.
    EXPECT_EQ(GetTmpDownloadDir(dir, static_cast<int>(target.size())), -1);
    mounts({"/dev/sdb1 " + volume_dir("volume1") + " ext4 ro,noatime 0 0"});
    EXPECT_EQ(GetTmpDownloadDir(dir, sizeof dir), -1) << "read-only volume";
    std::ofstream(volume_dir("volume1") + "/file") << "x";
    link_download_dir(volume_dir("volume1") + "/file");
    EXPECT_EQ(GetTmpDownloadDir(dir, sizeof dir), -1) << "link to a file";
    EXPECT_EQ(GetTmpDownloadDir(nullptr, 10), -1);
    EXPECT_EQ(logs().back(), "file:# Bad parameters");
}

TEST_F(Layout, RemovalTakesThePathAsOneNameAndRunsNothing) {
    std::string dir = root() + "/t";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char *name : {"a", "b", "keep"})
        std::ofstream(dir + "/" + name) << "x";
    // A shell would run these in the working directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const char *hostile :
         {"a b", "a;touch ran", "$(touch ran)", "`touch ran`", "'a'", "a\nb", "*", "-rf keep"}) {
        std::string victim = dir + "/" + std::string(hostile);
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0) << hostile;
        std::ofstream(victim + "/inside") << "x";
        EXPECT_EQ(RemoveTaskTemp(victim.c_str(), 0), 0) << hostile;
        EXPECT_FALSE(exists(victim)) << hostile << ": removed when the call returns";
    }
    EXPECT_EQ(RemoveTaskTemp("-rf keep", 0), 0) << "relative, and no option";
    EXPECT_TRUE(exists(dir + "/a") && exists(dir + "/b") && exists(dir + "/keep"));
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_FALSE(exists(dir + "/ran"));
    // In the background the call returns at once; the removal follows.
    std::string later = dir + "/later";
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    EXPECT_EQ(RemoveTaskTemp(later.c_str(), 1), 0);
    for (int i = 0; i < 500 && exists(later); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exists(later));
    EXPECT_EQ(RemoveTaskTemp("", 0), -1);
    EXPECT_EQ(logs(), S{"file:# Bad parameters"});
}

// As rm -rf: a path whose folders are gone names nothing to remove, which is done.
TEST_F(Layout, RemovalOfAPathUnderAMissingFolderSucceeds) {
    std::string gone = root() + "/gone/sub/x";
    EXPECT_EQ(RemoveTaskTemp(gone.c_str(), 0), 0);
    EXPECT_EQ(RemoveTaskTemp(gone.c_str(), 1), 0);
    std::ofstream(root() + "/file") << "x";
    EXPECT_EQ(RemoveTaskTemp((root() + "/file/x").c_str(), 0), -1) << "not a folder: not absent";
    EXPECT_TRUE(exists(root() + "/file"));
    EXPECT_EQ(logs().size(), 1u);
}

// A link planted where a task's temporary files were: removal neither goes through it
// (in the middle of the path, or with a trailing "/") nor removes what it points to.
TEST_F(Layout, RemovalFollowsNoLinkAUserPlanted) {
    HostUser mallory;
    std::string tmp = root() + "/@tmp", victim = root() + "/victim";
    make_dirs(tmp);
    chmod(tmp.c_str(), 0777); // the temporary download directory is open to all
    make_dirs(victim + "/sub");
    std::ofstream(victim + "/file") << "x";
    std::string planted = tmp + "/42";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), mallory.entry().pw_uid, 0), 0);
    for (const std::string &path :
         {planted + "/", planted + "/sub", planted + "/.", planted + "/missing/x"}) {
        clear_logs();
        EXPECT_EQ(RemoveTaskTemp(path.c_str(), 0), -1) << path;
        EXPECT_EQ(RemoveTaskTemp(path.c_str(), 1), -1) << path;
        ASSERT_FALSE(logs().empty());
        EXPECT_EQ(logs()[0].rfind("file:# Refused to remove [" + path + "]: ", 0), 0u) << logs()[0];
    }
    EXPECT_TRUE(exists(victim + "/file") && exists(victim + "/sub"));
    EXPECT_EQ(RemoveTaskTemp(planted.c_str(), 0), 0) << "the link itself goes";
    struct stat st {};
    EXPECT_NE(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(exists(victim + "/file") && exists(victim + "/sub"));
}

// The quota, share and encryption checks read the volume and the share from the text of
// a path: a text that does not name its place is refused, never read as another place.
TEST_F(Layout, PathChecksTakeOnlyPathsThatNameTheirPlace) {
    mounts({"/dev/nonexistent /volume1 ext4 rw 0 0"});
    shares({"home\t/volume1/homes\t0", "secret\t/volume1/secret\t0x4"});
    for (const char *path : {"//volume1/video/x", "/volumeUSB1/../volume1/video/x",
                             "/volume1/./video", "/volume1/video//x"}) {
        clear_logs();
        EXPECT_EQ(NAVOQuotaCheck(1000, path, 1), -1) << path;
        EXPECT_EQ(logs(), S{"file:# Refused path [" + std::string(path) +
                            "]: a \".\", \"..\" or empty component"});
    }
    char share[64] = "";
    EXPECT_EQ(DownloadUtilsGetShareNameByPath("/volume1/homes/../secret/x", share, sizeof share),
              -1);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/homes/../secret/x"), 1)
        << "cannot tell: counts as encrypted";
    EXPECT_EQ(DownloadUtilsGetShareNameByPath("/volume1/secret/x/", share, sizeof share), 0);
    EXPECT_STREQ(share, "secret");
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/secret/x"), 1);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/homes/ann/x"), 0);
    // A link in a volume to another device leads off the volume its text names.
    char shm[] = "/dev/shm/torvale-test.XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    std::string link = root() + "/elsewhere";
    ASSERT_EQ(symlink(shm, link.c_str()), 0);
    clear_logs();
    EXPECT_EQ(NAVOQuotaCheck(1000, (link + "/film").c_str(), 1), -1);
    EXPECT_EQ(logs(), S{"file:# Refused path [" + link + "/film]: it leads off its volume"});
    rmdir(shm);
}

// The walk itself: the host's own links (root's, in folders only root writes) are
// followed to their end, a link to "/" included; a user's link is not.
TEST_F(Layout, TheWalkFollowsOnlyTheHostsOwnLinks) {
    std::string top = root() + "/top";
    ASSERT_EQ(symlink("/", top.c_str()), 0);
    torvale::platform::PathEnd end;
    std::string why;
    ASSERT_TRUE(torvale::platform::walk_to_end(top.c_str(), true, end, why)) << why;
    struct stat walked {
    }, slash{};
    ASSERT_EQ(fstatat(end.dir.fd, end.name.c_str(), &walked, 0), 0);
    ASSERT_EQ(stat("/", &slash), 0);
    EXPECT_TRUE(walked.st_dev == slash.st_dev && walked.st_ino == slash.st_ino);
    // Not followed as the last component unless asked: the link is the end.
    ASSERT_TRUE(torvale::platform::walk_to_end(top.c_str(), false, end, why)) << why;
    EXPECT_EQ(end.name, "top");
    // A link in a folder others may write is a user's.
    std::string open = root() + "/open";
    make_dirs(open);
    chmod(open.c_str(), 0777);
    ASSERT_EQ(symlink(root().c_str(), (open + "/in").c_str()), 0);
    EXPECT_FALSE(torvale::platform::walk_to_end((open + "/in/top").c_str(), true, end, why));
    EXPECT_EQ(why, "[in] is a link that a user could have planted");
    // A link a user owns is a user's wherever it stands, in a folder only root writes too.
    std::string closed = root() + "/closed";
    make_dirs(closed);
    chmod(closed.c_str(), 0755);
    ASSERT_EQ(symlink(root().c_str(), (closed + "/mine").c_str()), 0);
    ASSERT_EQ(lchown((closed + "/mine").c_str(), 1000, 1000), 0);
    EXPECT_FALSE(torvale::platform::walk_to_end((closed + "/mine/top").c_str(), true, end, why));
    EXPECT_EQ(why, "[mine] is a link that a user could have planted");
}
