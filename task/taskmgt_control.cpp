// Task control: the user's commands on existing tasks, each one statement.
#include <climits>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "taskmgt";

// Ids are ints, so the list needs no escaping: delete_list appends them comma-separated and closes
// the parenthesis, so ids {3, 7} give "... task_id in (3,7)".
constexpr char kDeleteListHead[] = "DELETE FROM download_queue WHERE task_id in (";
constexpr char kDelete[] = "DELETE FROM download_queue WHERE task_id=%d";
constexpr char kSettingSet[] =
    "UPDATE download_queue SET seeding_ratio=%d, seeding_interval=%d WHERE task_id=%d";
// Users are matched case-insensitively on both sides, so clearing for "Bob" also removes the
// finished rows stored under "bob".
constexpr char kClearUser[] =
    "DELETE FROM download_queue WHERE status=%d and lower(username)=lower('%s')";
constexpr char kClearEveryone[] = "DELETE FROM download_queue WHERE status=%d";
// A resume sets WAITING on paused rows and on every row whose status number is at or above ERROR,
// so the later error-like states are restarted too.
constexpr char kResumeUser[] = "UPDATE download_queue SET status=%d  WHERE (status=%d OR "
                               "status>=%d) AND lower(username)=lower('%s')";
constexpr char kResumeEveryone[] =
    "UPDATE download_queue SET status=%d  WHERE status=%d OR status>=%d";
// A pause covers exactly five states: waiting, downloading, the download aux state, the seed aux
// state and seeding.
constexpr char kPauseUser[] = "UPDATE download_queue SET status=%d  WHERE status IN (%d, %d, %d, "
                              "%d, %d) AND lower(username)=lower('%s')";
constexpr char kPauseEveryone[] =
    "UPDATE download_queue SET status=%d  WHERE status IN (%d, %d, %d, %d, %d)";
constexpr char kDeleteUser[] = "DELETE FROM download_queue  WHERE lower(username)=lower('%s')";
constexpr char kDeleteEveryone[] = "DELETE FROM download_queue";

// The statement of a bulk command: for one user (name escaped, placed last) or, when
// `username` is null, for everybody.
template <typename... Ints>
std::string for_user(const char *username, const char *user_sql, const char *everyone_sql,
                     Ints... values) {
    // A null username means everybody. Otherwise the escaped name is passed after the integer
    // values, so the user form of each statement must end with its '%s'.
    if (username == nullptr)
        return torvale::db::format(everyone_sql, values...);
    return torvale::db::format(user_sql, values..., torvale::db::escape(username).c_str());
}

// A command's statement: 0, or -1 after its message. The single-task commands and the
// bulk ones log in their two forms.
constexpr char kSingleFailed[] = "%s (%d) Failed to exec [%s].";
constexpr char kBulkFailed[] = "%s:%d Failed to exec [%s]";

// Any result of write other than -1 becomes 0. The only difference from exec_bulk is the form of
// the log message.
int exec_single(torvale::Site site, const std::string &sql) {
    return torvale::db::write(site, kSingleFailed, sql) == -1 ? -1 : 0;
}

int exec_bulk(torvale::Site site, const std::string &sql) {
    return torvale::db::write(site, kBulkFailed, sql) == -1 ? -1 : 0;
}

// A task id list must be there and hold at least one id.
bool ids_given(const int *task_ids, int count) noexcept {
    // A count of zero or less is refused, so an empty list never builds the malformed "in ()".
    if (task_ids != nullptr && count > 0)
        return true;
    TV_LOG("%s (%d) Bad parameters.");
    return false;
}

// Id 0 is accepted; only negative ids are refused.
bool id_given(int task_id) noexcept {
    if (task_id >= 0)
        return true;
    TV_LOG("%s (%d) Bad parameters.");
    return false;
}

// The string can throw std::bad_alloc as it grows. DownloadTaskMultiDelete catches that and turns
// it into -1.
std::string delete_list(const int *task_ids, int count) {
    std::string sql = kDeleteListHead;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            sql += ',';
        sql += std::to_string(task_ids[i]);
    }
    sql += ')';
    return sql;
}

} // namespace

