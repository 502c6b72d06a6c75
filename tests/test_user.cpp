/*
 * Exercises the per-user settings in user_setting: the share folder, the watch-folder switch,
 * delete flag and path, the check that a watch folder is free, and disabling a user. The Layout
 * fixture provides a scratch root, a share registry, SQL helpers and captured logs. HostUser
 * creates a real host account, so uid lookups succeed. The library matches rows by username in any
 * letter case, and it refuses a name the host does not know before any statement runs. Watch
 * folders are stored resolved and must belong to the user. A folder clashes only with another user
 * who is enabled and watching that exact path.
 */
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/user.h"

namespace {

// The log line expected when the host has no account of that name. The same text appears once per
// refused call.
constexpr char kUnknown[] = "user:# Failed to get user [tv-no-such-user][0x1D00]";

// Fixture with two readers: one for the raw row and one for what the library's watch getter
// returns.
class UserSettings : public Layout {
  protected:
    // The row of `user` as "uid|share|disabled|watch|delete|folder", "<none>" without one.
    std::string row(const std::string &user) {
        // The name is matched exactly and quoted without escaping, so tests pass plain lowercase
        // names. concat_ws drops NULL columns, so the trailing "|" in expected rows means
        // watchfolder holds an empty string.
        return value("SELECT concat_ws('|', uid, share_folder, user_disabled::int, "
                     "enable_watchffolder::int, delete_watchtorrent::int, watchfolder) "
                     "FROM user_setting WHERE username = '" +
                     user + "'");
    }
    // The user's watch settings as "rc enabled delete folder", starting from ints of 7.
    std::string watch(const std::string &user) {
        // The 7s show whether the getter wrote 0 or 1 into the ints or left them alone.
        int enabled = 7, del = 7;
        // With 8 bytes, at most 7 characters of the folder come back. The "x" shows whether the
        // getter cleared the buffer; it does even when no row exists.
        char folder[8] = "x";
        int rc = DownloadUserWatchInfoGet(user.c_str(), &enabled, &del, folder, sizeof folder);
        return std::to_string(rc) + " " + std::to_string(enabled) + " " + std::to_string(del) +
               " " + folder;
    }
};

std::string share_of(const std::string &user) {
    char buf[64];
    // Filling with 'x' and reading with strnlen keeps the result inside buf even if the getter
    // leaves no terminator.
    std::memset(buf, 'x', sizeof buf);
    int rc = DownloadUserShareGet(user.c_str(), buf, sizeof buf);
    return std::to_string(rc) + " " + std::string(buf, strnlen(buf, sizeof buf));
}

} // namespace

TEST_F(UserSettings, FirstShareSetInsertsWithThePlatformUidLaterOnesUpdate) {
    HostUser user;
    // The first write inserts with the host uid from the password entry and leaves the other
    // columns at their defaults: not disabled, watch off, delete off, empty folder.
    ASSERT_EQ(DownloadUserShareSet(user.c_str(), "video"), 0);
    EXPECT_EQ(row(user.name()), std::to_string(user.entry().pw_uid) + "|video|0|0|0|");
    // The getter returns 1 for an enabled row. Here it finds the row by the upper-cased name.
    EXPECT_EQ(share_of(upper(user.name())), "1 video");
    // Another letter case finds the same row; only the share changes.
    exec("UPDATE user_setting SET uid = 7, user_disabled = true");
    // The upper-case name updates the existing row, and the quotes and non-ASCII text are stored
    // as given.
    ASSERT_EQ(DownloadUserShareSet(upper(user.name()).c_str(), "it's \"映画\""), 0);
    EXPECT_EQ(count("SELECT * FROM user_setting"), 1);
    EXPECT_EQ(row(user.name()), "7|it's \"映画\"|1|0|0|");
    // The return becomes 2 once user_disabled is true, as both reads of this row show.
    EXPECT_EQ(share_of(user.name()), "2 it's \"映画\"");
    // With no row, the getter returns 0 and leaves an empty string.
    EXPECT_EQ(share_of("nobody-here"), "0 ");
    char small[5];
    // A 5-byte buffer holds "it's" plus the terminator. The rest of the share is cut.
    EXPECT_EQ(DownloadUserShareGet(user.c_str(), small, sizeof small), 2);
    EXPECT_STREQ(small, "it's");
    EXPECT_TRUE(logs().empty());
    // A user the host does not know never reaches the table.
    EXPECT_EQ(DownloadUserShareSet("tv-no-such-user", "video"), -1);
    EXPECT_EQ(DownloadUserWatchInfoSet("tv-no-such-user", 0, 0, nullptr), -1);
    EXPECT_EQ(count("SELECT * FROM user_setting"), 1);
    EXPECT_EQ(logs(), std::vector<std::string>(2, kUnknown));
}

