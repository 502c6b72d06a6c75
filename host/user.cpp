// Per-user settings: the default destination share, the watch folder and the disabled
// flag, one `user_setting` row per user created by the first write.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "platform/navosdk.h"
#include "torvale/user.h"

namespace {

using torvale::db::present;

constexpr char kLogUnit[] = "user";

// The writes insert the user's row or, when it is there (the table's key on the
// lower-case name), update it, in one statement: two processes writing for a new user
// at once must not make the second fail on the key or write two rows.
constexpr char kUpsertShare[] =
    "INSERT INTO user_setting(username, uid, share_folder, user_disabled) VALUES('%s', %d, "
    "'%s', 'f') ON CONFLICT ((lower(username))) DO UPDATE SET share_folder=EXCLUDED.share_folder";
constexpr char kSelectShare[] = "SELECT share_folder, user_disabled FROM user_setting WHERE "
                                "lower(username)=lower('%s')";
constexpr char kSelectWatch[] = "SELECT enable_watchffolder, delete_watchtorrent, watchfolder "
                                "FROM user_setting WHERE lower(username)=lower('%s')";
constexpr char kUpsertWatch[] =
    "INSERT INTO user_setting(username, uid, share_folder, user_disabled, "
    "enable_watchffolder, delete_watchtorrent, watchfolder) VALUES('%s', %d, '', 'f', '%s', "
    "'%s', '%s') ON CONFLICT ((lower(username))) DO UPDATE SET %s";
constexpr char kWatchOn[] = "enable_watchffolder=EXCLUDED.enable_watchffolder, "
                            "delete_watchtorrent=EXCLUDED.delete_watchtorrent, "
                            "watchfolder=EXCLUDED.watchfolder";
// Switching off keeps the stored folder and delete flag for when it is switched on.
constexpr char kWatchOff[] = "enable_watchffolder=EXCLUDED.enable_watchffolder";
constexpr char kSelectWatchers[] =
    "SELECT watchfolder FROM user_setting WHERE enable_watchffolder='t' and user_disabled='f' "
    "and lower(username)!=lower('%s')";
constexpr char kDisable[] = "UPDATE user_setting SET user_disabled='t', "
                            "enable_watchffolder='f' WHERE lower(username)=lower('%s')";
constexpr char kEnable[] =
    "UPDATE user_setting SET user_disabled='f' WHERE lower(username)=lower('%s')";

constexpr size_t kFolderBytes = 4096;

bool is_true(const char *value) {
    return value != nullptr && value[0] == 't';
}

const char *flag(int on) {
    return on != 0 ? "t" : "f";
}

// What a statement carrying these texts needs: each escaped, plus room for the rest.
int statement_bytes(std::initializer_list<const char *> texts) {
    size_t n = 512;
    for (const char *t : texts)
        n += t != nullptr ? 2 * std::strlen(t) : 0;
    return static_cast<int>(n);
}

// Runs `body`; running out of memory is reported like a failed buffer allocation.
template <typename Body> int guarded(int bytes, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(%d)", bytes);
        return -1;
    }
}

torvale::db::Result query(torvale::Site site, const std::string &sql) {
    return torvale::db::query(site, torvale::db::kParen, sql);
}

// The uid of a user the platform knows; a user it does not know never reaches the table.
bool platform_uid(const char *user, int &uid) {
    NAVOUSER *raw = nullptr;
    if (NAVOUserGet(user, &raw) == -1) {
        TV_LOG("%s:%d Failed to get user [%s][0x%04X]", user, NLIBCErrGet());
        return false;
    }
    torvale::platform::User record(raw);
    uid = static_cast<int>(record->uid);
    return true;
}

enum class Lookup { Failed, Absent, Unreadable, Found };

// Runs a per-user select and moves to its row.
Lookup lookup(const char *tmpl, const char *user, torvale::db::Result &result, unsigned &row) {
    result = query(TV_SITE, torvale::db::format(tmpl, torvale::db::escape(user).c_str()));
    if (result == nullptr)
        return Lookup::Failed;
    if (NAVODBNumRows(result.get()) <= 0)
        return Lookup::Absent;
    return torvale::db::first_row(result.get(), row) ? Lookup::Found : Lookup::Unreadable;
}

int share_set(const char *user, const char *share) {
    int uid = 0;
    std::string name = torvale::db::escape(user);
    if (!platform_uid(user, uid))
        return -1;
    std::string folder = torvale::db::escape(share);
    std::string sql = torvale::db::format(kUpsertShare, name.c_str(), uid, folder.c_str());
    return query(TV_SITE, sql) != nullptr ? 0 : -1;
}

int share_get(const char *user, char *share, int size) {
    torvale::db::Result result;
    unsigned row = 0;
    Lookup found = lookup(kSelectShare, user, result, row);
    if (found == Lookup::Failed)
        return -1;
    if (found == Lookup::Unreadable)
        TV_LOG("%s (%d) Failed to get share_folder setting for user [%s]", user);
    const char *folder =
        found == Lookup::Found ? NAVODBFetchField(result.get(), row, "share_folder") : nullptr;
    if (folder == nullptr) {
        std::memset(share, 0, static_cast<size_t>(size));
        return 0;
    }
    torvale::db::copy_text(share, static_cast<size_t>(size), folder);
    return is_true(NAVODBFetchField(result.get(), row, "user_disabled")) ? 2 : 1;
}

