// Task creation: links and files become waiting rows of download_queue. Also the
// progress request, the one signal that a web handler sends along with a listing.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "db/access.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/navosdk.h"
#include "task/link_policy.h"
#include "task/taskmgt.h"
#include "torvale/task.h"
#include "torvale/user.h"
#include "torvale/utils.h"

namespace {

using torvale::db::present;

constexpr char kLogUnit[] = "taskmgt";

constexpr char kLinkInsert[] =
    "INSERT INTO download_queue(username, pid, url, filename,created_time, started_time, "
    "status, total_size, current_size, current_rate,total_peers, connected_peers, total_pieces, "
    "downloaded_pieces, available_pieces,upload_rate, total_upload, seeding_ratio, "
    "seeding_interval, seeding_elapsed, task_flags, destination) VALUES('%s', -1, '%s', '%s', "
    "%ld,  0, %d, 0, 0, 0, 0, 0, 0, 0, 0, 0,0, %d, %d, 0, %d, '%s')";
constexpr char kFileInsert[] =
    "INSERT INTO download_queue(username, pid, url, filename,created_time, started_time, "
    "status, total_size, current_size, current_rate,total_peers, connected_peers, total_pieces, "
    "downloaded_pieces, available_pieces, torrent,upload_rate, total_upload, seeding_ratio, "
    "seeding_interval, seeding_elapsed, task_flags, destination, extra_info) VALUES('%s', -1, "
    "'%s', '%s', %ld,  0, %d, 0, 0, 0, 0, 0, 0, 0, 0, '%s', 0, 0, %d, %d, 0, %d, '%s', '%s')";

// Escapes `text` for use between single quotes into `out`. Returns 0, or -1.
int DownloadTaskEscape(const char *text, std::string *out) noexcept {
    if (text == nullptr || out == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    try {
        *out = torvale::db::escape(text);
    } catch (const std::exception &) {
        TV_LOG("%s:%d Failed to calloc(%d, 1)",
               torvale::db::logged_size(2 * std::strlen(text) + 1));
        return -1;
    }
    return 0;
}

// Builds a statement of about `size` bytes with `build`. A statement that cannot be
// allocated, or that would outgrow what the client can send, is logged and refused.
template <typename Build> bool statement(long long size, Build build) noexcept {
    try {
        if (size > INT_MAX)
            throw std::bad_alloc();
        build();
        return true;
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(%d)",
               torvale::db::logged_size(static_cast<unsigned long long>(size)));
        return false;
    }
}

// The seeding defaults that every new task copies.
bool load_conf(DownloadConf &conf) noexcept {
    std::memset(&conf, 0, sizeof conf);
    if (DownloadConfGet(&conf) == -1) {
        TV_LOG("%s (%d) Failed to retrieve dlcfg from DB");
        return false;
    }
    return true;
}

int insert(const std::string &sql) noexcept {
    return torvale::db::command(TV_SITE, torvale::db::kParen, sql) == -1 ? -1 : 0;
}

long now() noexcept {
    return static_cast<long>(std::time(nullptr));
}

// Whether the daemon may be handed `url`; a refusal is logged with the reason.
bool link_allowed(const char *url) noexcept {
    try {
        std::string why = torvale::task::link_refusal(url);
        if (why.empty())
            return true;
        TV_LOG("%s:%d Refused link [%s]: %s", torvale::task::shown_link(url).c_str(), why.c_str());
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(%d)", torvale::db::logged_size(std::strlen(url)));
    }
    return false;
}

int add_link(const char *user, const char *url, const char *destination) noexcept {
    if (!link_allowed(url))
        return -1;
    std::string e_user, e_url, e_dest;
    if (DownloadTaskEscape(user, &e_user) == -1 || DownloadTaskEscape(url, &e_url) == -1 ||
        DownloadTaskEscape(destination, &e_dest) == -1)
        return -1;
    DownloadConf conf;
    if (!load_conf(conf))
        return -1;
    int flags = 0;
    bool magnet = DownloadUtilsIsMagnetLink(url) == 1;
    if (magnet)
        flags = DOWNLOAD_TASK_FLAG_TORRENT;
    int ftp = DownloadUtilsIsFTPEncrptionLink(url);
    if (ftp == 1)
        flags = DOWNLOAD_TASK_FLAG_FTPS;
    else if (ftp == 2)
        flags = DOWNLOAD_TASK_FLAG_SFTP;
    std::string name, sql;
    long long size = 2LL * e_url.size() + e_user.size() + e_dest.size() + 512;
    bool built = statement(size, [&] {
        name = torvale::task::clean_name(magnet ? torvale::task::magnet_name(e_url)
                                                : torvale::task::base_name(e_url.c_str()));
        sql = torvale::db::format(kLinkInsert, e_user.c_str(), e_url.c_str(), name.c_str(), now(),
                                  TASK_STATUS_WAITING, conf.seeding_ratio, conf.seeding_interval,
                                  flags, e_dest.c_str());
    });
    return built ? insert(sql) : -1;
}

// A file's bytes read from its path.
struct FileBytes {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
};

// Whether the task's user may hand this file to a task run as root: theirs or root's,
// and with one name only (a hard link could be to a file they may not read).
bool owned_by(const struct stat &st, const char *user, const char *path) {
    NAVOUSER *raw = nullptr;
    bool theirs = false;
    if (st.st_uid != 0 && NAVOUserGet(user, &raw) == 0) {
        torvale::platform::User record(raw);
        theirs = record->uid == st.st_uid;
    }
    const char *why = st.st_nlink != 1            ? "it has more than one name"
                      : st.st_uid != 0 && !theirs ? "it belongs to another user"
                                                  : nullptr;
    if (why != nullptr)
        TV_LOG("%s (%d) Refused [%s]: %s.", path, why);
    return why == nullptr;
}

// Reads the whole regular file at `path`, of at most DOWNLOAD_TASK_FILE_MAX bytes. The
// path may lie in a folder of the user's (a watch folder), and the caller runs as root:
// a link there is not followed, and nothing but a regular file of the user's (or
// root's) is opened for reading at all, so that no device is touched and no other
// user's file becomes a task's bytes.
bool read_file(const char *path, const char *user, FileBytes &out) noexcept {
    torvale::platform::Fd found{open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (found.fd == -1) {
        TV_LOG("%s (%d) Failed to open [%s].", path);
        return false;
    }
    struct stat st {};
    if (fstat(found.fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        TV_LOG("%s (%d) Failed to stat file or it's not a regular file.");
        return false;
    }
    if (!owned_by(st, user, path))
        return false;
    // The very file looked at, opened for reading through its descriptor.
    std::string self = "/proc/self/fd/" + std::to_string(found.fd);
    torvale::platform::Fd file{open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd == -1) {
        TV_LOG("%s (%d) Failed to open [%s].", path);
        return false;
    }
    long long size = st.st_size;
    if (size > DOWNLOAD_TASK_FILE_MAX) {
        TV_LOG("%s (%d) The torrent file size of %s is too big (%lld). Max size allow is [%d].",
               path, size, DOWNLOAD_TASK_FILE_MAX);
        return false;
    }
    out.data.reset(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
    if (out.data == nullptr) {
        TV_LOG("%s (%d) Failed to malloc(%lld).", size);
        return false;
    }
    out.size = static_cast<size_t>(size);
    // One read may bring fewer bytes than asked for: go on until all have arrived, and
    // fail only on an error or an end before the size the file had.
    size_t got = 0;
    while (got < out.size) {
        ssize_t n = read(file.fd, out.data.get() + got, out.size - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (got != out.size) {
        TV_LOG("%s (%d) Failed to read torrent content. ReadSize:%d.", static_cast<int>(got));
        return false;
    }
    return true;
}

int add_file(const char *user, const char *path, const char *destination, const DLFileSet *content,
             int kind, const char *extra_info) noexcept {
    FileBytes file;
    if (content == nullptr) {
        if (!read_file(path, user, file))
            return -1;
    }
    const unsigned char *bytes = content != nullptr ? content->data : file.data.get();
    size_t length = content != nullptr ? content->length : file.size;

    // The url keeps the base name as given; the file name is cleaned.
    std::string e_base, e_name, e_user, e_dest, e_extra;
    const char *base = torvale::task::base_name(path);
    if (DownloadTaskEscape(base, &e_base) == -1 ||
        DownloadTaskEscape(torvale::task::clean_name(base).c_str(), &e_name) == -1 ||
        DownloadTaskEscape(user, &e_user) == -1 || DownloadTaskEscape(destination, &e_dest) == -1 ||
        (present(extra_info) && DownloadTaskEscape(extra_info, &e_extra) == -1))
        return -1;
    size_t encoded_length = 0;
    torvale::db::Text encoded(NAVODBBlogEncode(bytes, length, &encoded_length));
    if (encoded == nullptr) {
        TV_LOG("%s (%d) Failed to NAVODBEscapeBlog().");
        return -1;
    }
    // The encoded text stands for the bytes from here on: up to 100 MiB less to hold.
    file.data.reset();
    DownloadConf conf;
    if (!load_conf(conf))
        return -1;
    int flags = kind != 0 ? DOWNLOAD_TASK_FLAG_FILE_KIND : DOWNLOAD_TASK_FLAG_TORRENT;
    std::string sql;
    long long size = e_base.size() + e_name.size() + e_user.size() + e_dest.size() +
                     static_cast<long long>(encoded_length) + 512 + e_extra.size();
    bool built = statement(size, [&] {
        sql = torvale::db::format(kFileInsert, e_user.c_str(), e_base.c_str(), e_name.c_str(),
                                  now(), TASK_STATUS_WAITING, encoded.get(), conf.seeding_ratio,
                                  conf.seeding_interval, flags, e_dest.c_str(), e_extra.c_str());
    });
    encoded.reset();
    return built ? insert(sql) : -1;
}

// The user's default share, for the operations that take no destination. Only an
// enabled user with a setting has one.
bool share_of(const char *user, char (&share)[kShareBytes]) noexcept {
    if (DownloadUserShareGet(user, share, kShareBytes) != 1) {
        TV_LOG("%s:%d Failed to get share of user [%s].", user);
        return false;
    }
    return true;
}

// This side's own attachment to the progress segment, kept for the process's life.
volatile int *g_progress_request = nullptr;

} // namespace

extern "C" {

TORVALE_API int DownloadTaskAddWithDst(const char *user, const char *url,
                                       const char *destination) noexcept {
    if (!present(user) || !present(url) || !present(destination)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return add_link(user, url, destination);
}

TORVALE_API int DownloadTaskAdd(const char *user, const char *url) noexcept {
    if (!present(user) || !present(url)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    char share[kShareBytes];
    if (!share_of(user, share))
        return -1;
    return DownloadTaskAddWithDst(user, url, share);
}

TORVALE_API int DownloadTaskAddURLHandler(const char *user, const char *url,
                                          const char *destination) noexcept {
    if (destination != nullptr)
        return DownloadTaskAddWithDst(user, url, destination);
    return DownloadTaskAdd(user, url);
}

TORVALE_API int DownloadTaskAddFileEX(const char *user, const char *path, const char *destination,
                                      const DLFileSet *content, int kind,
                                      const char *extra_info) noexcept {
    if (!present(user) || !present(path) || !present(destination)) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return add_file(user, path, destination, content, kind, extra_info);
}

TORVALE_API int DownloadTaskAddTorrent(const char *user, const char *path, const char *destination,
                                       const DLFileSet *content, const char *extra_info) noexcept {
    return DownloadTaskAddFileEX(user, path, destination, content, 0, extra_info);
}

TORVALE_API int DownloadTaskAddFileWithDst(const char *user, const char *path,
                                           const char *destination, const DLFileSet *content,
                                           int kind) noexcept {
    return DownloadTaskAddFileEX(user, path, destination, content, kind, nullptr);
}

TORVALE_API int DownloadTaskAddDLFileSet(const char *user, const char *path,
                                         const DLFileSet *content, int kind) noexcept {
    if (!present(user) || !present(path)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    char share[kShareBytes];
    if (!share_of(user, share))
        return -1;
    return DownloadTaskAddFileWithDst(user, path, share, content, kind);
}

TORVALE_API int DownloadTaskAddFileHandler(const char *user, const char *path,
                                           const char *destination, const DLFileSet *content,
                                           int kind) noexcept {
    if (present(destination))
        return DownloadTaskAddFileWithDst(user, path, destination, content, kind);
    return DownloadTaskAddDLFileSet(user, path, content, kind);
}

TORVALE_API int DownloadTriggerProgress(void) noexcept {
    if (g_progress_request == nullptr)
        g_progress_request = static_cast<volatile int *>(
            NAVODownloadShmAttach(DOWNLOAD_SHM_PROGRESS_KEY, DOWNLOAD_SHM_PROGRESS_SIZE, 0));
    if (g_progress_request == nullptr) {
        // No segment yet: the daemon is not running, which is no fault of the caller.
        if (errno != ENOENT)
            TV_LOG("%s:%d Failed to attach shared memory. %m");
        return 0;
    }
    // The stamp goes first, so that a daemon that sees the flag also sees a fresh time.
    struct sysinfo info {};
    if (sysinfo(&info) == 0)
        g_progress_request[1] = static_cast<int>(info.uptime);
    int was = g_progress_request[0];
    g_progress_request[0] = 1;
    return was;
}

} // extern "C"
