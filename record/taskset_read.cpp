// Single-field reads of one task: the common column reader and the reads with
// statements of their own.
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "record/taskset_read.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "taskset";

// The column name goes into the statement as text while only the task id is a %d; the callers here
// pass literal column names.
constexpr char kFieldSelect[] = "SELECT %s FROM download_queue where task_id=%d";
constexpr char kFlagsSelect[] = "SELECT task_flags FROM download_queue where task_id=%d";
constexpr char kSettingSelect[] =
    "SELECT seeding_ratio, seeding_interval FROM download_queue where task_id=%d";
// Bytes, not characters: callers size their buffer from it for the second call.
constexpr char kExtraInfoLength[] =
    "SELECT octet_length(extra_info) FROM download_queue where task_id=%d";
constexpr char kExtraInfoSelect[] = "SELECT extra_info FROM download_queue where task_id=%d";

// Room for any 64-bit decimal: the largest unsigned value has 20 digits and a signed one 19 plus a
// sign, with space left for the terminator.
constexpr int kNumberBuffer = 32;

// Reads one column of the task's row as text into buf: one SELECT, a check that rows came back,
// then the first row's value copied by copy_text. 0 on success; -1 on bad arguments, a failed
// query, no such task or no row fetched.
int field_get(int task_id, const char *column, char *buf, int size) {
    // Task id 0 passes; a negative id, a null column or buffer, or a size of 0 or less fails
    // before any query.
    if (task_id < 0 || column == nullptr || buf == nullptr || size <= 0) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    torvale::db::Result result = torvale::db::query(
        TV_SITE, torvale::db::kColon, torvale::db::format(kFieldSelect, column, task_id));
    if (result == nullptr)
        return -1;
    unsigned row = 0;
    // A task id absent from download_queue gives no rows and ends as -1, the same value as a
    // failed query.
    if (NAVODBNumRows(result.get()) <= 0) {
        TV_LOG("%s:%d No such task id [%d] in database", task_id);
        return -1;
    }
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s:%d Failed to fetch row");
        return -1;
    }
    // The value is fetched by the same column name that was put into the SELECT.
    torvale::db::copy_text(buf, static_cast<size_t>(size),
                           NAVODBFetchField(result.get(), row, column));
    return 0;
}

// A field read for a caller: 0, or -1 after one more message naming the field.
int read_field(int task_id, const char *column, char *buf, int size) noexcept {
    // Goes through the exported DownloadTaskFieldGet, so every read made here takes the same
    // torvale::guarded path, given -1, as an outside caller.
    if (DownloadTaskFieldGet(task_id, column, buf, size) == -1) {
        TV_LOG("%s:%d Failed to get [%s] value of task [%d]", column, task_id);
        return -1;
    }
    return 0;
}

// The one row of the task that `tmpl` (with the task id) selects, with its row in
// `row`; an empty result after the message.
torvale::db::Result task_row(int task_id, const char *tmpl, unsigned &row) {
    // Shared by the flags, setting and extra-info reads; the returned Result holds the rows, so
    // `row` is only meaningful while that Result is alive.
    torvale::db::Result result =
        torvale::db::query(TV_SITE, torvale::db::kParen, torvale::db::format(tmpl, task_id));
    if (result == nullptr)
        return nullptr;
    // An absent task id and a failed query both come back as an empty Result, so callers cannot
    // tell them apart.
    if (NAVODBNumRows(result.get()) <= 0) {
        TV_LOG("%s (%d) There is no such task id %d in the database...why~~~", task_id);
        return nullptr;
    }
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s (%d) Failed to fetch row...why~~~");
        return nullptr;
    }
    return result;
}

// -1 when the task's row cannot be read; otherwise task_flags narrowed to int.
int flags_get(int task_id) {
    unsigned row = 0;
    torvale::db::Result result = task_row(task_id, kFlagsSelect, row);
    if (result == nullptr)
        return -1;
    return static_cast<int>(torvale::db::field_int(result.get(), row, "task_flags"));
}

