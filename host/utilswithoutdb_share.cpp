// Database-free utilities: the share of a path, encrypted shares, ownership, package
// settings and outside programs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/utilswithoutdb.h"
#include "platform/log.h"
#include "platform/navosdk.h"
#include "platform/paths.h"
#include "platform/walk.h"
#include "torvale/utils.h"

namespace {

constexpr char kLogUnit[] = "utilswithoutdb";

constexpr char kUsbPrefix[] = "/volumeUSB";
constexpr char kSataPrefix[] = "/volumeSATA";
constexpr char kHomes[] = "homes";
constexpr char kHome[] = "home";

constexpr size_t kPathBytes = 4096;

// Copies `text` into `buf` of `size` bytes, cut to size-1 bytes.
void copy_cut(char *buf, int size, const std::string &text) {
    std::snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
}

// A share-relative path ("video/film"): the share is its first component.
int relative_share(const char *path, char *buf, int size) {
    const char *slash = std::strchr(path, '/');
    if (slash == nullptr) {
        copy_cut(buf, size, path);
        return 0;
    }
    int needed = static_cast<int>(slash - path) + 1;
    if (needed > size) {
        TV_LOG("%s:%d Buffer size too small, string length [%d], buffer size [%d]", needed, size);
        return -1;
    }
    copy_cut(buf, needed, std::string(path, slash));
    return 0;
}

// An external disk: the share the platform mounted at "/<volume>/<partition>".
int mounted_share(const char *volume, const char *partition, char *buf, int size) {
    std::string mount_path = std::string("/") + volume + "/" + partition;
    torvale::platform::SzList names(NLIBCSzListAlloc(8));
    if (names == nullptr) {
        TV_LOG("%s:%d NLIBCSzListAlloc failed. NavoErr=[0x%04X]", NLIBCErrGet());
        return -1;
    }
    if (NAVOShareEnumByMntPath(names.get(), mount_path.c_str()) <= 0)
        return -1;
    for (int i = 0; i < NLIBCSzListCount(names.get()); ++i) {
        const char *name = NLIBCSzListGet(names.get(), i);
        NAVOSHARE *raw = nullptr;
        if (NAVOShareGet(name, &raw) != 0) {
            TV_LOG("%s:%d Failed to get share info for %s", name);
            continue;
        }
        torvale::platform::Share share(raw);
        if (share->path == mount_path) {
            copy_cut(buf, size, name);
            return 0;
        }
    }
    return -1;
}

int absolute_share(const char *path, char *buf, int size) {
    torvale::platform::SzList parts(NLIBCSzListAlloc(32));
    if (parts == nullptr) {
        TV_LOG("%s:%d Failed to NLIBCSzListAlloc().[0x%04X]", NLIBCErrGet());
        return -1;
    }
    char copy[kPathBytes];
    std::snprintf(copy, sizeof copy, "%s", path);
    if (NLIBCStrTok(copy, "/", parts.get()) == -1) {
        TV_LOG("%s:%d Failed to NLIBCStrTok().[0x%04X]", NLIBCErrGet());
        return -1;
    }
    if (NLIBCSzListCount(parts.get()) < 2) {
        TV_LOG("%s:%d Failed to find share name. Invalid path [%s].", path);
        return -1;
    }
    const char *volume = NLIBCSzListGet(parts.get(), 0);
    const char *second = NLIBCSzListGet(parts.get(), 1);
    if (torvale::host::IsExternalVolumePath(path) == 1)
        return mounted_share(volume, second, buf, size);
    copy_cut(buf, size, std::strcmp(second, kHomes) == 0 ? kHome : second);
    return 0;
}

// The first test of an absolute path: its component after the volume directory is
// "homes". False, with the messages, when there is no such component.
bool homes_component(const char *path) {
    const char *slash = std::strchr(path + (path[0] != '\0' ? 1 : 0), '/');
    if (slash == nullptr || slash[1] == '\0' || slash[1] == '/') {
        TV_LOG("%s:%d Failed to get share name");
        return false;
    }
    const char *start = slash + 1;
    const char *end = std::strchr(start, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
    if (length + 1 > kPathBytes) {
        TV_LOG("%s:%d Buffer size too small, string length [%d], buffer size [%d]",
               static_cast<int>(length + 1), static_cast<int>(kPathBytes));
        TV_LOG("%s:%d Failed to get share name");
        return false;
    }
    return std::string(start, length) == kHomes;
}

int encrypted(const char *path) {
    if (torvale::host::IsExternalVolumePath(path) == 1)
        return 0;
    if (path[0] != '/') {
        const char *slash = std::strchr(path, '/');
        if (std::string(path, slash != nullptr ? slash : path + std::strlen(path)) == kHome)
            return 0;
    } else if (homes_component(path)) {
        return 0;
    }
    char name[kPathBytes];
    if (DownloadUtilsGetShareNameByPath(path, name, sizeof name) != 0) {
        TV_LOG("%s:%d Failed to get share name from [%s]", path);
        return 0;
    }
    NAVOSHARE *raw = nullptr;
    if (NAVOShareGet(name, &raw) != 0) {
        TV_LOG("%s:%d Failed to get share [%s]. NavoErr=[0x%04X]", name, NLIBCErrGet());
        return 0;
    }
    torvale::platform::Share share(raw);
    return (share->status & (kNavoShareEncrypted | kNavoShareEncryptedMounted)) != 0 ? 1 : 0;
}

int change_owner(const char *path, const char *user) {
    int type = NAVOGetFSType(path, 0);
    if (type == -1) {
        TV_LOG("%s:%d Failed to get FS type of [%s]", path);
        return -1;
    }
    if (type == kNavoFsFat || type == kNavoFsNtfs)
        return 0; // one owner for the whole disk, set when it was mounted
    NAVOUSER *raw = nullptr;
    if (user == nullptr || NAVOUserGet(user, &raw) != 0) {
        TV_LOG("%s:%d Failed to get user [%s]. NavoErr=[0x%04X]", user != nullptr ? user : "",
               NLIBCErrGet());
        return -1;
    }
    torvale::platform::User record(raw);
    // Walked and changed from descriptors: a folder on the way that its user swaps for a
    // link, a trailing "/", or a hard link inside cannot hand another file to the user.
    torvale::platform::PathEnd end;
    std::string why;
    if (!torvale::platform::walk_to_end(path, true, end, why)) {
        TV_LOG("%s:%d Refused to change the owner of [%s]: %s", path, why.c_str());
        return -1;
    }
    std::vector<std::string> left;
    if (!torvale::platform::change_owner_tree(end, record->uid, record->gid, left)) {
        for (const std::string &what : left)
            TV_LOG("%s:%d Left the owner of %s as it was", what.c_str());
        return -1;
    }
    return 0;
}

} // namespace

namespace torvale::host {

int IsExternalVolumePath(const char *path) noexcept {
    if (path == nullptr) {
        TV_LOG("%s:%d Bad parameter.");
        return 0;
    }
    return std::strncmp(path, kUsbPrefix, sizeof kUsbPrefix - 1) == 0 ||
                   std::strncmp(path, kSataPrefix, sizeof kSataPrefix - 1) == 0
               ? 1
               : 0;
}

} // namespace torvale::host

extern "C" {

TORVALE_API int DownloadUtilsGetShareNameByPath(const char *path, char *buf, int size) noexcept {
    if (path == nullptr || buf == nullptr || size < 1) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    // The share is read from the path's text: "/volume1/homes/../secret" would be "home".
    if (!torvale::platform::plain_path(path)) {
        TV_LOG("%s:%d Refused path [%s]: a \".\", \"..\" or empty component", path);
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        return path[0] == '/' ? absolute_share(path, buf, size) : relative_share(path, buf, size);
    });
}

TORVALE_API int DownloadUtilsIsEncryptShare(const char *path) noexcept {
    if (path == nullptr) {
        TV_LOG("%s:%d Bad parameter.");
        return 0;
    }
    // A path whose text does not name its share cannot be told apart: callers refuse
    // what is encrypted, so it counts as encrypted.
    if (!torvale::platform::plain_path(path)) {
        TV_LOG("%s:%d Refused path [%s]: a \".\", \"..\" or empty component", path);
        return 1;
    }
    return torvale::guarded(TV_SITE, 0, [&] { return encrypted(path); });
}

TORVALE_API int DownloadUtilsChangeOwner(const char *path, const char *user) noexcept {
    // A path beginning with '-' is refused as it always was, though no program reads it.
    if (path == nullptr || path[0] == '-') {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return change_owner(path, user); });
}

TORVALE_API void SettingsGetKeyValue(const char *key, const char *def, char *buf,
                                     int size) noexcept {
    if (buf == nullptr || size < 1)
        return;
    std::memset(buf, 0, static_cast<size_t>(size));
    std::string file = torvale::guarded(TV_SITE, std::string(), [] {
        return torvale::paths::under_root(torvale::paths::kSettingsFile);
    });
    if (key != nullptr && !file.empty() &&
        NLIBCFileGetKeyValue(file.c_str(), key, buf, size, 0) > 0)
        return;
    std::snprintf(buf, static_cast<size_t>(size), "%s", def != nullptr ? def : "");
}

TORVALE_API int NAVOExec(const char *program, const char *const argv[], int wait) noexcept {
    return NLIBCExecv(program, argv, wait);
}

} // extern "C"
