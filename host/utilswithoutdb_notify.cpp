// Database-free utilities: telling the user and the media indexer about a finished
// download.
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/navosdk.h"
#include "platform/paths.h"
#include "torvale/utils.h"

namespace {

constexpr char kLogUnit[] = "utilswithoutdb";

constexpr char kEmuleClient[] = "eMule";
constexpr char kMailKey[] = "download_email_notification";
constexpr char kDesktopKey[] = "download_desktop_notification";
constexpr char kEmuleMailKey[] = "download_amule_email_notification";
constexpr char kEmuleDesktopKey[] = "download_amule_desktop_notification";
constexpr char kOn[] = "1";

constexpr char kAppId[] = "NAVO.KTX.Torvale.Application";
constexpr char kTitleKey[] = "tree:node_download";
constexpr char kMessageKey[] = "download:download_vos_notification";

// Looks up the share holding `path`, then runs the mailer with the user, file name, share name and
// client as its arguments. When the share lookup fails, no mail is attempted; either failure logs
// a message and returns false.
bool send_mail(const char *user, const char *name, const char *path, const char *client) {
    char share[kShareBytes];
    if (DownloadUtilsGetShareNameByPath(path, share, sizeof share) == -1) {
        TV_LOG("%s:%d Failed to get share name of path [%s].", path);
        return false;
    }
    std::string mailer = torvale::paths::under_root(torvale::paths::kMailer);
    if (NLIBCExec(mailer.c_str(), user, name, share, client, nullptr) != 0) {
        TV_LOG("%s:%d Failed to run %s.", mailer.c_str());
        return false;
    }
    return true;
}

// The user, the title and message keys, the client and the name go to the notifier as separate
// arguments, so none of them passes through a shell.
bool send_desktop_notice(const char *user, const char *name, const char *client) {
    std::string notifier = torvale::paths::under_root(torvale::paths::kNotifier);
    const char *argv[] = {notifier.c_str(), "-c",   kAppId, user,   kTitleKey,
                          kMessageKey,      client, name,   nullptr};
    if (NAVOExec(notifier.c_str(), argv, 1) != 0) {
        TV_LOG("%s:%d Failed to run %s.", notifier.c_str());
        return false;
    }
    return true;
}

// Builds a bit mask. Each switch that is on adds its ON bit, and adds its SENT bit too when
// sending worked. For example, mail on and sent with desktop off gives MAIL_ON|MAIL_SENT. Both
// switches off gives 0.
int notify(const char *user, const char *name, const char *path, const char *client) {
    // The match is case-insensitive, so a client of "emule" or "EMULE" also reads the aMule keys
    // instead of the general ones.
    bool emule = strcasecmp(client, kEmuleClient) == 0;
    std::string settings = torvale::paths::under_root(torvale::paths::kSettingsFile);
    // Both switches are read before anything is sent.
    bool mail =
        NLIBCFileCheckKeyValue(settings.c_str(), emule ? kEmuleMailKey : kMailKey, kOn, 0) != 0;
    bool desktop = NLIBCFileCheckKeyValue(settings.c_str(), emule ? kEmuleDesktopKey : kDesktopKey,
                                          kOn, 0) != 0;
    int done = 0;
    if (mail)
        done |= DOWNLOAD_NOTICE_MAIL_ON |
                (send_mail(user, name, path, client) ? DOWNLOAD_NOTICE_MAIL_SENT : 0);
    if (desktop)
        done |= DOWNLOAD_NOTICE_DESKTOP_ON |
                (send_desktop_notice(user, name, client) ? DOWNLOAD_NOTICE_DESKTOP_SENT : 0);
    return done;
}

} // namespace

extern "C" {

// The mask from notify is thrown away: with all four arguments given, this returns 0 even when
// sending failed or threw.
TORVALE_API int DownloadUtilsSendEmail(const char *user, const char *name, const char *path,
                                       const char *client) noexcept {
    if (user == nullptr || name == nullptr || path == nullptr || client == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    torvale::guarded(TV_SITE, 0, [&] { return notify(user, name, path, client); });
    return 0;
}

// Returns the mask from notify, or -1 for a null argument or when notify throws.
TORVALE_API int DownloadUtilsNotify(const char *user, const char *name, const char *path,
                                    const char *client) noexcept {
    if (user == nullptr || name == nullptr || path == nullptr || client == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return notify(user, name, path, client); });
}

TORVALE_API int DownloadUtilsNotifyIndexing(const char *path) noexcept {
    struct stat st;
    // stat follows symbolic links, so a link is indexed as whatever it points to.
    if (path == nullptr || stat(path, &st) != 0) {
        TV_LOG("%s:%d Failed to stat [%s]. %m", path != nullptr ? path : "");
        return -1;
    }
    // Only regular files and directories are indexed; anything else, such as a socket or device,
    // is refused.
    int kind;
    if (S_ISREG(st.st_mode)) {
        kind = kNavoIndexFile;
    } else if (S_ISDIR(st.st_mode)) {
        kind = kNavoIndexDirectory;
    } else {
        TV_LOG("%s:%d Invalid mode [%d] for [%s]", static_cast<int>(st.st_mode), path);
        return -1;
    }
    // Both index calls must succeed. Because of ||, the second call is not made when the first one
    // fails.
    if (NLIBNavoIndexAdd(path, kind) != 0 || NLIBNavoFileIndexAdd(path, 0, kind) != 0) {
        TV_LOG("%s:%d Failed to queue [%s] for indexing. NavoErr=[0x%04X]", path, NLIBCErrGet());
        return -1;
    }
    return 0;
}

} // extern "C"
