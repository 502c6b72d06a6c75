// Task field writes: one UPDATE of one row each, never a read first.
#include <cstring>
#include <new>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "taskset";

// The clause goes in as given, so callers must build it themselves; text values reach it already
// escaped by text_set.
constexpr char kFieldsUpdate[] = "UPDATE download_queue SET %s WHERE task_id=%d";
// Shared by the persistent and non-persistent pid/status writes, so both send the same clause.
constexpr char kPidStatusClause[] = "pid=%d, status=%d";
constexpr char kProgressUpdate[] =
    "UPDATE download_queue SET current_size=%lld, current_rate=%d, total_peers=%d, "
    "connected_peers=%d, total_pieces=%d, downloaded_pieces=%d, available_pieces=%d "
    "WHERE task_id=%d";
// DownloadTaskProgressSet2 must pass its fields in exactly this order and with these widths: %lld
// for the two sizes and %ld for seeding_elapsed.
constexpr char kProgress2Update[] =
    "UPDATE download_queue SET current_size=%lld, current_rate=%d, total_peers=%d, "
    "connected_peers=%d, total_pieces=%d, downloaded_pieces=%d, available_pieces=%d, "
    "upload_rate=%d, total_upload=%lld, seeding_elapsed=%ld,seeders=%d, leechers=%d "
    "WHERE task_id=%d";
// OR-ing keeps the other bits; flags=4 gives "task_flags|4".
constexpr char kFlagsSet[] = "UPDATE download_queue SET task_flags=task_flags|%d WHERE task_id=%d";
constexpr char kFlagsClear[] =
    "UPDATE download_queue SET task_flags=task_flags & ~%d WHERE task_id=%d";
// A mask with the top bit set prints with a minus sign, which the server would read
// together with the operator in front of it ("|-", "~-") as one unknown operator.
constexpr char kFlagsSetNegative[] =
    "UPDATE download_queue SET task_flags=task_flags|(%d) WHERE task_id=%d";
// Example: flags=INT_MIN gives "task_flags & ~(-2147483648)", the widest statement task_statement
// formats at 89 characters with a ten-digit id.
constexpr char kFlagsClearNegative[] =
    "UPDATE download_queue SET task_flags=task_flags & ~(%d) WHERE task_id=%d";
// DownloadTaskMultiStatusSet appends the comma-separated ids and the closing parenthesis.
constexpr char kMultiStatusHead[] = "UPDATE download_queue SET status=%d WHERE task_id in (";

// The progress segment as the progress writes see it; kept apart from the attachment
// of DownloadTriggerProgress so that each side attaches on its own first use.
volatile int *g_progress = nullptr;

using torvale::db::kExecFailed;
// The message for statements built whole in this file; fields_set reports with kExecFailed
// instead.
constexpr char kOwnExecFailed[] = "%s (%d) Failed to exec [%s].";

