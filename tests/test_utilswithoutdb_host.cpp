// Shares, ownership, settings, programs and notifications.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/utilswithoutdb.h"
#include "platform/navocore.h"
#include "platform/navosdk.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/utils.h"

namespace {

using S = std::vector<std::string>;

// Fixture that registers five shares as tab-separated name, path and flags. Per the encryption
// test, flag 0x2 or 4 marks an encrypted share. usbcopy shares a mount path with usbshare1.
class HostUtils : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        shares({"video\t/volume1/video\t0", "secret\t/volume1/secret\t0x2",
                "vault\t/volume1/vault\t4", "usbshare1\t/volumeUSB1/usbshare1\t0",
                "usbcopy\t/volumeUSB1/usbshare1\t0x4"});
    }
    // The size parameter lets a test shrink the usable buffer; only sizes up to the 4096 of buf
    // are passed. A nonzero return becomes "<failed>".
    std::string share(const char *path, int size = 4096) {
        char buf[4096] = "untouched";
        if (DownloadUtilsGetShareNameByPath(path, buf, size) != 0)
            return "<failed>";
        return buf;
    }
};

} // namespace

TEST_F(HostUtils, ShareNamesComeFromVolumePathsRelativePathsAndMountedDisks) {
    EXPECT_EQ(share("/volume1/video/film"), "video");
    EXPECT_EQ(share("/volume1/video"), "video");
    // Paths under /volume1/homes map to the name "home".
    EXPECT_EQ(share("/volume1/homes/alice/film"), "home");
    // A relative path takes its first component as the share name.
    EXPECT_EQ(share("video/film"), "video");
    EXPECT_EQ(share("video"), "video");
    // An external partition's share is whichever the registry mounted there first.
    EXPECT_EQ(share("/volumeUSB1/usbshare1/film"), "usbshare1");
    // usbshare1 is registered only under /volumeUSB1, so the same share name on another partition
    // fails. This failure adds no log line.
    EXPECT_EQ(share("/volumeUSB2/usbshare1/film"), "<failed>");
    EXPECT_EQ(share("/volume1"), "<failed>");
    // Cut to fit, but a relative share name that does not fit is refused.
    EXPECT_EQ(share("/volume1/video/film", 4), "vid");
    EXPECT_EQ(share("video/film", 6), "video");
    // "video" needs 6 bytes with its terminator, so 5 is refused and the log reports 6 against 5.
    // A bare "video" with 3 bytes comes back cut to "vi".
    EXPECT_EQ(share("video/film", 5), "<failed>");
    EXPECT_EQ(share("video", 3), "vi");
    EXPECT_EQ(logs(), (S{"utilswithoutdb:# Failed to find share name. Invalid path [/volume1].",
                         "utilswithoutdb:# Buffer size too small, string length [6], buffer "
                         "size [5]"}));
}

TEST_F(HostUtils, EncryptedSharesAreThoseFlaggedTwoOrFour) {
    // secret has flag 0x2 and vault has flag 4, reached by absolute or relative path.
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/secret/x"), 1);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/vault"), 1);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("vault/x"), 1);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/video/film"), 0);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/homes/alice"), 0);
    EXPECT_EQ(DownloadUtilsIsEncryptShare("home/film"), 0);
    // The path falls under usbshare1, whose flag is 0, though usbcopy at the same path has flag 4.
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volumeUSB1/usbshare1/x"), 0) << "external disk";
    EXPECT_TRUE(logs().empty());
    // An unknown share or a null path gives 0, not -1, with one log line each.
    EXPECT_EQ(DownloadUtilsIsEncryptShare("/volume1/nowhere/x"), 0);
    EXPECT_EQ(DownloadUtilsIsEncryptShare(nullptr), 0);
    EXPECT_EQ(logs(), (S{"utilswithoutdb:# Failed to get share [nowhere]. NavoErr=[0x2200]",
                         "utilswithoutdb:# Bad parameter."}));
}

