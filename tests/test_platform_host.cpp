#include <fstream>
#include <string>
#include <sys/vfs.h>
#include <vector>

#include "platform/navosdk.h"
#include "tests/test_platform_support.h"

namespace {

class Shares : public ScratchDir {
  protected:
    std::string share(const char *name) {
        NAVOSHARE *raw = nullptr;
        if (NAVOShareGet(name, &raw) != 0)
            return "<none>";
        torvale::platform::Share s(raw);
        return s->path + " " + std::to_string(s->status);
    }
    std::vector<std::string> mounted_at(const char *path) {
        torvale::platform::SzList list(NLIBCSzListAlloc(8));
        int count = NAVOShareEnumByMntPath(list.get(), path);
        std::vector<std::string> out;
        for (int i = 0; i < NLIBCSzListCount(list.get()); ++i)
            out.emplace_back(NLIBCSzListGet(list.get(), i));
        // The returned count must match the number of names put in the list.
        EXPECT_EQ(count, static_cast<int>(out.size()));
        return out;
    }
};

using MediaIndex = ScratchDir;

} // namespace

TEST_F(Shares, RegistryLinesGivePathAndFlagsAndMalformedLinesAreSkipped) {
    // A host without a registry has no shares.
    EXPECT_TRUE(mounted_at("/volume1/secret").empty());
    EXPECT_EQ(share("secret"), "<none>");
    ASSERT_EQ(run_shell("mkdir -p '" + dir_ + "/etc/torvale'"), 0);
    // Lines cover a comment, a blank line, a CRLF ending, a name with a space and non-ASCII bytes,
    // a missing flags field, non-numeric flags, and three shares under one mount path.
    std::ofstream(dir_ + "/etc/torvale/shares") << "# name\tpath\tflags\n\n"
                                                   "secret\t/volume1/secret\t0x4\n"
                                                   "locked\t/volume2/locked\t2\r\n"
                                                   "vidéo 2\t/volume1/vidéo 2\t010\n"
                                                   "broken\t/volume1/broken\n"
                                                   "badflags\t/volume1/b\tlots\n"
                                                   "usbshare1\t/volumeUSB1/usbshare1\t0\n"
                                                   "photos\t/volumeUSB1/usbshare1\t0\n"
                                                   "sub\t/volumeUSB1/usbshare1/sub\t0\n";
    // Flags take a 0x prefix as hex and a leading 0 as octal: 0x4 gives 4 and 010 gives 8.
    EXPECT_EQ(share("secret"), "/volume1/secret 4");
    EXPECT_EQ(share("locked"), "/volume2/locked 2");
    EXPECT_EQ(share("vidéo 2"), "/volume1/vidéo 2 8");
    // A line without flags gives no share and sets the no-such-share error.
    EXPECT_EQ(share("broken"), "<none>");
    EXPECT_EQ(NLIBCErrGet(), kNavoErrNoSuchShare);
    EXPECT_EQ(share("badflags"), "<none>");
    // Names match case-sensitively.
    EXPECT_EQ(share("Secret"), "<none>");
    // Only shares whose path equals the mount path are listed, in registry order; the share at the
    // deeper path is left out.
    EXPECT_EQ(mounted_at("/volumeUSB1/usbshare1"),
              (std::vector<std::string>{"usbshare1", "photos"}));
}

TEST(PlatformFsType, OwnershipFreeFileSystemsAreOneAndFour) {
    // msdos and vfat, exfat, ntfs and ntfs3, fuseblk, ext4, tmpfs.
    const std::pair<unsigned long, int> codes[] = {{0x4d44, 1},     {0x2011BAB0, 1},
                                                   {0x5346544e, 4}, {0x65735546, 4},
                                                   {0xEF53, 2},     {0x01021994, 0}};
    for (const auto &[magic, code] : codes)
        EXPECT_EQ(torvale::platform::fs_type_code(magic), code) << std::hex << magic;
    // Read off real file systems: /dev/shm is tmpfs, with owners per file.
    EXPECT_EQ(NAVOGetFSType("/dev/shm", 0), kNavoFsOther);
    // A path that does not exist gives -1.
    EXPECT_EQ(NAVOGetFSType("/no/such/path", 0), -1);
}

TEST_F(MediaIndex, RequestsAreQueuedAsKindAndPathLines) {
    EXPECT_EQ(NLIBNavoIndexAdd("/volume1/video/film.mkv", 1), 0);
    // An apostrophe and non-ASCII characters in a path are accepted as they are.
    EXPECT_EQ(NLIBNavoIndexAdd("/volume1/video/it's 映画", 3), 0);
    EXPECT_EQ(NLIBNavoFileIndexAdd("/volume1/video/film.mkv", 0, 1), 0);
    // A line break would forge a second request; so would U+0085 for some readers.
    EXPECT_EQ(NLIBNavoIndexAdd("/v/a\n1 /etc/shadow", 1), -1);
    EXPECT_EQ(NLIBNavoIndexAdd("/v/a\xc2\x85"
                               "1 /etc/shadow",
                               1),
              -1);
    // Kind 2 is refused with -1, while kinds 1 and 3 were accepted above.
    EXPECT_EQ(NLIBNavoIndexAdd("/v/a", 2), -1);
    // Only the accepted requests appear, each as "kind path" with a newline, in call order.
    EXPECT_EQ(read_all(dir_ + "/var/spool/torvale/index"),
              "1 /volume1/video/film.mkv\n3 /volume1/video/it's 映画\n");
    // File index requests go to their own spool file; the line holds the third argument and the
    // path.
    EXPECT_EQ(read_all(dir_ + "/var/spool/torvale/fileindex"), "1 /volume1/video/film.mkv\n");
}