// The common writer: "SET <clause>" on one task, through `exec`.
int fields_set(int task_id, const char *clause, torvale::db::Exec exec) noexcept {
    // A null clause is refused here, before the catch below would call strlen on it.
    if (task_id < 0 || clause == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    std::string sql;
    try {
        // format can throw on allocation. Since this function is noexcept, an escaping exception
        // would terminate the process, so it becomes -1.
        sql = torvale::db::format(kFieldsUpdate, clause, task_id);
    } catch (const std::exception &) {
        // The logged size is an estimate: the clause length plus 128.
        TV_LOG("%s:%d Failed to malloc(). size [%d]",
               torvale::db::logged_size(std::strlen(clause) + 128));
        return -1;
    }
    // `exec` alone decides whether the write is persistent or non-persistent.
    return torvale::db::write(TV_SITE, kExecFailed, sql.c_str(), exec);
}

// Persistent path: numbers_set and text_set both go through here with DownloadDBExec.
int DownloadTaskFieldsSet(int task_id, const char *clause) noexcept {
    return fields_set(task_id, clause, DownloadDBExec);
}

// Short clauses of numbers only: formatted in place, no allocation to fail.
template <typename... Args>
int numbers_set(torvale::Site site, int task_id, const char *clause_fmt, Args... args) noexcept {
    // Every caller's clause is short: "started_time=%ld" with a 19-digit value is 32 characters. A
    // clause format_fixed refuses yields -1 without touching the database.
    char clause[64];
    if (!torvale::db::format_fixed(site, clause, sizeof clause, clause_fmt, args...))
        return -1;
    return DownloadTaskFieldsSet(task_id, clause);
}

// "column='text'" for the two text columns, whose callers have checked the arguments.
int text_set(int task_id, const char *text, const char *clause_fmt) noexcept {
    // The length is used only for the size logged when escaping fails.
    size_t len = std::strlen(text);
    std::string escaped;
    try {
        // The text is escaped before it is placed between the quotes of clause_fmt.
        escaped = torvale::db::escape(text);
    } catch (const std::exception &) {
        TV_LOG("%s:%d Failed to calloc(). size [%d]", torvale::db::logged_size(2 * len + 1));
        return -1;
    }
    std::string clause;
    try {
        clause = torvale::db::format(clause_fmt, escaped.c_str());
    } catch (const std::exception &) {
        TV_LOG("%s:%d Failed to malloc(). size [%d]",
               torvale::db::logged_size(escaped.size() + 64));
        return -1;
    }
    // task_id is checked only inside fields_set, after the escaping and formatting work.
    return DownloadTaskFieldsSet(task_id, clause.c_str());
}

// A bounded statement of its own on one task, in a 128-byte buffer.
template <typename... Args>
int task_statement(torvale::Site site, int task_id, const char *sql_fmt, Args... args) noexcept {
    // These statements bypass fields_set, so they check the id themselves.
    if (task_id < 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    char sql[128];
    if (!torvale::db::format_fixed(site, sql, sizeof sql, sql_fmt, args...))
        return -1;
    // No exec is given here, unlike fields_set, which passes its own.
    return torvale::db::write(site, kOwnExecFailed, sql);
}

// 1 when somebody has asked for progress. After the first successful attach this is
// one load from shared memory: no system call, no database.
int DownloadProgressRequested() noexcept {
    // The segment is attached lazily. A failed attach leaves the pointer null, so the next call
    // tries again.
    if (g_progress == nullptr)
        g_progress = static_cast<volatile int *>(
            NAVODownloadShmAttach(DOWNLOAD_SHM_PROGRESS_KEY, DOWNLOAD_SHM_PROGRESS_SIZE, 0));
    if (g_progress == nullptr) {
        TV_LOG("%s:%d Failed to attach shared memory.");
        // Failure counts as "not requested", so unforced progress is dropped rather than written.
        return 0;
    }
    // Only the first int of the segment is read; any non-zero value means requested.
    return g_progress[0] != 0 ? 1 : 0;
}

} // namespace

extern "C" {

// Pid and status change in one UPDATE, so no reader sees one without the other.
TORVALE_API int DownloadTaskPidStatusSet(int task_id, int pid, int status) noexcept {
    return numbers_set(TV_SITE, task_id, kPidStatusClause, pid, status);
}

TORVALE_API int DownloadTaskPidSet(int task_id, int pid) noexcept {
    return numbers_set(TV_SITE, task_id, "pid=%d", pid);
}

TORVALE_API int DownloadTaskStatusSet(int task_id, int status) noexcept {
    return numbers_set(TV_SITE, task_id, "status=%d", status);
}

TORVALE_API int DownloadTaskSeedElapsedSet(int task_id, int seconds) noexcept {
    return numbers_set(TV_SITE, task_id, "seeding_elapsed=%d", seconds);
}

// A zero or negative time is refused before any formatting.
TORVALE_API int DownloadTaskStartedTimeSet(int task_id, long started_time) noexcept {
    if (task_id < 0 || started_time <= 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return numbers_set(TV_SITE, task_id, "started_time=%ld", started_time);
}

TORVALE_API int DownloadTaskFilenameSet(int task_id, const char *filename) noexcept {
    if (task_id < 0 || filename == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return text_set(task_id, filename, "filename='%s'");
}

TORVALE_API int DownloadTaskDestinationSet(int task_id, const char *destination) noexcept {
    if (task_id < 0 || destination == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return text_set(task_id, destination, "destination='%s'");
}

// Same clause as DownloadTaskPidStatusSet, but run through DownloadDBExecNonPersistent. A negative
// id is refused by fields_set, after formatting.
TORVALE_API int DownloadTaskPidStatusSetNonPersistent(int task_id, int pid, int status) noexcept {
    char clause[64];
    if (!torvale::db::format_fixed(TV_SITE, clause, sizeof clause, kPidStatusClause, pid, status))
        return -1;
    return fields_set(task_id, clause, DownloadDBExecNonPersistent);
}

TORVALE_API int DownloadTaskTotalSizeSet(int task_id, long long total_size) noexcept {
    // task_id is passed once for the check and once as the last format argument.
    return task_statement(TV_SITE, task_id,
                          "UPDATE download_queue SET total_size=%lld WHERE task_id=%d", total_size,
                          task_id);
}

// A negative mask takes the parenthesised form, so the minus sign never follows the "|".
TORVALE_API int DownloadTaskFlagsSet(int task_id, int flags) noexcept {
    return task_statement(TV_SITE, task_id, flags < 0 ? kFlagsSetNegative : kFlagsSet, flags,
                          task_id);
}

TORVALE_API int DownloadTaskFlagsClear(int task_id, int flags) noexcept {
    return task_statement(TV_SITE, task_id, flags < 0 ? kFlagsClearNegative : kFlagsClear, flags,
                          task_id);
}

TORVALE_API int DownloadTaskClearDURate(int task_id) noexcept {
    // Unchecked on purpose: a negative id matches no row and yields 0.
    char sql[128];
    if (!torvale::db::format_fixed(
            TV_SITE, sql, sizeof sql,
            "UPDATE download_queue SET current_rate=0, upload_rate=0 WHERE task_id=%d", task_id))
        return -1;
    return torvale::db::write(TV_SITE, kOwnExecFailed, sql);
}

TORVALE_API int DownloadTaskExtraInfoSet(int task_id, const char *extra_info) noexcept {
    if (task_id < 0 || extra_info == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    // Kept only for the size logged when escaping fails.
    size_t len = std::strlen(extra_info);
    std::string escaped;
    try {
        escaped = torvale::db::escape(extra_info);
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to calloc(). Size: %d", torvale::db::logged_size(2 * len + 1));
        return -1;
    }
    std::string sql;
    try {
        // The whole statement is built here rather than through fields_set, so the id check above
        // is the only one.
        sql = torvale::db::format("UPDATE download_queue SET extra_info='%s' WHERE task_id=%d",
                                  escaped.c_str(), task_id);
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(). Size: %d",
               torvale::db::logged_size(escaped.size() + 128));
        return -1;
    }
    return torvale::db::write(TV_SITE, kOwnExecFailed, sql);
}

TORVALE_API int DownloadTaskMultiStatusSet(const int *task_ids, int count, int status) noexcept {
    // A zero count is refused, so the id list is never empty.
    if (task_ids == nullptr || count <= 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    // Computed in long long because count*24 overflows int for large counts. Example: count 3
    // reserves 160 bytes. The reserve is only a hint; appends grow the string past it.
    long long size = static_cast<long long>(count) * 24 + 88;
    std::string sql;
    try {
        sql.reserve(static_cast<size_t>(size));
        // Example: ids {3,7} with status 2 give "...SET status=2 WHERE task_id in (3,7)".
        sql += torvale::db::format(kMultiStatusHead, status);
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                sql += ',';
            // The ids are ints printed by to_string, so nothing here needs escaping.
            sql += std::to_string(task_ids[i]);
        }
        sql += ')';
    } catch (const std::exception &) {
        TV_LOG("%s (%d) Failed to malloc(%d).",
               torvale::db::logged_size(static_cast<unsigned long long>(size)));
        return -1;
    }
    return torvale::db::write(TV_SITE, kOwnExecFailed, sql);
}

TORVALE_API int DownloadTaskProgressSet(int task_id, long long current_size, int current_rate,
                                        int total_peers, int connected_peers, int total_pieces,
                                        int downloaded_pieces, int available_pieces,
                                        int force) noexcept {
    // Progress nobody asked for is dropped before anything else, even a bad id.
    if (force == 0 && DownloadProgressRequested() == 0)
        return 1;
    // Checked only after the gate, so unforced progress with a bad id still returns 1.
    if (task_id < 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    // Room for the fixed text, one 64-bit value and seven 32-bit values.
    char sql[256];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kProgressUpdate, current_size,
                                   current_rate, total_peers, connected_peers, total_pieces,
                                   downloaded_pieces, available_pieces, task_id))
        return -1;
    return torvale::db::write(TV_SITE, kOwnExecFailed, sql);
}

TORVALE_API int DownloadTaskProgressSet2(int task_id, const DownloadProgressInfo *progress,
                                         int force) noexcept {
    // Returns 1 when dropped, distinct from 0 for success and -1 for failure.
    if (force == 0 && DownloadProgressRequested() == 0)
        return 1;
    if (task_id < 0 || progress == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    const DownloadProgressInfo &p = *progress;
    // Twice the buffer of DownloadTaskProgressSet, because the statement adds upload totals,
    // elapsed time and peer counts.
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kProgress2Update, p.current_size,
                                   p.current_rate, p.total_peers, p.connected_peers, p.total_pieces,
                                   p.downloaded_pieces, p.available_pieces, p.upload_rate,
                                   p.total_upload, p.seeding_elapsed, p.seeders, p.leechers,
                                   task_id))
        return -1;
    return torvale::db::write(TV_SITE, kOwnExecFailed, sql);
}

} // extern "C"
