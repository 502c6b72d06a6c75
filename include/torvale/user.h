/*
 * Torvale: the DownloadUser family: per-user settings.
 */
#ifndef TORVALE_USER_H
#define TORVALE_USER_H

#include "torvale/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Each function below takes the user's name, matched case-insensitively; a null or
 * empty name is refused with -1. A user's row is created by the first successful
 * DownloadUserShareSet or DownloadUserWatchInfoSet, for users the host knows only.
 */

/*
 * Stores `share` as the user's default destination share. Returns 0, or -1 (null or
 * empty arguments, a user the host does not know, a failing statement).
 */
TORVALE_API int DownloadUserShareSet(const char *user, const char *share) TORVALE_NOEXCEPT;

/*
 * Copies the user's default destination share into `share` (cut to size-1 bytes).
 * Returns 1 when copied and the user is enabled, 2 when copied and the user is
 * disabled, 0 when the user has no setting (the buffer is cleared), -1 on failure.
 */
TORVALE_API int DownloadUserShareGet(const char *user, char *share, int size) TORVALE_NOEXCEPT;

/*
 * Reads the user's watch-folder settings: copies the folder into `folder` (cut to
 * size-1 bytes) and sets *enabled and *delete_torrent to 1 or 0. Returns 1 when found,
 * 0 when the user has no setting (the buffer is cleared, the ints are left alone), -1
 * on failure (any null pointer, size below 1, a failing statement).
 */
TORVALE_API int DownloadUserWatchInfoGet(const char *user, int *enabled, int *delete_torrent,
                                         char *folder, int size) TORVALE_NOEXCEPT;

/*
 * Switches the user's watch folder on (enable non-zero: `folder` required, stored with
 * the delete-torrent flag) or off (enable 0: `folder` may be null; a stored folder and
 * flag are kept). The daemon takes, as root, the files it finds there as the user's
 * tasks: the folder must exist and lie in the user's home or in a share whose folder
 * the user may write, and it is stored resolved (no link, "." or ".." left in it).
 * Returns 0, or -1 (bad arguments, a user the host does not know, a folder refused, a
 * failing statement).
 */
TORVALE_API int DownloadUserWatchInfoSet(const char *user, int enable, int delete_torrent,
                                         const char *folder) TORVALE_NOEXCEPT;

/*
 * Tells whether `folder` is free to watch for this user: 1 when no other enabled user
 * watches that folder, 0 when one does, -1 on failure (null folder, a failing
 * statement). Folders that exist are compared by device and inode, so "/a/b/", "//a/b"
 * and a link to it are one folder; others by their bytes.
 */
TORVALE_API int DownloadCheckWatchfolder(const char *user, const char *folder) TORVALE_NOEXCEPT;

/*
 * Disables the user (disabled non-zero; also switches the watch folder off) or enables
 * the user again (the watch folder stays off). A user without a row is no failure.
 * Returns 0, or -1.
 */
TORVALE_API int DownloadUserDisable(const char *user, int disabled) TORVALE_NOEXCEPT;

/*
 * A user's weight in the fair share of running slots (1 to 1000; 1 for every user until
 * set): a user of weight 2 gets twice the running tasks of a user of weight 1 while both
 * have tasks waiting. Set returns the settings rows changed (0: the user has none), or
 * -1 (null or empty user, weight out of range, failing statement). Get returns the
 * weight, or -1 (no such user, failing statement).
 */
TORVALE_API int DownloadUserWeightSet(const char *user, int weight) TORVALE_NOEXCEPT;
TORVALE_API int DownloadUserWeightGet(const char *user) TORVALE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TORVALE_USER_H */
