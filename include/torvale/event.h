/*
 * Torvale: the DownloadEvent family: each user's event journal.
 *
 * The database records what happens to a user's downloads as it happens, whoever made
 * the change: a task added (and how: "link", "file", "rss", "watch"), downloading,
 * paused, resumed, finished, failed (with its status), deleted; an RSS item matched,
 * a duplicate or unmatched (with the decision's reason); a task waiting for space or
 * quota. Events outlive the task rows and are pruned by age ("download_event_days" in
 * the package settings, 90 by default).
 *
 * Kinds: "added", "downloading", "paused", "resumed", "finished", "failed", "deleted",
 * "rss-matched", "rss-duplicate", "rss-unmatched", "rss-failed", "waiting".
 */
#ifndef TORVALE_EVENT_H
#define TORVALE_EVENT_H

#include "torvale/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One event. The texts point into the handle: valid until the next DownloadEventNext
 * or DownloadEventClose. */
typedef struct DownloadEvent {
    long long id;         /* increasing: a later event has a larger id */
    long long at;         /* seconds since the epoch */
    const char *username; /* whose download it is */
    const char *kind;
    int task_id;        /* 0 when the event is about no task (RSS decisions) */
    const char *title;  /* the task's file name or the item's title */
    const char *detail; /* how it was added, the failure, the decision's reason */
} DownloadEvent;

typedef struct DownloadEventHandle DownloadEventHandle;

/* Lists the events of `user` (letter case ignored; null: everybody's) with an id above
 * `after_id` and a time at or after `since`: the newest `limit` of them (0 or less: all),
 * oldest first. Returns a handle, or null (no connection, failing statement). */
TORVALE_API DownloadEventHandle *DownloadEventOpen(const char *user, long long after_id,
                                                   long long since, int limit) TORVALE_NOEXCEPT;

/* The next event of the listing, or null when none is left. */
TORVALE_API const DownloadEvent *DownloadEventNext(DownloadEventHandle *handle) TORVALE_NOEXCEPT;

/* Releases the listing; null is allowed. */
TORVALE_API void DownloadEventClose(DownloadEventHandle *handle) TORVALE_NOEXCEPT;

/* Bits of DownloadEventWait's result. */
#define DOWNLOAD_EVENT_NEW 0x01      /* new events were written */
#define DOWNLOAD_EVENT_PROGRESS 0x02 /* a task's progress changed */

/*
 * Opens the listening connection of the process (its own, beside the persistent one)
 * and starts listening. Returns 0, or -1. Calling it again while listening does nothing.
 */
TORVALE_API int DownloadEventListen(void) TORVALE_NOEXCEPT;

/*
 * Waits up to `timeout_ms` (negative: without end) for notifications on the listening
 * connection and takes all that arrived. Returns the DOWNLOAD_EVENT_* bits of what
 * arrived, 0 on time-out, or -1 (not listening, connection lost: listen again). It uses
 * the listening connection only, so it may wait on one thread while another thread
 * makes the process's other calls.
 */
TORVALE_API int DownloadEventWait(int timeout_ms) TORVALE_NOEXCEPT;

/* Closes the listening connection. */
TORVALE_API void DownloadEventUnlisten(void) TORVALE_NOEXCEPT;

/* Removes the events older than the retention, in batches. Returns the number
 * removed, or -1. */
TORVALE_API int DownloadEventPrune(void) TORVALE_NOEXCEPT;

/*
 * How the tasks this process adds from now on were added, as their "added" events say:
 * "rss", "watch", "link" or "file"; null or "" returns to what each task's row says.
 * Returns 0, or -1 (another text, no connection).
 */
TORVALE_API int DownloadEventOriginSet(const char *how) TORVALE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TORVALE_EVENT_H */