int watch_get(const char *user, int *enabled, int *delete_torrent, char *folder, int size) {
    torvale::db::Result result;
    unsigned row = 0;
    Lookup found = lookup(kSelectWatch, user, result, row);
    if (found == Lookup::Failed)
        return -1;
    if (found == Lookup::Unreadable)
        TV_LOG("%s (%d) Failed to get watchfolder setting for user [%s]", user);
    const char *stored =
        found == Lookup::Found ? NAVODBFetchField(result.get(), row, "watchfolder") : nullptr;
    if (stored == nullptr) {
        std::memset(folder, 0, static_cast<size_t>(size));
        return 0;
    }
    torvale::db::copy_text(folder, static_cast<size_t>(size), stored);
    // Both flags are written either way, so a caller's leftover value never reads as set.
    *enabled = is_true(NAVODBFetchField(result.get(), row, "enable_watchffolder")) ? 1 : 0;
    *delete_torrent = is_true(NAVODBFetchField(result.get(), row, "delete_watchtorrent")) ? 1 : 0;
    return 1;
}

// Whether `path` is `top` or lies below it; both resolved.
bool inside(const std::string &path, const std::string &top) {
    return path == top || (path.compare(0, top.size(), top) == 0 && path.size() > top.size() &&
                           (top == "/" || path[top.size()] == '/'));
}

std::string resolved(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// Why the folder may not be the user's watch folder, or "" when it may: the daemon runs
// as root and takes (with "delete torrent", removes) every file it finds there as the
// user's task, so it must be the user's own: in their home, or in a share they may
// write. `real` is the folder resolved, as it is stored.
std::string watch_refusal(const char *user, const char *folder, std::string &real) {
    NAVOUSER *raw = nullptr;
    if (NAVOUserGet(user, &raw) != 0)
        return "no such user";
    torvale::platform::User record(raw);
    real = resolved(folder);
    struct stat st {};
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "not a folder";
    std::string home = record->home.empty() ? "" : resolved(record->home);
    if (!home.empty() && home != "/" && inside(real, home))
        return "";
    std::vector<std::string> shares;
    if (!torvale::platform::share_paths(shares))
        return "the shares cannot be read";
    for (const std::string &share : shares) {
        std::string top = resolved(share);
        if (!top.empty() && inside(real, top))
            return torvale::platform::user_may_write(*record, st) ? ""
                                                                  : "the user may not write it";
    }
    return "not in the user's home or in a share";
}

int watch_set(const char *user, int enable, int delete_torrent, const char *folder) {
    int uid = 0;
    std::string name = torvale::db::escape(user);
    if (!platform_uid(user, uid))
        return -1;
    std::string real;
    if (enable != 0) {
        std::string why = watch_refusal(user, folder, real);
        if (!why.empty()) {
            TV_LOG("%s (%d) Refused watch folder [%s] of user [%s]: %s", folder, user, why.c_str());
            return -1;
        }
    }
    std::string watched = enable != 0 ? torvale::db::escape(real.c_str()) : std::string();
    std::string sql =
        torvale::db::format(kUpsertWatch, name.c_str(), uid, flag(enable), flag(delete_torrent),
                            watched.c_str(), enable != 0 ? kWatchOn : kWatchOff);
    return query(TV_SITE, sql) != nullptr ? 0 : -1;
}

int check_watchfolder(const char *user, const char *folder) {
    torvale::db::Result result =
        query(TV_SITE, torvale::db::format(kSelectWatchers, torvale::db::escape(user).c_str()));
    if (result == nullptr)
        return -1;
    // One folder has many names ("/a/b/", "//a/b", a link to it): folders that exist are
    // the same when their device and inode are; others when their texts are.
    struct stat wanted {};
    bool exists = stat(folder, &wanted) == 0;
    char watched[kFolderBytes];
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        torvale::db::copy_text(watched, sizeof watched,
                               torvale::db::field_text(result.get(), row, "watchfolder"));
        struct stat other {};
        bool same = exists && stat(watched, &other) == 0
                        ? other.st_dev == wanted.st_dev && other.st_ino == wanted.st_ino
                        : std::strcmp(watched, folder) == 0;
        if (same)
            return 0;
    }
    return 1;
}

int disable(const char *user, int disabled) {
    std::string sql =
        torvale::db::format(disabled != 0 ? kDisable : kEnable, torvale::db::escape(user).c_str());
    return torvale::db::write(TV_SITE, "%s (%d) Failed to exec [%s]", sql) < 0 ? -1 : 0;
}

} // namespace

extern "C" {

TORVALE_API int DownloadUserShareSet(const char *user, const char *share) noexcept {
    if (!present(user) || !present(share)) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user, share}), [&] { return share_set(user, share); });
}

TORVALE_API int DownloadUserShareGet(const char *user, char *share, int size) noexcept {
    if (!present(user) || share == nullptr || size <= 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user}), [&] { return share_get(user, share, size); });
}

TORVALE_API int DownloadUserWatchInfoGet(const char *user, int *enabled, int *delete_torrent,
                                         char *folder, int size) noexcept {
    if (!present(user) || enabled == nullptr || delete_torrent == nullptr || folder == nullptr ||
        size <= 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user}),
                   [&] { return watch_get(user, enabled, delete_torrent, folder, size); });
}

TORVALE_API int DownloadUserWatchInfoSet(const char *user, int enable, int delete_torrent,
                                         const char *folder) noexcept {
    if (!present(user) || (enable != 0 && !present(folder))) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user, enable != 0 ? folder : nullptr}),
                   [&] { return watch_set(user, enable, delete_torrent, folder); });
}

TORVALE_API int DownloadCheckWatchfolder(const char *user, const char *folder) noexcept {
    if (!present(user) || folder == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user}), [&] { return check_watchfolder(user, folder); });
}

TORVALE_API int DownloadUserDisable(const char *user, int disabled) noexcept {
    if (!present(user)) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return guarded(statement_bytes({user}), [&] { return disable(user, disabled); });
}

} // extern "C"