TEST_F(HostUtils, OwnershipGoesToTheUserAndGroupOfTheWholeTree) {
    // The uid check is skipped where the scratch root's file system keeps no owners.
    if (int type = NAVOGetFSType(root().c_str(), 0); type == kNavoFsFat || type == kNavoFsNtfs)
        GTEST_SKIP() << "the scratch root is on a file system without owners";
    HostUser user;
    std::string top = root() + "/dl";
    make_dirs(top + "/sub");
    std::ofstream(top + "/sub/f") << "x";
    // The change reaches every entry of the tree and sets both uid and gid from the user's
    // password entry.
    ASSERT_EQ(DownloadUtilsChangeOwner(top.c_str(), user.c_str()), 0);
    for (const std::string &path : {top, top + "/sub", top + "/sub/f"}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.entry().pw_uid) << path;
        EXPECT_EQ(st.st_gid, user.entry().pw_gid) << path;
    }
    EXPECT_EQ(DownloadUtilsChangeOwner(top.c_str(), "nosuchuser_tv"), -1);
    // A missing path fails at the file system type lookup, as the second log line shows.
    EXPECT_EQ(DownloadUtilsChangeOwner((root() + "/none").c_str(), user.c_str()), -1);
    // A path that reads as an option is refused as bad parameters.
    EXPECT_EQ(DownloadUtilsChangeOwner("-R", user.c_str()), -1);
    EXPECT_EQ(logs(), (S{"utilswithoutdb:# Failed to get user [nosuchuser_tv]. NavoErr=[0x1D00]",
                         "utilswithoutdb:# Failed to get FS type of [" + root() + "/none]",
                         "utilswithoutdb:# Bad parameters"}));
}

