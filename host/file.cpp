// Storage utilities: the mount table, user quotas, the temporary download directory and
// the removal of a task's temporary files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <string>
#include <sys/quota.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/file.h"
#include "platform/log.h"
#include "platform/navocore.h"
#include "platform/paths.h"
#include "platform/walk.h"
#include "torvale/utils.h"

namespace {

constexpr char kLogUnit[] = "file";

constexpr char kUsbPrefix[] = "/volumeUSB";
constexpr char kSataPrefix[] = "/volumeSATA";
constexpr char kRm[] = "/bin/rm";

// The volume directory of a path, as the device lookup reads it, is shorter than this.
constexpr size_t kVolumeBytes = 32;
constexpr size_t kDeviceBytes = 127;
constexpr size_t kCommandBytes = 1024;

bool external_volume(const char *path) {
    return std::strncmp(path, kUsbPrefix, sizeof kUsbPrefix - 1) == 0 ||
           std::strncmp(path, kSataPrefix, sizeof kSataPrefix - 1) == 0;
}

struct MountTable {
    FILE *file;
    ~MountTable() {
        if (file != nullptr)
            endmntent(file);
    }
};

// The device of the volume holding `path`: the text before the second '/', looked up in
// the mount table. False after the messages.
bool NAVOGetDev(const char *path, std::string &device) {
    bool ok = false;
    if (std::strlen(path) <= 1) {
        TV_LOG("%s:%d Bad parameter");
    } else if (const char *slash = std::strchr(path + 1, '/'); slash == nullptr) {
        TV_LOG("%s:%d Bad path format [%s]", path);
    } else if (static_cast<size_t>(slash - path) >= kVolumeBytes) {
        TV_LOG("%s:%d Mount path is too long [%s]", path);
    } else {
        torvale::host::MountEntry entry;
        std::string volume(path, static_cast<size_t>(slash - path));
        ok = torvale::host::FindMountEntry(volume.c_str(), &entry) == 0;
        if (ok)
            device = entry.device.substr(0, kDeviceBytes - 1);
    }
    if (!ok)
        TV_LOG("%s:%d NAVOGetDev() failed");
    return ok;
}

// Whether the nearest part of `path` that exists lies on the device of its volume
// directory (the first component). True when either cannot be looked at: the volume is
// then taken from the text, which is plain.
bool same_device_as_volume(const char *path) {
    std::string existing = path;
    struct stat at {
    }, volume{};
    while (stat(existing.c_str(), &at) != 0) {
        size_t slash = existing.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return true;
        existing.erase(slash);
    }
    const char *second = path[0] == '/' ? std::strchr(path + 1, '/') : nullptr;
    std::string top = second != nullptr ? std::string(path, second) : std::string(path);
    return stat(top.c_str(), &volume) != 0 || volume.st_dev == at.st_dev;
}

// The command as the log shows it; the path itself goes to rm as one argument.
std::string command_text(const char *path, int background) {
    char text[kCommandBytes];
    std::snprintf(text, sizeof text, background != 0 ? "/bin/rm -rf %s &" : "/bin/rm -rf %s", path);
    return text;
}

// The link's target when it is a directory on a volume mounted read-write.
int tmp_download_dir(char *buf, int size) {
    std::string link = torvale::paths::under_root(torvale::paths::kDownloadServiceLink);
    // A target that fills the whole buffer might be cut: it would name another place.
    ssize_t n = readlink(link.c_str(), buf, static_cast<size_t>(size));
    if (n < 0 || n >= size)
        return -1;
    struct stat st;
    if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    const char *slash = std::strrchr(buf, '/');
    if (slash == nullptr)
        return -1;
    torvale::host::MountEntry entry;
    if (torvale::host::FindMountEntry(std::string(buf, static_cast<size_t>(slash - buf)).c_str(),
                                      &entry) != 0)
        return -1;
    return entry.options.compare(0, 2, "ro") == 0 ? -1 : 0;
}

} // namespace