TEST_F(UserSettings, WatchOnStoresFolderAndFlagOffKeepsThem) {
    HostUser user;
    std::string uid = std::to_string(user.entry().pw_uid);
    // first contains a quote, to show a resolved path with a quote is stored intact.
    std::string share = root() + "/v", first = share + "/it's/w", second = share + "/w";
    shares({"video\t" + share + "\t0"});
    for (const std::string &dir : {first, second}) {
        make_dirs(dir);
        // Each candidate folder is owned by the user, which the ownership check requires.
        ASSERT_EQ(chown(dir.c_str(), user.entry().pw_uid, 0), 0);
    }
    // Off for a new user inserts an empty switched-off row.
    ASSERT_EQ(DownloadUserWatchInfoSet(user.c_str(), 0, 1, nullptr), 0);
    EXPECT_EQ(row(user.name()), uid + "||0|0|1|");
    // Return 1 means the row exists. The folder comes back empty.
    EXPECT_EQ(watch(user.name()), "1 0 1 ");
    // With no row, the return is 0, the ints keep 7, and the folder buffer is emptied.
    EXPECT_EQ(watch("nobody-here"), "0 7 7 ");
    // Share and watch writes to the same row leave each other's columns alone; the
    // folder is stored resolved.
    ASSERT_EQ(DownloadUserShareSet(user.c_str(), "video"), 0);
    // The doubled slash, the "..", the "." and the trailing slash all resolve to first, and the
    // upper-case name reaches the same row.
    ASSERT_EQ(DownloadUserWatchInfoSet(upper(user.name()).c_str(), 1, 1,
                                       (share + "//it's/../it's/./w/").c_str()),
              0);
    EXPECT_EQ(row(user.name()), uid + "|video|0|1|1|" + first);
    // Switching off with no folder clears only the enable flag. The delete flag keeps 1 and the
    // folder stays first.
    ASSERT_EQ(DownloadUserWatchInfoSet(user.c_str(), 0, 0, nullptr), 0);
    EXPECT_EQ(row(user.name()), uid + "|video|0|0|1|" + first);
    // Cut to the buffer; a false flag is written as 0, never left at the caller's 7.
    EXPECT_EQ(watch(user.name()), "1 0 1 " + first.substr(0, 7));
    // A new folder with delete 0 replaces both columns while keeping share and uid.
    ASSERT_EQ(DownloadUserWatchInfoSet(user.c_str(), 1, 0, second.c_str()), 0);
    EXPECT_EQ(row(user.name()), uid + "|video|0|1|0|" + second);
    EXPECT_TRUE(logs().empty());
}

// The daemon takes, as root, every file in a watch folder as the user's task (and may
// delete it): the folder must be the user's own, and one folder is one folder whatever
// name it is given.
TEST_F(UserSettings, WatchFoldersAreTheUsersOwnAndOneFolderHasOneName) {
    HostUser ann, bob;
    std::string share = root() + "/v", home = root() + "/home/ann";
    shares({"video\t" + share + "\t0"});
    // usermod points ann's home at the scratch tree, so home/in counts as inside her home.
    make_dirs(home + "/in");
    ASSERT_EQ(run_shell("usermod -d " + home + " " + ann.name()), 0);
    // bob owns share/bob, so ann may not write it.
    make_dirs(share + "/bob");
    ASSERT_EQ(chown((share + "/bob").c_str(), bob.entry().pw_uid, 0), 0);
    make_dirs(share + "/open");
    // Mode 0777 lets bob write share/open although root owns it.
    chmod((share + "/open").c_str(), 0777);
    std::ofstream(share + "/file") << "x";
    // Each case pairs a folder with the reason the log must give. home/../../v/bob resolves to
    // root/v/bob, which is share/bob, so the check is made on the resolved path.
    const std::pair<std::string, std::string> refused[] = {
        {"/etc", "not in the user's home or in a share"},
        {share + "/bob", "the user may not write it"},
        {share + "/none", "not a folder"},
        {share + "/file", "not a folder"},
        {home + "/../../v/bob", "the user may not write it"}};
    for (const auto &[folder, why] : refused) {
        // Logs are cleared per case, so each refusal is matched against exactly one line.
        clear_logs();
        EXPECT_EQ(DownloadUserWatchInfoSet(ann.c_str(), 1, 1, folder.c_str()), -1) << folder;
        EXPECT_EQ(logs(), std::vector<std::string>{"user (#) Refused watch folder [" + folder +
                                                   "] of user [" + ann.name() + "]: " + why});
    }
    // No refused call switched watching on for anyone.
    EXPECT_EQ(count("SELECT * FROM user_setting WHERE enable_watchffolder"), 0);
    ASSERT_EQ(DownloadUserWatchInfoSet(ann.c_str(), 1, 1, (home + "/in").c_str()), 0);
    ASSERT_EQ(DownloadUserWatchInfoSet(bob.c_str(), 1, 1, (share + "/open").c_str()), 0);
    // Another name for a watched folder finds it taken.
    std::string alias = root() + "/alias";
    ASSERT_EQ(symlink((home + "/in").c_str(), alias.c_str()), 0);
    // "/" + home begins with "//". Every one of these names resolves to home/in, which ann now
    // watches, so bob finds it taken (0).
    for (const std::string &name : {home + "/in/", "/" + home + "/in", alias, home + "/./in"})
        EXPECT_EQ(DownloadCheckWatchfolder(bob.c_str(), name.c_str()), 0) << name;
    // Through the link, ann's own folder is free for her (1).
    EXPECT_EQ(DownloadCheckWatchfolder(ann.c_str(), alias.c_str()), 1) << "the user's own";
    // share/open/ resolves to bob's active folder, so it is taken for ann.
    EXPECT_EQ(DownloadCheckWatchfolder(ann.c_str(), (share + "/open/").c_str()), 0);
}