// A user who can write a folder on the way to a download tries to get root's files
// handed over: a link swapped in for a folder, a trailing "/" on a link, a hard link put
// in the tree. Nothing outside the user's own folder changes owner.
TEST_F(HostUtils, OwnershipChangesFollowNoLinkAUserPlanted) {
    if (int type = NAVOGetFSType(root().c_str(), 0); type == kNavoFsFat || type == kNavoFsNtfs)
        GTEST_SKIP() << "the scratch root is on a file system without owners";
    HostUser mallory;
    uid_t uid = mallory.entry().pw_uid;
    std::string victim = root() + "/victim", folder = root() + "/folder";
    make_dirs(victim + "/deep");
    std::ofstream(victim + "/secret") << "root only";
    std::ofstream(victim + "/deep/more") << "root only";
    make_dirs(folder);
    ASSERT_EQ(chown(folder.c_str(), uid, 0), 0);
    // The download's folder, swapped for a link by its owner.
    std::string swapped = folder + "/dl";
    ASSERT_EQ(symlink(victim.c_str(), swapped.c_str()), 0);
    // lchown makes mallory the owner of the link itself, not of its target.
    ASSERT_EQ(lchown(swapped.c_str(), uid, 0), 0);
    // The walk reaches dl, a link owned by a user, and refuses rather than follow it into victim.
    EXPECT_EQ(DownloadUtilsChangeOwner((swapped + "/deep").c_str(), mallory.c_str()), -1);
    EXPECT_EQ(logs().back(), "utilswithoutdb:# Refused to change the owner of [" + swapped +
                                 "/deep]: [dl] is a link that a user could have planted");
    // A trailing "/" would make the link resolve to its target, so an empty component is refused
    // outright.
    EXPECT_EQ(DownloadUtilsChangeOwner((swapped + "/").c_str(), mallory.c_str()), -1);
    EXPECT_EQ(logs().back(), "utilswithoutdb:# Refused to change the owner of [" + swapped +
                                 "/]: an empty component (\"//\" or a trailing \"/\")");
    // Paths with ".." or "." components are refused too. Their log lines are not checked.
    for (const char *dots : {"/../victim", "/./dl"})
        EXPECT_EQ(DownloadUtilsChangeOwner((folder + dots).c_str(), mallory.c_str()), -1);
    // The link itself is the user's; what it points to stays root's.
    EXPECT_EQ(DownloadUtilsChangeOwner(swapped.c_str(), mallory.c_str()), 0);
    // A hard link to root's file inside the user's tree.
    make_dirs(folder + "/tree/sub");
    std::ofstream(folder + "/tree/sub/own") << "x";
    // tree/hard is a second name for victim/secret, giving it a link count of 2.
    ASSERT_EQ(link((victim + "/secret").c_str(), (folder + "/tree/hard").c_str()), 0);
    clear_logs();
    // The call returns -1 because one entry was left, yet the other entries of the tree still
    // change owner, as the checks below show.
    EXPECT_EQ(DownloadUtilsChangeOwner((folder + "/tree").c_str(), mallory.c_str()), -1);
    EXPECT_EQ(logs(), S{"utilswithoutdb:# Left the owner of [tree/hard]: 2 names as it was"});
    struct stat st {};
    for (const std::string &path :
         {victim, victim + "/secret", victim + "/deep", victim + "/deep/more"}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << path << " changed owner";
    }
    for (const std::string &path :
         {folder + "/tree", folder + "/tree/sub", folder + "/tree/sub/own"}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << path << " kept its owner";
    }
    // The host's own links, root's in folders only root writes, are followed.
    std::string host_link = root() + "/volume";
    ASSERT_EQ(symlink(folder.c_str(), host_link.c_str()), 0);
    EXPECT_EQ(DownloadUtilsChangeOwner((host_link + "/tree/sub").c_str(), "root"), 0);
    ASSERT_EQ(stat((folder + "/tree/sub/own").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(HostUtils, SettingsFallBackToTheDefault) {
    char buf[8];
    // Without a settings file, the default is returned.
    SettingsGetKeyValue("download_email_notification", "0", buf, sizeof buf);
    EXPECT_STREQ(buf, "0") << "no file";
    settings({"download_email_notification=\"1\"", "long=\"0123456789\""});
    SettingsGetKeyValue("download_email_notification", "0", buf, sizeof buf);
    EXPECT_STREQ(buf, "1");
    SettingsGetKeyValue("long", nullptr, buf, sizeof buf);
    // An 8-byte buffer holds 7 characters, so the value is cut. A null default is accepted when
    // the key exists.
    EXPECT_STREQ(buf, "0123456");
    SettingsGetKeyValue("absent", "a default too long", buf, sizeof buf);
    // A default that is too long is cut the same way.
    EXPECT_STREQ(buf, "a defau");
}

TEST_F(HostUtils, ProgramsRunWithNullStreamsAndLeaveTheCallersChildSettingAlone) {
    struct sigaction keep {};
    sigaction(SIGCHLD, nullptr, &keep);
    struct sigaction nowait = keep;
    // SA_NOCLDWAIT lets the kernel discard exited children, so their exit status could not be
    // read. NAVOExec still returns 3.
    nowait.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &nowait, nullptr);
    std::string out = root() + "/fds";
    std::string script =
        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " + out +
        "; exit 3";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    // The script records where fds 0-2 point and exits 3. With third argument 1, the call returns
    // the program's exit status.
    EXPECT_EQ(NAVOExec("/bin/sh", argv, 1), 3) << "waited for although SA_NOCLDWAIT was set";
    EXPECT_EQ(read_all(out), "/dev/null\n/dev/null\n/dev/null\n");
    const char *missing[] = {"/nonexistent/program", nullptr};
    // A missing program gives -1 when waited for and 0 when the third argument is 0.
    EXPECT_EQ(NAVOExec(missing[0], missing, 1), -1);
    EXPECT_EQ(NAVOExec(missing[0], missing, 0), 0);
    const char *ok[] = {"/bin/true", nullptr};
    EXPECT_EQ(NAVOExec(ok[0], ok, 1), 0);
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    // The caller's SA_NOCLDWAIT is in place again after the call, and with the original setting
    // restored it stays clear.
    EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0) << "set again afterwards";
    sigaction(SIGCHLD, &keep, nullptr);
    EXPECT_EQ(NAVOExec(ok[0], ok, 1), 0);
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, 0) << "and left clear when it was clear";
}