namespace torvale::host {

bool ReadMountTable(
    const std::function<bool(const char *dir, const char *device, const char *options)> &visit) {
    MountTable table{setmntent(paths::under_root(paths::kProcMounts).c_str(), "r")};
    if (table.file == nullptr)
        return false;
    mntent buf{};
    char strings[4096];
    while (mntent *m = getmntent_r(table.file, &buf, strings, sizeof strings))
        if (!visit(m->mnt_dir, m->mnt_fsname, m->mnt_opts))
            break;
    return true;
}

int FindMountEntry(const char *prefix, MountEntry *entry) noexcept {
    if (prefix == nullptr || entry == nullptr) {
        TV_LOG("%s:%d Bad parameters.");
        return -1;
    }
    return guarded(TV_SITE, -1, [&] {
        size_t length = std::strlen(prefix);
        bool found = false;
        auto match = [&](const char *dir, const char *device, const char *options) {
            found = std::strncmp(dir, prefix, length) == 0;
            if (found) {
                entry->device = device;
                entry->options = options;
            }
            return !found;
        };
        if (!ReadMountTable(match)) {
            TV_LOG("%s:%d Failed to open /proc/mounts, errno=%m");
            return -1;
        }
        if (found)
            return 0;
        TV_LOG("%s:%d Failed to find mount entry of [%s]", prefix);
        return -1;
    });
}

bool QuotaFits(unsigned long long used, unsigned long long size,
               unsigned long long hard_limit_blocks) noexcept {
    if (hard_limit_blocks == 0)
        return true;
    // Past 2^64 bytes the sums would wrap round and a huge download would seem to fit.
    constexpr unsigned long long kMax = ~0ULL;
    unsigned long long limit = hard_limit_blocks > kMax / 1024 ? kMax : hard_limit_blocks * 1024ULL;
    return size <= kMax - used && used + size <= limit;
}

} // namespace torvale::host

extern "C" {

TORVALE_API int NAVOQuotaCheck(int uid, const char *path, unsigned long long size) noexcept {
    if (uid < 0 || path == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    // The volume is read from the path's text ("/volume1/..."), so the text must name
    // the place: "//volume1", "/volumeUSB1/../volume1" or a link to another volume would
    // ask the wrong volume, or none.
    if (!torvale::platform::plain_path(path)) {
        TV_LOG("%s:%d Refused path [%s]: a \".\", \"..\" or empty component", path);
        return -1;
    }
    if (!same_device_as_volume(path)) {
        TV_LOG("%s:%d Refused path [%s]: it leads off its volume", path);
        return -1;
    }
    if (external_volume(path))
        return 0;
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string device;
        if (!NAVOGetDev(path, device))
            return -1;
        dqblk quota{};
        if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), uid,
                     reinterpret_cast<caddr_t>(&quota)) != 0)
            return 0; // quotas off, or none for this user: nothing limits the download
        return torvale::host::QuotaFits(quota.dqb_curspace, size, quota.dqb_bhardlimit) ? 0 : -1;
    });
}

TORVALE_API int GetTmpDownloadDir(char *buf, int size) noexcept {
    if (buf == nullptr || size < 1) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(size));
    int rc = torvale::guarded(TV_SITE, -1, [&] { return tmp_download_dir(buf, size); });
    if (rc != 0)
        std::memset(buf, 0, static_cast<size_t>(size));
    return rc;
}

TORVALE_API int RemoveTaskTemp(const char *path, int background) noexcept {
    if (path == nullptr || path[0] == '\0') {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        // rm runs in the directory that holds the last component, reached without
        // following a link a user could have planted, and gets that name alone after
        // "--": neither a link on the way nor a trailing "/" can turn it to another tree.
        torvale::platform::PathEnd end;
        std::string why;
        if (!torvale::platform::walk_to_end(path, false, end, why)) {
            // As rm -rf: what is not there is removed already.
            if (end.absent)
                return 0;
            TV_LOG("%s:%d Refused to remove [%s]: %s", path, why.c_str());
            return -1;
        }
        const char *argv[] = {kRm, "-rf", "--", end.name.c_str(), nullptr};
        int rc = -1;
        if (background != 0) {
            rc = torvale::platform::run_detached(kRm, argv, end.dir.fd);
        } else {
            torvale::platform::RunLimits where;
            where.dir_fd = end.dir.fd;
            rc = torvale::platform::run(kRm, argv, where).status;
        }
        if (rc != 0) {
            TV_LOG("%s:%d Failed to exec command [%s]", command_text(path, background).c_str());
            return -1;
        }
        return 0;
    });
}

} // extern "C"