// On failure `setting` is left unwritten; on success both fields come from the same row.
int setting_get(int task_id, DownloadTaskSetting &setting) {
    unsigned row = 0;
    torvale::db::Result result = task_row(task_id, kSettingSelect, row);
    if (result == nullptr)
        return -1;
    using torvale::db::field_int;
    setting.seeding_ratio = static_cast<int>(field_int(result.get(), row, "seeding_ratio"));
    setting.seeding_interval = static_cast<int>(field_int(result.get(), row, "seeding_interval"));
    return 0;
}

// Two modes picked by buf: null asks for the byte length of extra_info, non-null copies the text.
// Any failure returns 0, which is also what an empty value gives.
int extra_info_get(int task_id, char *buf, int size) {
    unsigned row = 0;
    // The null-buffer call selects only octet_length, so the text itself is not fetched just to
    // learn its size.
    torvale::db::Result result =
        task_row(task_id, buf == nullptr ? kExtraInfoLength : kExtraInfoSelect, row);
    if (result == nullptr)
        return 0;
    if (buf == nullptr)
        return static_cast<int>(torvale::db::field_int(result.get(), row, "octet_length"));
    const char *text = torvale::db::field_text(result.get(), row, "extra_info");
    torvale::db::copy_text(buf, static_cast<size_t>(size), text);
    // Returns the full length of the stored text, not of what fit: a 5-byte value read with size 3
    // still returns 5, which the caller can compare with size.
    return static_cast<int>(std::strlen(text));
}

} // namespace

// Exported entry point that read_field above also uses; field_get runs inside torvale::guarded
// with -1 given to it.
int DownloadTaskFieldGet(int task_id, const char *column, char *buf, int size) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return field_get(task_id, column, buf, size); });
}

extern "C" {

// Parses seeding_elapsed as decimal text. A failed read returns 0, and strtoll also gives 0 for
// text with no leading digits, so 0 alone does not show that the read worked.
TORVALE_API int DownloadTaskSeedElapsedGet(int task_id) noexcept {
    char buf[kNumberBuffer] = {};
    if (read_field(task_id, "seeding_elapsed", buf, sizeof buf) == -1)
        return 0;
    return static_cast<int>(std::strtoll(buf, nullptr, 10));
}

// The same pattern with strtoull: the whole unsigned 64-bit range parses, and a failed read
// returns 0.
TORVALE_API unsigned long long DownloadTaskTotalUploadGet(int task_id) noexcept {
    char buf[kNumberBuffer] = {};
    if (read_field(task_id, "total_upload", buf, sizeof buf) == -1)
        return 0;
    return std::strtoull(buf, nullptr, 10);
}

// The caller's buffer goes straight to field_get, so a null buf or a size of 0 or less gives -1.
TORVALE_API int DownloadTaskUserGet(int task_id, char *buf, int size) noexcept {
    return read_field(task_id, "username", buf, size);
}

TORVALE_API int DownloadTaskDestinationGet(int task_id, char *buf, int size) noexcept {
    return read_field(task_id, "destination", buf, size);
}

// A negative id is refused here, before any query; -1 then means either that or a row that could
// not be read.
TORVALE_API int DownloadTaskFlagsGet(int task_id) noexcept {
    if (task_id < 0) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return flags_get(task_id); });
}

// setting is checked for null here because setting_get takes it by reference.
TORVALE_API int DownloadTaskSettingGet(int task_id, DownloadTaskSetting *setting) noexcept {
    if (task_id < 0 || setting == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return setting_get(task_id, *setting); });
}

TORVALE_API int DownloadTaskExtraInfoGet(int task_id, char *buf, int size) noexcept {
    // buf may be null for the length query, and size is then not checked; errors return 0,
    // matching extra_info_get, not -1.
    if (task_id < 0 || (buf != nullptr && size <= 0)) {
        TV_LOG("%s (%d) Bad parameters.");
        return 0;
    }
    return torvale::guarded(TV_SITE, 0, [&] { return extra_info_get(task_id, buf, size); });
}

} // extern "C"