// Whatever the caller did with SIGCHLD (ignored it, or reaps in a handler), programs are
// waited for and their status read; the caller's setting is as it was afterwards.
TEST_F(HostUtils, ProgramsAreWaitedForWhateverTheCallerDidWithSIGCHLD) {
    struct sigaction keep {};
    sigaction(SIGCHLD, nullptr, &keep);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction reaper {};
    reaper.sa_handler = reap_all_children;
    reaper.sa_flags = SA_RESTART;
    HostUser user;
    // Each pass runs the same calls with SIGCHLD ignored or handled by a reaper, and afterwards
    // checks that the disposition is unchanged and SIGCHLD is not blocked.
    for (const struct sigaction *setting : {&ignore, &reaper}) {
        const char *what = setting == &ignore ? "ignored" : "reaping handler";
        sigaction(SIGCHLD, setting, nullptr);
        EXPECT_EQ(NLIBCExec("/bin/sh", "-c", "sleep 0.1; exit 3", nullptr), 3) << what;
        const char *ok[] = {"/bin/true", nullptr};
        EXPECT_EQ(NAVOExec(ok[0], ok, 1), 0) << what;
        std::string dir = root() + "/tmp42";
        make_dirs(dir + "/sub");
        // The temp directory and its subfolder must be gone afterwards.
        EXPECT_EQ(RemoveTaskTemp(dir.c_str(), 0), 0) << what;
        EXPECT_NE(access(dir.c_str(), F_OK), 0) << what;
        std::string owned = root() + "/owned";
        std::ofstream(owned) << "x";
        EXPECT_EQ(DownloadUtilsChangeOwner(owned.c_str(), user.c_str()), 0) << what;
        struct stat st {};
        ASSERT_EQ(stat(owned.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.entry().pw_uid) << what;
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        EXPECT_EQ(after.sa_handler, setting->sa_handler) << what << ": left as it was";
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGCHLD), 0) << what << ": not left blocked";
    }
    sigaction(SIGCHLD, &keep, nullptr);
    // The streamed message is built only when the expectation fails, which is exactly when front()
    // has an element.
    EXPECT_TRUE(logs().empty()) << logs().front();
}

// A child that another thread of the caller reaps (whichever reaper comes first) ends the
// wait at once: with its status, or with -1 when it was taken; never at the deadline.
TEST_F(HostUtils, AChildReapedByAnotherThreadEndsTheWaitAtOnce) {
    std::atomic<bool> stop{false};
    // This thread polls for any exited child of the process every 100 µs, so it can take the child
    // that run() started.
    std::thread thief([&] {
        while (!stop)
            if (waitpid(-1, nullptr, WNOHANG) <= 0)
                usleep(100);
    });
    const char *argv[] = {"/bin/sh", "-c", "sleep 0.2", nullptr};
    torvale::platform::RunLimits limits;
    // The 30-second limit is far above the 10 seconds allowed below, so a wait that ran to the
    // deadline would fail the time check.
    limits.seconds = 30;
    auto start = std::chrono::steady_clock::now();
    torvale::platform::RunEnd end = torvale::platform::run(argv[0], argv, limits);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    thief.join();
    // 0 if run() reaped the child itself, -1 if the thread took it first.
    EXPECT_TRUE(end.status == 0 || end.status == -1) << end.status;
    EXPECT_FALSE(end.timed_out);
    EXPECT_LT(took, 10.0);
}

