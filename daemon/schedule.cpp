// The daemon's allowance: the slot of the hour and the rate that goes with it.
#include "daemon/schedule.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "torvale/torvale.h"

namespace torvale::daemon {

namespace {

constexpr char kLogUnit[] = "schedule";
constexpr int kMinutesPerDay = 24 * 60;
// The note that marks a task as held by the schedule. release_schedule_holds clears only tasks
// whose note equals it.
constexpr char kHeldNote[] = "schedule"; // the daemon's state of a task the schedule holds

// True when each of the count bytes starting at `at` is a decimal digit. A byte past the end
// counts as a failure.
bool digits(const std::string &text, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    return true;
}

// "HH:MM" at `at` as minutes after midnight, or -1.
int minute_of_day(const std::string &text, size_t at) {
    if (!digits(text, at, 2) || text[at + 2] != ':' || !digits(text, at + 3, 2))
        return -1;
    int hours = std::atoi(text.substr(at, 2).c_str());
    int minutes = std::atoi(text.substr(at + 3, 2).c_str());
    // Out-of-range times such as "24:00" or "12:60" have no known form.
    return hours < 24 && minutes < 60 ? hours * 60 + minutes : -1;
}

std::optional<bool> window_allows(const std::string &when, time_t now) {
    // The caller passes only 11-character texts here, so both times and the '-' at index 5 lie
    // inside the string.
    int from = minute_of_day(when, 0), to = minute_of_day(when, 6);
    if (from < 0 || to < 0 || when[5] != '-')
        return std::nullopt;
    tm local{};
    localtime_r(&now, &local);
    int minute = local.tm_hour * 60 + local.tm_min;
    // From `from` up to and including `to`, across midnight when `to` comes first.
    return (minute - from + kMinutesPerDay) % kMinutesPerDay <=
           (to - from + kMinutesPerDay) % kMinutesPerDay;
}

std::optional<bool> not_before_allows(const std::string &when, time_t now) {
    // An '@' followed by 1 to 10 digits is accepted; "@" alone or "@12a" has no known form.
    if (when.size() < 2 || when.size() > 11 || !digits(when, 1, when.size() - 1))
        return std::nullopt;
    return static_cast<long long>(now) >= std::atoll(when.c_str() + 1);
}

// The slot of the grid, in the download_when text's terms.
Slot gate(Slot slot, const char *download_when, time_t now) {
    // Remembers the last unknown text for the whole process, so the log line is written once per
    // distinct text rather than on every tick.
    static std::string reported;
    std::string when = download_when != nullptr ? download_when : "";
    std::optional<bool> allows = when_allows(when, now);
    if (!allows && when != reported) {
        TV_LOG("%s (%d) download_when [%s] has no known form; it restricts nothing", when.c_str());
        reported = when;
    }
    // A text of unknown form leaves the slot unchanged; a text that forbids the current time turns
    // any slot off.
    return allows.value_or(true) ? slot : Slot::off;
}

} // namespace

std::optional<bool> when_allows(const std::string &when, time_t now) {
    if (when.empty())
        return true;
    if (when[0] == '@')
        return not_before_allows(when, now);
    if (when.size() == 11)
        return window_allows(when, now);
    return std::nullopt;
}

Slot slot_at(const DownloadSchedule &grid, time_t now) {
    tm local{};
    localtime_r(&now, &local);
    // tm_wday counts from Sunday = 0, so Sunday maps to (0 + 6) % 7 = 6, the last row, and Monday
    // maps to 0.
    int day = (local.tm_wday + 6) % 7; // Monday first
    unsigned char slot = grid.slot[day][local.tm_hour];
    // Any stored value other than off or limited counts as full.
    return slot == DOWNLOAD_SLOT_OFF       ? Slot::off
           : slot == DOWNLOAD_SLOT_LIMITED ? Slot::limited
                                           : Slot::full;
}

Allowance allowance_now(const DownloadDaemonConf &conf, const char *download_when) {
    time_t now = time(nullptr);
    DownloadSchedule grid{};
    if (DownloadScheduleGet(&grid) != 0)
        grid = DownloadSchedule{};
    Allowance out;
    out.slot = gate(slot_at(grid, now), download_when, now);
    // The alternative rate is used only in a limited slot and only when it is positive; every
    // other case uses rate_limit_kib. For example, 500 KiB gives 512000 bytes per second, and 0
    // stays 0 (no limit).
    int kib = out.slot == Slot::limited && conf.alt_rate_limit_kib > 0 ? conf.alt_rate_limit_kib
                                                                       : conf.rate_limit_kib;
    out.rate = static_cast<long long>(kib) * 1024;
    return out;
}

void hold_for_schedule(int id, long long bytes) {
    DownloadTaskProgressSet(id, bytes, 0, 0, 0, 0, 0, 0, 1);
    DownloadTaskClearDURate(id);
    DownloadTaskNoteSet(id, kHeldNote, TASK_REASON_SCHEDULE, "");
    // pid 0: no worker holds it and the choice passes it over until the slot opens.
    DownloadTaskPidStatusSet(id, 0, TASK_STATUS_WAITING);
}

void release_schedule_holds() {
    std::vector<int> held;
    // The matching task ids are collected first and changed only after the queue handle is closed.
    if (DownloadQueueHandle *h = DownloadQueueOpen("status=1 and pid=0")) {
        while (const DownloadTaskInfo *t = DownloadQueueGet(h))
            held.push_back(t->task_id);
        DownloadQueueClose(h);
    }
    for (int id : held) {
        char state[DOWNLOAD_NOTE_SIZE] = "";
        // Only tasks whose note is the schedule's own are released. Other tasks with pid 0 are
        // left as they are; a released task gets an empty note and pid -1.
        if (DownloadTaskNoteGet(id, state, nullptr, nullptr, sizeof state) == 1 &&
            std::strcmp(state, kHeldNote) == 0) {
            DownloadTaskNoteSet(id, "", "", "");
            DownloadTaskPidSet(id, -1);
        }
    }
}

} // namespace torvale::daemon
