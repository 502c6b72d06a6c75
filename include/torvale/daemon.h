/*
 * Torvale: what the download daemon stores beside the queue: its settings (how many
 * transfers run at once, the rate limits, the weekly schedule) and a note per task (its state in
 * the daemon, why it waits, the readable failure).
 */
#ifndef TORVALE_DAEMON_H
#define TORVALE_DAEMON_H

#include "torvale/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's settings. Rates in KiB/s; 0 means no limit. */
typedef struct DownloadDaemonConf {
    int max_active;         /* transfers at once; 3 until set, 0: no limit */
    int rate_limit_kib;     /* the download rate of all transfers together */
    int alt_rate_limit_kib; /* the same in "limited" hours of the schedule */
} DownloadDaemonConf;

/* Fills `conf` (the defaults when none are stored). Returns 0, or -1 (null, failing
 * statement). */
TORVALE_API int DownloadDaemonConfGet(DownloadDaemonConf *conf) TORVALE_NOEXCEPT;

/* Stores `conf`. Returns 0, or -1 (null, a negative field, failing statement). */
TORVALE_API int DownloadDaemonConfSet(const DownloadDaemonConf *conf) TORVALE_NOEXCEPT;

/* Room for each text of a note, terminator included; longer texts are cut. */
#define DOWNLOAD_NOTE_SIZE 256

/* The daemon's states of a task. */
#define DOWNLOAD_NOTE_TRANSFER "transfer" /* a worker of the daemon holds it */
#define DOWNLOAD_NOTE_FAILED "failed"     /* ended in an error status: see the error */
#define DOWNLOAD_NOTE_NO_ENGINE "no engine"
#define DOWNLOAD_NOTE_FULL "full" /* waits for room on its volume or in its quota */

/* A waiting task that no engine of the daemon takes. */
#define TASK_REASON_NO_ENGINE "waiting: no engine"
#define TASK_REASON_SCHEDULE "waiting: schedule"

/*
 * Replaces the note of `task_id`: `state`, `reason` and `error` (each may be null for
 * ""). Returns 0, or -1 (negative id, failing statement).
 */
TORVALE_API int DownloadTaskNoteSet(int task_id, const char *state, const char *reason,
                                    const char *error) TORVALE_NOEXCEPT;

/*
 * Reads the note of `task_id` into the three buffers of `size` bytes each (any may be
 * null); "" for a task without a note. Returns 1 when the task has a note, 0 when not,
 * -1 (negative id, size below 1, failing statement).
 */
TORVALE_API int DownloadTaskNoteGet(int task_id, char *state, char *reason, char *error,
                                    int size) TORVALE_NOEXCEPT;

/*
 * The weekly schedule: 7 days (0 Monday .. 6 Sunday) of 24 hour slots (hour 0 is the hour
 * after midnight, local time), each "full" (the global rate limit), "limited" (the
 * alternative limit) or "off" (nothing starts; running transfers wait with the reason
 * TASK_REASON_SCHEDULE and go on by themselves when a slot opens). A grid never stored
 * is all "full".
 */
#define DOWNLOAD_SCHEDULE_DAYS 7
#define DOWNLOAD_SCHEDULE_HOURS 24
#define DOWNLOAD_SLOT_FULL 0
#define DOWNLOAD_SLOT_LIMITED 1
#define DOWNLOAD_SLOT_OFF 2

typedef struct DownloadSchedule {
    unsigned char slot[DOWNLOAD_SCHEDULE_DAYS][DOWNLOAD_SCHEDULE_HOURS]; /* DOWNLOAD_SLOT_* */
} DownloadSchedule;

/* Fills `grid` with the stored schedule. Returns 0, or -1 (null, failing statement). */
TORVALE_API int DownloadScheduleGet(DownloadSchedule *grid) TORVALE_NOEXCEPT;

/*
 * Replaces the whole stored schedule by `grid`, in one statement. Returns 0, or -1 (null,
 * a slot other than the three DOWNLOAD_SLOT_* values: nothing is stored; failing
 * statement).
 */
TORVALE_API int DownloadScheduleSet(const DownloadSchedule *grid) TORVALE_NOEXCEPT;

/*
 * A download rate limit of one task in KiB/s (0: none), applied besides the global one.
 * Set returns 1, 0 when there is no such task, or -1 (negative id or limit, failing
 * statement). Get returns the limit, or -1 (negative id, no such task, failing statement).
 */
TORVALE_API int DownloadTaskRateLimitSet(int task_id, int kib) TORVALE_NOEXCEPT;
TORVALE_API int DownloadTaskRateLimitGet(int task_id) TORVALE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TORVALE_DAEMON_H */