TEST_F(HostUtils, NoticesGoOutAsSwitchedMailFirst) {
    std::string log = root() + "/ran";
    // Both fake programs append their arguments to the same log, so its line order is the order of
    // the runs.
    program("/var/packages/Torvale/target/bin/navodlmail", "echo \"mail $*\" >> " + log);
    program("/usr/navo/bin/navovosnotify", "echo \"desktop $*\" >> " + log);
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "film", "/volume1/video/film", "bt"), 0);
    EXPECT_EQ(read_all(log), "") << "both switches off";
    settings({"download_email_notification=\"1\"", "download_desktop_notification=\"1\""});
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "a film", "/volume1/video/film", "bt"), 0);
    // The mail gets user, name, the share name derived from the path, and the kind, and it runs
    // before the desktop notice.
    EXPECT_EQ(read_all(log), "mail ann a film video bt\n"
                             "desktop -c NAVO.KTX.Torvale.Application ann tree:node_download "
                             "download:download_vos_notification bt a film\n");
    unlink(log.c_str());
    // eMule, in any letter case, has switches of its own; a longer name does not.
    settings({"download_amule_desktop_notification=\"1\""});
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "f", "/volume1/video/f", "EMULE"), 0);
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "f", "/volume1/video/f", "eMule2"), 0);
    EXPECT_EQ(read_all(log), "desktop -c NAVO.KTX.Torvale.Application ann tree:node_download "
                             "download:download_vos_notification EMULE f\n");
    unlink(log.c_str());
    // A share that cannot be found costs only the mail; a failing program only a line.
    settings({"download_email_notification=\"1\"", "download_desktop_notification=\"1\""});
    program("/usr/navo/bin/navovosnotify", "echo \"desktop $*\" >> " + log + "; exit 1");
    // /volume1 has no share name, so the mail is skipped and the desktop notice still runs. The
    // notifier's exit 1 is logged, yet the call returns 0.
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "f", "/volume1", "bt"), 0);
    EXPECT_EQ(read_all(log).rfind("desktop ", 0), 0u);
    // A null path is refused with -1.
    EXPECT_EQ(DownloadUtilsSendEmail("ann", "f", nullptr, "bt"), -1);
    EXPECT_EQ(logs(),
              (S{"utilswithoutdb:# Failed to find share name. Invalid path [/volume1].",
                 "utilswithoutdb:# Failed to get share name of path [/volume1].",
                 "utilswithoutdb:# Failed to run " + root() + "/usr/navo/bin/navovosnotify.",
                 "utilswithoutdb:# Bad parameter"}));
}

TEST_F(HostUtils, IndexingTakesFilesAndFoldersThroughLinks) {
    std::string dir = root() + "/done", file = dir + "/f", link = root() + "/link";
    make_dirs(dir);
    std::ofstream(file) << "x";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    // A file is queued as "1 <path>". The link to a directory counts as a folder, "3 <path>", and
    // both spool files get the same lines.
    EXPECT_EQ(DownloadUtilsNotifyIndexing(file.c_str()), 0);
    EXPECT_EQ(DownloadUtilsNotifyIndexing(link.c_str()), 0);
    EXPECT_EQ(read_all(root() + "/var/spool/torvale/index"), "1 " + file + "\n3 " + link + "\n");
    EXPECT_EQ(read_all(root() + "/var/spool/torvale/fileindex"),
              "1 " + file + "\n3 " + link + "\n");
    // /dev/null is a character device, so it is refused and its st_mode is logged in decimal.
    EXPECT_EQ(DownloadUtilsNotifyIndexing("/dev/null"), -1);
    EXPECT_EQ(DownloadUtilsNotifyIndexing((root() + "/none").c_str()), -1);
    EXPECT_EQ(logs(), (S{"utilswithoutdb:# Invalid mode [8630] for [/dev/null]",
                         "utilswithoutdb:# Failed to stat [" + root() +
                             "/none]. No such file or directory"}));
}

