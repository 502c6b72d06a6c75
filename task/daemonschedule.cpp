// When and how fast the daemon downloads: the weekly grid of hour slots and the rate
// limits users set on single tasks.
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/daemon.h"

namespace {

constexpr char kLogUnit[] = "daemonschedule";

constexpr char kGetGrid[] = "SELECT day, hour, slot FROM download_schedule";
// One statement, so a reader never sees half of the old grid and half of the new one.
constexpr char kClearGrid[] = "DELETE FROM download_schedule";
// The string starts with ';' so it can be appended right after kClearGrid as the next statement.
constexpr char kInsertGrid[] = ";INSERT INTO download_schedule (day, hour, slot) VALUES ";
constexpr char kSetRate[] = "UPDATE download_queue SET rate_limit_kib=%d WHERE task_id=%d";
constexpr char kGetRate[] = "SELECT rate_limit_kib FROM download_queue WHERE task_id=%d";

// Only the slots that differ from "full" are stored.
const char *stored_slot(unsigned char slot) {
    // A full slot yields null and gets no row. valid has already refused any other value, so only
    // the three slot values reach this point.
    return slot == DOWNLOAD_SLOT_LIMITED ? "limited" : slot == DOWNLOAD_SLOT_OFF ? "off" : nullptr;
}

// Builds the DELETE, then one INSERT of every limited or off slot in day-then-hour order. Day 0
// hour 3 limited and day 6 hour 23 off give "DELETE ...;INSERT ... VALUES (0, 3, 'limited'), (6,
// 23, 'off')".
std::string grid_statement(const DownloadSchedule &grid) {
    std::string values;
    for (int day = 0; day < DOWNLOAD_SCHEDULE_DAYS; ++day)
        for (int hour = 0; hour < DOWNLOAD_SCHEDULE_HOURS; ++hour)
            if (const char *slot = stored_slot(grid.slot[day][hour]))
                values += torvale::db::format("%s(%d, %d, '%s')", values.empty() ? "" : ", ", day,
                                              hour, slot);
    // An all-full grid is stored as the DELETE alone, which leaves the table empty.
    return values.empty() ? kClearGrid : std::string(kClearGrid) + kInsertGrid + values;
}

// Every cell of every day must hold one of the three slot values.
bool valid(const DownloadSchedule &grid) {
    for (const auto &day : grid.slot)
        for (unsigned char slot : day)
            if (slot != DOWNLOAD_SLOT_FULL && slot != DOWNLOAD_SLOT_LIMITED &&
                slot != DOWNLOAD_SLOT_OFF)
                return false;
    return true;
}

} // namespace

extern "C" {

TORVALE_API int DownloadScheduleGet(DownloadSchedule *grid) noexcept {
    if (grid == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon, kGetGrid);
        // When the query fails, the grid is left as it was.
        if (result == nullptr)
            return -1;
        *grid = DownloadSchedule{};
        unsigned row = 0;
        // Every row is read, not only the first. Cells with no row keep the value-initialized
        // grid.
        while (NAVODBFetchRow(result.get(), &row) == 0) {
            // The table's checks keep day and hour in range.
            long long day = torvale::db::field_int(result.get(), row, "day");
            long long hour = torvale::db::field_int(result.get(), row, "hour");
            std::string slot = torvale::db::field_text(result.get(), row, "slot");
            // Any stored slot other than "off" reads as limited, because full slots have no rows.
            grid->slot[day][hour] = slot == "off" ? DOWNLOAD_SLOT_OFF : DOWNLOAD_SLOT_LIMITED;
        }
        return 0;
    });
}

TORVALE_API int DownloadScheduleSet(const DownloadSchedule *grid) noexcept {
    if (grid == nullptr || !valid(*grid)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        // The text may hold two statements, and it is sent as one string through command.
        return torvale::db::command(TV_SITE, torvale::db::kColon, grid_statement(*grid)) == -1 ? -1
                                                                                               : 0;
    });
}

TORVALE_API int DownloadTaskRateLimitSet(int task_id, int kib) noexcept {
    if (task_id < 0 || kib < 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        int rows = torvale::db::write(TV_SITE, torvale::db::kExecFailed,
                                      torvale::db::format(kSetRate, kib, task_id));
        // Returns 1 when a queue row was updated, 0 when no task has that id, and -1 on failure.
        return rows == -1 ? -1 : (rows > 0 ? 1 : 0);
    });
}

TORVALE_API int DownloadTaskRateLimitGet(int task_id) noexcept {
    if (task_id < 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon,
                                                        torvale::db::format(kGetRate, task_id));
        unsigned row = 0;
        // A missing task and a failed query both give -1.
        if (result == nullptr || !torvale::db::first_row(result.get(), row))
            return -1;
        return static_cast<int>(torvale::db::field_int(result.get(), row, "rate_limit_kib"));
    });
}

} // extern "C"
