// Database-free utilities: link classification and free file names.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "host/utilswithoutdb.h"
#include "platform/log.h"
#include "torvale/utils.h"

namespace {

constexpr char kLogUnit[] = "utilswithoutdb";

constexpr char kMagnetPrefix[] = "magnet:?";
constexpr char kFtpsPrefix[] = "ftps://";
constexpr char kSftpPrefix[] = "sftp://";

// The highest counter tried before giving up on finding a free name.
constexpr int kLastCounter = 268435453;
constexpr size_t kNameBytes = 1024;

bool has_prefix(const char *link, const char *prefix) {
    return strncasecmp(link, prefix, std::strlen(prefix)) == 0;
}

// Anything of that name, a dangling symbolic link too: the caller is about to create
// the file, and would create it wherever a planted link points.
bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// A name that stays inside the directory: no '/', and not the directory itself or its
// parent.
bool plain_name(const char *name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// A candidate that does not fit would name some other file, so it is refused rather
// than cut, and the buffer is cleared.
bool fits(int len, char *out, int size) {
    if (len >= 0 && len < size)
        return true;
    TV_LOG("%s:%d Buffer size too small, string length [%d], buffer size [%d]", len + 1, size);
    out[0] = '\0';
    return false;
}

} // namespace

namespace torvale::host {

int validate_filename(char *out, int size, const char *dir, const char *name,
                      int last_counter) noexcept {
    if (dir == nullptr || name == nullptr || out == nullptr || size < 1 || !plain_name(name)) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    char work[kNameBytes];
    std::snprintf(work, sizeof work, "%s", name);
    const size_t cap = static_cast<size_t>(size);
    if (!fits(std::snprintf(out, cap, "%s/%s", dir, work), out, size))
        return -1;
    char *dot = std::strrchr(work, '.');
    const char *ext = "";
    if (dot != nullptr) {
        *dot = '\0';
        ext = dot + 1;
    }
    const char *sep = dot != nullptr ? "." : "";
    for (int counter = 1; exists(out); ++counter) {
        if (counter > last_counter) {
            // Handing out the last candidate would let the caller overwrite it.
            TV_LOG("%s:%d No free name for [%s] in [%s]", name, dir);
            out[0] = '\0';
            return -1;
        }
        if (!fits(std::snprintf(out, cap, "%s/%s%d%s%s", dir, work, counter, sep, ext), out, size))
            return -1;
    }
    return 0;
}

} // namespace torvale::host

extern "C" {

TORVALE_API int DownloadUtilsIsMagnetLink(const char *link) noexcept {
    if (link == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return 0;
    }
    return has_prefix(link, kMagnetPrefix) ? 1 : 0;
}

TORVALE_API int DownloadUtilsIsFTPEncrptionLink(const char *link) noexcept {
    if (link == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return 0;
    }
    if (has_prefix(link, kFtpsPrefix))
        return 1;
    if (has_prefix(link, kSftpPrefix))
        return 2;
    return 0;
}

TORVALE_API int NAVODLValidateFilename(char *out, int size, const char *dir,
                                       const char *name) noexcept {
    return torvale::host::validate_filename(out, size, dir, name, kLastCounter);
}

} // extern "C"
