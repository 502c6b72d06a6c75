// When the daemon may download and how fast: the weekly grid of hour slots, the rate
// limits and the system's `download_when` text, read together once per tick. Every
// engine of the daemon gets its rate from here.
//
// `download_when` (at most 11 characters):
//   ""             no restriction;
//   "HH:MM-HH:MM"  daily, local time, from the first minute up to and including the
//                  second ("00:00-23:59" is all day; "22:00-06:00" spans midnight);
//   "@SECONDS"     nothing before this Unix time (for instance "@1767225600").
// Outside it the daemon acts as in an "off" slot. A text of another form restricts
// nothing; the daemon says so once in its log.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "torvale/daemon.h"

namespace torvale::daemon {

enum class Slot { full, limited, off };

struct Allowance {
    Slot slot = Slot::full;
    long long rate = 0; // bytes per second of all transfers together, 0: no limit
};

// Whether `when` allows downloading at `now`; nullopt for a text of no known form.
std::optional<bool> when_allows(const std::string &when, time_t now);

// The slot of `grid` at `now`, local time.
Slot slot_at(const DownloadSchedule &grid, time_t now);

// The current slot and global rate, from the stored grid, `conf` and `download_when`.
// A grid that cannot be read counts as all "full": a database hiccup does not pause
// every transfer.
Allowance allowance_now(const DownloadDaemonConf &conf, const char *download_when);

// A transfer stopped because the slot closed, with `bytes` on disk: it waits with the
// reason "waiting: schedule" and is not a candidate until release_schedule_holds().
void hold_for_schedule(int id, long long bytes);

// Makes every task the schedule holds a candidate again. A task paused by its user in
// the meantime is not one of them: pausing changed its status.
void release_schedule_holds();

} // namespace torvale::daemon