// Line readers split on more than "\n": a path holding a vertical tab or U+0085 would
// be read as two requests, the second for a path the user chose. It is refused whole.
TEST_F(HostUtils, AnIndexRequestIsOneRecordOrNone) {
    // Each name holds a line-break character followed by text that would read as a separate "3
    // /etc" request.
    for (const char *name : {"a\v3 /etc",
                             "a\xc2\x85"
                             "3 /etc",
                             "a\xe2\x80\xa8"
                             "3 /etc"}) {
        std::string dir = root() + "/" + name;
        make_dirs(dir);
        EXPECT_EQ(DownloadUtilsNotifyIndexing(dir.c_str()), -1) << name;
    }
    // Nothing at all was queued for the refused names.
    EXPECT_EQ(read_all(root() + "/var/spool/torvale/index"), "");
    // A quote, non-ASCII text and a percent sign are written as given.
    std::string plain = root() + "/it's 映画 100%";
    make_dirs(plain);
    ASSERT_EQ(DownloadUtilsNotifyIndexing(plain.c_str()), 0);
    EXPECT_EQ(read_all(root() + "/var/spool/torvale/index"), "3 " + plain + "\n");
    // A request that cannot be queued is a failure, not "indexed": a user who may not
    // write the spool (under the scratch root, closed to others) indexes "/tmp".
    HostUser nobody;
    pid_t child = fork();
    if (child == 0) {
        (void)!setuid(nobody.entry().pw_uid);
        _exit(DownloadUtilsNotifyIndexing("/tmp") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Mailer, WritesTheMessageToTheUsersMailboxWhenThereIsNoSendmail) {
    char tmpl[] = "/tmp/torvale-mail.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    // An empty TORVALE_SENDMAIL makes the mailer write into the mailbox file under TORVALE_ROOT.
    std::string run = "TORVALE_ROOT='" + root + "' TORVALE_SENDMAIL= " TORVALE_MAILER " ";
    EXPECT_EQ(run_shell(run + "ann 'A film' video bt"), 0);
    // The name contains a line break followed by a header. In the check below, it appears on the
    // Subject line with the break turned into a space.
    EXPECT_EQ(run_shell(run + "ann \"$(printf 'x\\nBcc: evil')\" video bt"), 0);
    // A name with a path part is rejected with exit status 2.
    EXPECT_EQ(run_shell(run + "../ann x video bt 2>/dev/null"), 2);
    std::string box = read_all(root + "/var/packages/Torvale/var/mail/ann");
    EXPECT_NE(box.find("To: ann\nSubject: Download finished: A film\n"), std::string::npos);
    EXPECT_NE(box.find("your download \"A film\" has finished (bt).\n"
                       "You will find it in the shared folder \"video\".\n"),
              std::string::npos);
    // A line break in the name cannot add a header.
    EXPECT_NE(box.find("Subject: Download finished: x Bcc: evil\nContent-Type"), std::string::npos);
    // Handed to sendmail when there is one, the recipient after "--" and "-oi" so that a
    // lone "." is text; its failure is the mailer's failure.
    std::string got = root + "/sent";
    std::ofstream(root + "/sendmail")
        << "#!/bin/sh\necho \"$*\" > " << got << "; cat >> " << got << "\n";
    chmod((root + "/sendmail").c_str(), 0755);
    run =
        "TORVALE_ROOT='" + root + "' TORVALE_SENDMAIL='" + root + "/sendmail' " TORVALE_MAILER " ";
    EXPECT_EQ(run_shell(run + "bob film video bt"), 0);
    EXPECT_EQ(read_all(got).rfind("-oi -- bob\nTo: bob\n", 0), 0u);
    // A name holding a fake header block and a lone "." stays one line of the body.
    EXPECT_EQ(run_shell(run + "bob \"$(printf 'x\\n\\nTo: boss\\r\\n.\\nmore')\" video bt"), 0);
    std::string sent = read_all(got);
    EXPECT_NE(sent.find("your download \"x  To: boss  . more\" has finished"), std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("\n.\n"), std::string::npos);
    // Only account names: never an address list, an address or a path.
    for (const char *user : {"bob,evil", "evil@example.org", "-oX", "a b", "../ann", ".hidden"})
        EXPECT_EQ(run_shell(run + "'" + user + "' f v bt 2>/dev/null"), 2) << user;
    // A sendmail that fails makes the mailer exit 1.
    EXPECT_EQ(run_shell("TORVALE_SENDMAIL=/bin/false " TORVALE_MAILER " bob f v bt 2>/dev/null"),
              1);
    run_shell("rm -rf '" + root + "'");
}

TEST(Mailer, TheMailboxBelongsToItsUser) {
    HostUser ann;
    char tmpl[] = "/tmp/torvale-mail.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    EXPECT_EQ(run_shell("TORVALE_ROOT='" + root + "' TORVALE_SENDMAIL= " TORVALE_MAILER " " +
                        ann.name() + " film video bt"),
              0);
    struct stat st {};
    ASSERT_EQ(stat((root + "/var/packages/Torvale/var/mail/" + ann.name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ann.entry().pw_uid);
    // The mailbox is created as the user's own, readable and writable only by that user.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    run_shell("rm -rf '" + root + "'");
}
