// The names downloads get, and links as the daemon's log lines show them.
#include <gtest/gtest.h>

#include "daemon/names.h"

using torvale::daemon::clean_name;
using torvale::daemon::disposition_name;
using torvale::daemon::redacted;
using torvale::daemon::url_name;

TEST(DaemonNames, DispositionGivesTheNameQuotedOrNot) {
    EXPECT_EQ(disposition_name("attachment; filename=\"a b.txt\""), "a b.txt");
    EXPECT_EQ(disposition_name("attachment; filename=plain.iso; size=3"), "plain.iso");
    EXPECT_EQ(disposition_name("attachment; FILENAME = \"q\\\"uote\""), "q\"uote");
    // The extended form wins, percent-decoded.
    EXPECT_EQ(disposition_name("attachment; filename=\"old\"; filename*=UTF-8''n%C3%A9.txt"),
              "n\xC3\xA9.txt");
    EXPECT_EQ(disposition_name("inline"), "");
    EXPECT_EQ(disposition_name("attachment; filename"), "");
}

TEST(DaemonNames, UrlNameIsTheLastPathSegment) {
    EXPECT_EQ(url_name("http://h/dir/file%20one.bin?x=1#f"), "file one.bin");
    EXPECT_EQ(url_name("ftp://user:pw@h:21/a/b"), "b");
    EXPECT_EQ(url_name("http://h"), "");
    EXPECT_EQ(url_name("http://h/dir/"), "");
    EXPECT_EQ(url_name("http://h/%2e%2e%2f%2e%2e%2fetc"), "../../etc") << "decoded, cleaned later";
}

TEST(DaemonNames, HostileNamesAreCleanedNeverFollowed) {
    EXPECT_EQ(clean_name("../../etc/passwd", "f"), "passwd");
    EXPECT_EQ(clean_name("..\\..\\win.ini", "f"), "win.ini");
    EXPECT_EQ(clean_name("..", "f"), "f");
    EXPECT_EQ(clean_name(".", "f"), "f");
    EXPECT_EQ(clean_name("", "f"), "f");
    EXPECT_EQ(clean_name("a/", "f"), "f");
    EXPECT_EQ(clean_name("ev\x01il\nname\x7f.txt", "f"), "evilname.txt");
    EXPECT_EQ(clean_name("-rf", "f"), "rf") << "never read as an option";
    EXPECT_EQ(clean_name(".hidden", "f"), "hidden");
    EXPECT_EQ(clean_name("trail. ", "f"), "trail");
    EXPECT_EQ(clean_name(std::string(1000, 'x'), "f").size(), 255u);
    // A cut never splits a character: 200 two-byte characters give 127 whole ones.
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "\xC3\xA9";
    std::string cut = clean_name(wide, "f");
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(static_cast<unsigned char>(cut.back()), 0xA9);
}

TEST(DaemonNames, AccountsNeverReachALogLine) {
    EXPECT_EQ(redacted("ftp://me:secret@host:21/f"), "ftp://***@host:21/f");
    EXPECT_EQ(redacted("http://host/a@b"), "http://host/a@b") << "an @ in the path is no account";
    EXPECT_EQ(redacted("http://u:p@w@host/x"), "http://***@host/x");
    EXPECT_EQ(redacted("no link"), "no link");
}
