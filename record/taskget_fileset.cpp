// File sets: a file task's stored bytes read back, and written out for the daemon.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "db/access.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/navosdk.h"
#include "torvale/task.h"
#include "torvale/utils.h"

namespace {

using torvale::platform::write_all;

constexpr char kLogUnit[] = "taskget";

constexpr char kSelectTorrent[] = "SELECT torrent FROM download_queue where task_id=%d";
constexpr char kTaskDir[] = "%s/%d";
constexpr char kTaskFile[] = "%d.%s";

constexpr int kTmpDirBytes = 4096;
constexpr size_t kPathBytes = 1024;
constexpr int kNzbType = 1;

struct FileSetFree {
    void operator()(DLFileSet *set) const noexcept { DownloadTaskDLFileSetFree(set); }
};
using FileSet = std::unique_ptr<DLFileSet, FileSetFree>;

using torvale::platform::Fd;

int fileset_get(int task_id, DLFileSet **set) {
    char sql[128];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kSelectTorrent, task_id))
        return -1;
    torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kParen, sql);
    if (result == nullptr)
        return -1;
    unsigned row = 0;
    if (NAVODBNumRows(result.get()) <= 0) {
        TV_LOG("%s (%d) There is no such task id %d in the database...why~~~", task_id);
        return -1;
    }
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s (%d) Failed to fetch row...why~~~");
        return -1;
    }
    const char *text = NAVODBFetchField(result.get(), row, "torrent");
    if (text == nullptr) {
        TV_LOG("%s (%d) Failed to get torrent info.");
        return -1;
    }
    auto *record = static_cast<DLFileSet *>(std::calloc(1, sizeof(DLFileSet)));
    if (record == nullptr) {
        TV_LOG("%s (%d) Failed to malloc(%d)", static_cast<int>(sizeof(DLFileSet)));
        return -1;
    }
    FileSet owned(record);
    size_t length = 0;
    owned->data = NAVODBBlogDecode(text, &length);
    // A record whose length did not describe its bytes would have them written out.
    if (owned->data == nullptr) {
        TV_LOG("%s (%d) Failed to decode torrent info of task %d.", task_id);
        return -1;
    }
    owned->length = length;
    *set = owned.release();
    return 0;
}

// The per-task directory TMP/ID, made when missing. The temporary directory is writable
// by every local user and the daemon runs with privileges, so a link planted in place
// of the task's directory is refused, never followed, and so is a directory that
// another user made (they could replace the file in it).
Fd task_dir(const char *tmp_dir, int task_id, const std::string &path) {
    std::string dir = torvale::db::format(kTaskDir, tmp_dir, task_id);
    mode_t old_mask = umask(0);
    int made = mkdir(dir.c_str(), 0777);
    int err = errno;
    umask(old_mask);
    if (made != 0 && err != EEXIST) {
        TV_LOG("%s (%d) Failed to create %s", dir.c_str());
        return Fd{};
    }
    Fd dir_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (dir_fd.fd < 0 || fstat(dir_fd.fd, &st) != 0 || st.st_uid != geteuid()) {
        TV_LOG("%s (%d) Failed to open %s.", path.c_str());
        return Fd{};
    }
    return dir_fd;
}

// The owner the per-task file gets: the task's user when the host knows them.
bool task_owner(int task_id, uid_t &uid, gid_t &gid) {
    char user[256] = "";
    NAVOUSER *raw = nullptr;
    if (DownloadTaskUserGet(task_id, user, sizeof user) != 0 || NAVOUserGet(user, &raw) != 0)
        return false;
    torvale::platform::User record(raw);
    uid = record->uid;
    gid = record->gid;
    return true;
}

// Writes the per-task file TMP/ID/ID.ext: into a new file of its own in the directory,
// mode 0600 and the task's user's, then renamed over the name, so that nothing another
// user put at the name (a link, a hard link to their file, a file of theirs) is ever
// written through.
int write_task_file(const char *tmp_dir, int task_id, int type, const DLFileSet &set,
                    std::string &path) {
    std::string name =
        torvale::db::format(kTaskFile, task_id, type == kNzbType ? "nzb" : "torrent");
    path = torvale::db::format(kTaskDir, tmp_dir, task_id) + "/" + name;
    Fd dir = task_dir(tmp_dir, task_id, path);
    if (dir.fd < 0)
        return -1;
    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
        file.fd = openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600);
        if (file.fd < 0 && errno != EEXIST)
            break;
    }
    if (file.fd < 0) {
        TV_LOG("%s (%d) Failed to open %s.", path.c_str());
        return -1;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    bool owned = !task_owner(task_id, uid, gid) || fchown(file.fd, uid, gid) == 0;
    bool written = owned && write_all(file.fd, set.data, set.length);
    if (close(file.release()) != 0 || !written ||
        renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
        TV_LOG("%s (%d) Failed to write fileset to file.");
        unlinkat(dir.fd, temp.c_str(), 0); // half a torrent is of no use to anybody
        return -1;
    }
    return 0;
}

int fileset_to_file(int task_id, int type, const char *path, char *written_path, int written_size) {
    char tmp_dir[kTmpDirBytes];
    if (GetTmpDownloadDir(tmp_dir, sizeof tmp_dir) != 0) {
        TV_LOG("%s (%d) GetTmpDownloadDir failed");
        return -1;
    }
    DLFileSet *raw = nullptr;
    if (DownloadTaskDLFileSetGet(task_id, &raw) != 0) {
        TV_LOG("%s (%d) Failed to get torrent");
        return -1;
    }
    FileSet set(raw);
    std::string target;
    if (path != nullptr) {
        target = path;
        // A path cut to fit would name another file: refuse it instead.
        Fd file{target.size() < kPathBytes
                    ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                    : -1};
        if (file.fd < 0) {
            TV_LOG("%s (%d) Failed to open %s.", path);
            return -1;
        }
        bool written = write_all(file.fd, set->data, set->length);
        if (close(file.release()) != 0 || !written) {
            TV_LOG("%s (%d) Failed to write fileset to file.");
            unlink(target.c_str()); // half a torrent is of no use to anybody
            return -1;
        }
    } else if (write_task_file(tmp_dir, task_id, type, *set, target) != 0) {
        return -1;
    }
    if (written_path != nullptr && written_size > 0)
        std::snprintf(written_path, static_cast<size_t>(written_size), "%s", target.c_str());
    return 0;
}

} // namespace

extern "C" {

TORVALE_API int DownloadTaskDLFileSetGet(int task_id, DLFileSet **set) noexcept {
    if (set == nullptr) {
        TV_LOG("%s (%d) Bad parameter.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return fileset_get(task_id, set); });
}

TORVALE_API void DownloadTaskDLFileSetFree(DLFileSet *set) noexcept {
    if (set == nullptr) {
        TV_LOG("%s (%d) Bad parameter.");
        return;
    }
    if (set->data != nullptr)
        NAVODBFreemem(set->data);
    std::free(set);
}

TORVALE_API int DownloadTaskDLFileSetToFile(int task_id, int type, const char *path,
                                            char *written_path, int written_size) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return fileset_to_file(task_id, type, path, written_path, written_size);
    });
}

} // extern "C"