extern "C" {

TORVALE_API int DownloadTaskMultiDelete(const int *task_ids, int count) noexcept {
    if (!ids_given(task_ids, count))
        return -1;
    std::string sql;
    try {
        sql = delete_list(task_ids, count);
    } catch (const std::exception &) {
        // This figure is only the size shown in the log: 24 bytes per id plus 64. For 1000 ids it
        // logs 24064.
        long long size = 24LL * count + 64;
        TV_LOG("%s (%d) Failed to malloc(%d).",
               torvale::db::logged_size(static_cast<unsigned long long>(size)));
        return -1;
    }
    // Unlike the exec_single path, write's result is returned unchanged rather than folded into 0
    // or -1.
    return torvale::db::write(TV_SITE, kSingleFailed, sql);
}

TORVALE_API int DownloadTaskDelete(int task_id) noexcept {
    if (!id_given(task_id))
        return -1;
    return torvale::guarded(
        TV_SITE, -1, [&] { return exec_single(TV_SITE, torvale::db::format(kDelete, task_id)); });
}

TORVALE_API int DownloadTaskPause(int task_id) noexcept {
    if (!id_given(task_id))
        return -1;
    // Any negative result from DownloadTaskStatusSet becomes -1 here, with this function's own log
    // line.
    if (DownloadTaskStatusSet(task_id, TASK_STATUS_PAUSED) < 0) {
        TV_LOG("%s (%d) Failed to run DownloadTaskPause().");
        return -1;
    }
    return 0;
}

TORVALE_API int DownloadTaskMultiPause(const int *task_ids, int count) noexcept {
    if (!ids_given(task_ids, count))
        return -1;
    if (DownloadTaskMultiStatusSet(task_ids, count, TASK_STATUS_PAUSED) < 0) {
        TV_LOG("%s (%d) Failed to run DownloadTaskMulitPause().");
        return -1;
    }
    return 0;
}

TORVALE_API int DownloadTaskContinue(int task_id) noexcept {
    if (!id_given(task_id))
        return -1;
    // Continuing puts the task back to WAITING rather than starting it. The daemon picks it up
    // again only through next-task selection, which looks for waiting rows with pid -1.
    if (DownloadTaskStatusSet(task_id, TASK_STATUS_WAITING) < 0) {
        TV_LOG("%s (%d) Failed to run DownloadTaskContinue().");
        return -1;
    }
    return 0;
}

TORVALE_API int DownloadTaskMultiContinue(const int *task_ids, int count) noexcept {
    if (!ids_given(task_ids, count))
        return -1;
    if (DownloadTaskMultiStatusSet(task_ids, count, TASK_STATUS_WAITING) < 0) {
        TV_LOG("%s (%d) Failed to run DownloadTaskMulitContinue().");
        return -1;
    }
    return 0;
}

TORVALE_API int DownloadTaskSettingSet(int task_id, const DownloadTaskSetting *setting) noexcept {
    // The ratio and interval go into the statement unchecked; the only check is that the id is not
    // negative.
    if (setting == nullptr || task_id < 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string sql = torvale::db::format(kSettingSet, setting->seeding_ratio,
                                              setting->seeding_interval, task_id);
        return torvale::db::write(TV_SITE, kSingleFailed, sql);
    });
}

// Only rows in FINISHED status are removed, for the one user or, when username is null, for
// everybody.
TORVALE_API int DownloadTaskClear(const char *username) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return exec_single(TV_SITE,
                           for_user(username, kClearUser, kClearEveryone, TASK_STATUS_FINISHED));
    });
}

TORVALE_API int DownloadTaskResumeAll(const char *username) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return exec_bulk(TV_SITE,
                         for_user(username, kResumeUser, kResumeEveryone, TASK_STATUS_WAITING,
                                  TASK_STATUS_PAUSED, TASK_STATUS_ERROR));
    });
}

TORVALE_API int DownloadTaskPauseAll(const char *username) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return exec_bulk(TV_SITE, for_user(username, kPauseUser, kPauseEveryone, TASK_STATUS_PAUSED,
                                           TASK_STATUS_WAITING, TASK_STATUS_DOWNLOADING,
                                           TASK_STATUS_DOWNLOAD_AUX, TASK_STATUS_SEED_AUX,
                                           TASK_STATUS_SEEDING));
    });
}

// With a null username every row in the queue is deleted, whatever its status or owner.
TORVALE_API int DownloadTaskDeleteAll(const char *username) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] {
        return exec_bulk(
            TV_SITE, username != nullptr
                         ? torvale::db::format(kDeleteUser, torvale::db::escape(username).c_str())
                         : std::string(kDeleteEveryone));
    });
}

} // extern "C"
