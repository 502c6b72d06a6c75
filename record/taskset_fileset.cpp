// File sets: a file task's stored bytes replaced by the contents of a file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "db/access.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "taskset";

constexpr char kSaveTorrent[] = "UPDATE download_queue SET torrent='%s' where task_id=%d";
constexpr char kBlobPrefix[] = "\\x";

// The file is read and encoded in pieces of this size straight into the statement, so
// that a 100 MiB file costs the statement and nothing more besides the client's copy.
constexpr size_t kPiece = 1 << 16;

using torvale::platform::Fd;

// Reads up to `size` bytes; the count read, short only at an error or an early end.
size_t read_up_to(int fd, unsigned char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    return got;
}

// Fills `sql` with the statement, the file's bytes encoded in place of its "%s".
bool build(int fd, size_t size, int task_id, std::string &sql) {
    const char *hole = std::strstr(kSaveTorrent, "%s");
    std::string tail = torvale::db::format(hole + 2, task_id);
    size_t head = static_cast<size_t>(hole - kSaveTorrent);
    size_t encoded = sizeof kBlobPrefix - 1 + 2 * size;
    try {
        sql.resize(head + encoded + tail.size());
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(%d)", torvale::db::logged_size(encoded + 128));
        return false;
    }
    char *out = sql.data();
    out = std::copy(kSaveTorrent, hole, out);
    out = std::copy(kBlobPrefix, kBlobPrefix + sizeof kBlobPrefix - 1, out);
    std::vector<unsigned char> piece(kPiece);
    size_t total = 0;
    while (total < size) {
        size_t want = std::min(kPiece, size - total);
        size_t got = read_up_to(fd, piece.data(), want);
        out = NAVODBBlogEncodeDigits(out, piece.data(), got);
        total += got;
        if (got < want) {
            TV_LOG("%s (%d) Failed to read torrent content. ReadSize:%d.",
                   torvale::db::logged_size(total));
            return false;
        }
    }
    std::copy(tail.begin(), tail.end(), out);
    return true;
}

int save(int task_id, const char *path) {
    // Non-blocking, so that a FIFO given as path is refused rather than waited on.
    Fd file{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        TV_LOG("%s (%d) Failed to open [%s].", path);
        return -1;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        TV_LOG("%s (%d) Failed to stat file or it's not a regular file.");
        return -1;
    }
    long long size = st.st_size;
    if (size > DOWNLOAD_TASK_FILE_MAX) {
        TV_LOG("%s (%d) The fileset file size of task (%d) is too big (%lld). Max size allow is "
               "[%d].",
               task_id, size, DOWNLOAD_TASK_FILE_MAX);
        return -1;
    }
    std::string sql;
    if (!build(file.fd, static_cast<size_t>(size), task_id, sql))
        return -1;
    return torvale::db::command(TV_SITE, torvale::db::kParen, sql) == -1 ? -1 : 0;
}

} // namespace

extern "C" {

TORVALE_API int DownloadTaskSaveDLFileSetToDB(int task_id, const char *path) noexcept {
    if (!torvale::db::present(path)) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return save(task_id, path); });
}

} // extern "C"
