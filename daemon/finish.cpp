// The finish as root.
#include "daemon/finish.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/protocol.h"
#include "platform/fd.h"
#include "platform/navosdk.h"
#include "platform/walk.h"
#include "torvale/torvale.h"

namespace torvale::daemon {

namespace {

constexpr mode_t kFileMode = 0644;

struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

bool user_ids(const std::string &user, UserIds &ids) {
    NAVOUSER *record = nullptr;
    if (NAVOUserGet(user.c_str(), &record) != 0 || record == nullptr)
        return false;
    ids.uid = record->uid;
    ids.gid = record->gid;
    NAVOUserFree(record);
    return true;
}

// The next name in `dir` that nothing holds, numbered as the library numbers names.
std::string free_name(int dir, const std::string &name) {
    std::string where = "/proc/self/fd/" + std::to_string(dir);
    char out[PATH_MAX];
    if (NAVODLValidateFilename(out, sizeof out, where.c_str(), name.c_str()) != 0)
        return name;
    std::string path = out;
    return path.substr(where.size() + 1);
}

bool copy_bytes(int from, int to) {
    struct stat st {};
    if (fstat(from, &st) != 0)
        return false;
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t n = sendfile(to, from, &offset, static_cast<size_t>(st.st_size - offset));
        if (n <= 0)
            return false;
    }
    return fsync(to) == 0;
}

// The file as its user gets it, set through its descriptor before it has a name in the
// destination: nothing is done by a name in a folder the user may write, where a link
// could take the place of the file.
bool give_to_user(int fd, const UserIds &ids, std::string &why) {
    if (fchown(fd, ids.uid, ids.gid) != 0 && geteuid() == 0) {
        why = std::string("giving the file to its user failed: ") + std::strerror(errno);
        return false;
    }
    if (fchmod(fd, kFileMode) != 0) {
        why = std::string("setting the file's mode failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A folder the engine filled, given to its user entry by entry through descriptors: a
// link or anything but plain files and folders refuses the whole tree.
bool give_tree(int dir, const UserIds &ids, std::string &why, int depth) {
    if (depth > 64) {
        why = "the downloaded folder is nested too deep";
        return false;
    }
    if (fchown(dir, ids.uid, ids.gid) != 0 && geteuid() == 0) {
        why = std::string("giving the folder to its user failed: ") + std::strerror(errno);
        return false;
    }
    fchmod(dir, 0755);
    int copy = dup(dir);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0)
            close(copy);
        why = "the downloaded folder cannot be read";
        return false;
    }
    bool ok = true;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        platform::Fd entry(openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (entry.fd < 0 || fstat(entry.fd, &st) != 0) {
            why = "the downloaded folder holds a link or an entry that cannot be opened";
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = give_tree(entry.fd, ids, why, depth + 1);
        } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            why = "the downloaded folder holds something other than plain files";
            ok = false;
        } else {
            ok = give_to_user(entry.fd, ids, why);
        }
        if (!ok)
            break;
    }
    closedir(d);
    return ok;
}

// Across file systems: a copy under a temporary name, synced, given to its user, then
// renamed.
bool copy_across(int src_dir, const char *src_name, int dst_dir, const std::string &name,
                 int task_id, const UserIds &ids, std::string &why) {
    std::string part = ".torvale-" + std::to_string(task_id) + ".part";
    platform::Fd from(openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unlinkat(dst_dir, part.c_str(), 0);
    platform::Fd to(
        openat(dst_dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (from.fd < 0 || to.fd < 0 || !copy_bytes(from.fd, to.fd)) {
        why = std::string("copying into the destination failed: ") + std::strerror(errno);
        unlinkat(dst_dir, part.c_str(), 0);
        return false;
    }
    if (!give_to_user(to.fd, ids, why)) {
        unlinkat(dst_dir, part.c_str(), 0);
        return false;
    }
    if (renameat2(dst_dir, part.c_str(), dst_dir, name.c_str(), RENAME_NOREPLACE) != 0) {
        why = std::string("naming the file failed: ") + std::strerror(errno);
        unlinkat(dst_dir, part.c_str(), 0);
        return false;
    }
    unlinkat(src_dir, src_name, 0);
    return true;
}

// A destination given as a data path ("/volume1/video/sub", as filters and share
// settings store it) in its share-relative form ("video/sub"): the share is the one the
// path's text names, and its folder is the one the shares registry gives it.
bool share_relative(std::string &dest, std::string &why) {
    char name[4096] = "";
    size_t second = dest.find('/', 1);
    size_t rest = second == std::string::npos ? second : dest.find('/', second + 1);
    std::string component =
        second == std::string::npos
            ? ""
            : dest.substr(second + 1,
                          rest == std::string::npos ? std::string::npos : rest - second - 1);
    if (DownloadUtilsGetShareNameByPath(dest.c_str(), name, sizeof name) != 0 ||
        component != name) {
        why = "the destination " + dest + " is in no share";
        return false;
    }
    dest = component + (rest == std::string::npos ? "" : dest.substr(rest));
    return true;
}

} // namespace

bool destination_dir(const std::string &user, const std::string &destination, std::string &dir,
                     std::string &why) {
    std::string dest = destination;
    if (dest.empty()) {
        char share[4096] = "";
        if (DownloadUserShareGet(user.c_str(), share, sizeof share) != 1) {
            why = "the user has no default share";
            return false;
        }
        dest = share;
    }
    if (dest[0] == '/' && !share_relative(dest, why))
        return false;
    size_t slash = dest.find('/');
    std::string share = dest.substr(0, slash);
    NAVOSHARE *record = nullptr;
    if (NAVOShareGet(share.c_str(), &record) != 0 || record == nullptr) {
        why = "the destination share " + share + " does not exist";
        return false;
    }
    dir = record->path + (slash == std::string::npos ? "" : dest.substr(slash));
    NAVOShareFree(record);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return true;
}

bool finish_file(const std::string &task_dir, const std::string &dir, const std::string &name,
                 const std::string &user, int task_id, std::string &final_path, std::string &why) {
    return finish_entry(task_dir, kCompleteFile, dir, name, user, task_id, final_path, why);
}

bool finish_entry(const std::string &src_dir, const char *entry, const std::string &dir,
                  const std::string &name, const std::string &user, int task_id,
                  std::string &final_path, std::string &why) {
    UserIds ids;
    if (!user_ids(user, ids)) {
        why = "the user " + user + " is not known to the host";
        return false;
    }
    platform::PathEnd end;
    std::string walk_why;
    if (!platform::walk_to_end((dir + "/" + name).c_str(), false, end, walk_why)) {
        why = "the destination folder cannot be used: " + walk_why;
        return false;
    }
    platform::Fd src(open(src_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0) {
        why = "the temporary directory is missing";
        return false;
    }
    // The transfer's file or folder, never a link the transfer process left in its place.
    platform::Fd file(openat(src.fd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    bool folder = file.fd >= 0 && fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (file.fd < 0 || (!folder && (!S_ISREG(st.st_mode) || st.st_nlink != 1))) {
        why = "the downloaded file is missing or not a plain file";
        return false;
    }
    if (folder ? !give_tree(file.fd, ids, why, 0) : !give_to_user(file.fd, ids, why))
        return false;
    for (int tries = 0; tries < 100; ++tries) {
        std::string candidate = free_name(end.dir.fd, name);
        if (renameat2(src.fd, entry, end.dir.fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            // fall through to the ownership below
        } else if (errno == EEXIST) {
            continue; // taken between the look and the rename
        } else if (errno == EXDEV && folder) {
            why = "a downloaded folder is moved within its file system only";
            return false;
        } else if (errno != EXDEV ||
                   !copy_across(src.fd, entry, end.dir.fd, candidate, task_id, ids, why)) {
            if (why.empty())
                why = std::string("moving into the destination failed: ") + std::strerror(errno);
            return false;
        }
        final_path = dir + "/" + candidate;
        return true;
    }
    why = "no free name in the destination folder";
    return false;
}

} // namespace torvale::daemon