TEST_F(UserSettings, BadArgumentsAreRefusedBeforeAnyStatement) {
    int n = 0;
    char buf[8] = "keep";
    // These nine calls each break one rule: an empty name, a zero size, an empty share, a null
    // out-pointer, an empty folder with watching on, a null user, a null folder. Each logs one
    // line and none touches buf.
    EXPECT_EQ(DownloadUserShareGet("", buf, sizeof buf), -1);
    EXPECT_EQ(DownloadUserShareGet("a", buf, 0), -1);
    EXPECT_EQ(DownloadUserShareSet("a", ""), -1);
    EXPECT_EQ(DownloadUserWatchInfoGet("a", nullptr, &n, buf, sizeof buf), -1);
    EXPECT_EQ(DownloadUserWatchInfoGet("a", &n, nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(DownloadUserWatchInfoSet("a", 1, 0, ""), -1);
    EXPECT_EQ(DownloadUserWatchInfoSet(nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(DownloadCheckWatchfolder("a", nullptr), -1);
    EXPECT_EQ(DownloadUserDisable("", 1), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(logs(), std::vector<std::string>(9, "user (#) Bad parameters."));
}

TEST_F(UserSettings, WatchFolderClashesOnlyWithOtherActiveWatchersAndDisableSwitchesItOff) {
    // Four rows cover each case: the caller's own folder, watching switched off, a disabled user,
    // and an active watcher of /v/taken.
    exec("INSERT INTO user_setting(username, uid, user_disabled, enable_watchffolder, watchfolder) "
         "VALUES ('Me', 1, false, true, '/v/mine'), ('off', 1, false, false, '/v/off'), "
         "('gone', 1, true, true, '/v/gone'), ('other', 1, false, true, '/v/taken')");
    // Bytes are compared, and the user's own folder never clashes.
    for (const char *folder : {"/v/mine", "/v/off", "/v/gone", "/v/taken/", "/V/TAKEN"})
        EXPECT_EQ(DownloadCheckWatchfolder("me", folder), 1) << folder;
    EXPECT_EQ(DownloadCheckWatchfolder("me", "/v/taken"), 0);
    // OTHER is the owner of /v/taken in another letter case, so it is free for them.
    EXPECT_EQ(DownloadCheckWatchfolder("OTHER", "/v/taken"), 1);

    // Disabling sets user_disabled and also switches watching off. The folder stays.
    ASSERT_EQ(DownloadUserDisable("OTHER", 1), 0);
    EXPECT_EQ(row("other"), "1||1|0|0|/v/taken");
    // Enabling the user again does not turn watching back on, so /v/taken is free for me
    // afterwards.
    ASSERT_EQ(DownloadUserDisable("other", 0), 0);
    EXPECT_EQ(row("other"), "1||0|0|0|/v/taken");
    EXPECT_EQ(DownloadCheckWatchfolder("me", "/v/taken"), 1);
    // A user without a row: nothing to change, no failure.
    EXPECT_EQ(DownloadUserDisable("nobody-here", 1), 0);
    EXPECT_EQ(count("SELECT * FROM user_setting"), 4);
    EXPECT_TRUE(logs().empty());
}

TEST_F(UserSettings, FailingStatementsAreLoggedAndLeaveTheRowAlone) {
    exec("INSERT INTO user_setting(username, uid, watchfolder) VALUES('ann', 1, '/w')");
    // With user_disabled renamed, both the share SELECT and the disable UPDATE fail.
    exec("ALTER TABLE user_setting RENAME COLUMN user_disabled TO user_off");
    char buf[16];
    EXPECT_EQ(DownloadUserShareGet("ann", buf, sizeof buf), -1);
    EXPECT_EQ(DownloadUserDisable("ann", 1), -1);
    exec("ALTER TABLE user_setting RENAME COLUMN user_off TO user_disabled");
    // After the column is renamed back, the row is exactly as inserted: the failed UPDATE changed
    // nothing.
    EXPECT_EQ(row("ann"), "1||0|0|0|/w");
    ASSERT_EQ(logs().size(), 3u);
    EXPECT_EQ(logs()[0].rfind("user (#) Failed to exec [SELECT share_folder, user_disabled FROM "
                              "user_setting WHERE lower(username)=lower('ann')] (ERROR:",
                              0),
              0u)
        << logs()[0];
    // The disable statement sets user_disabled and enable_watchffolder in one UPDATE, with the
    // same case-insensitive name match as the SELECT.
    EXPECT_EQ(logs()[2], "user (#) Failed to exec [UPDATE user_setting SET user_disabled='t', "
                         "enable_watchffolder='f' WHERE lower(username)=lower('ann')]");
}
