/*
 * Torvale: the DownloadUtils family: host utilities: links, file names, storage, shares,
 * notifications.
 */
#ifndef TORVALE_UTILS_H
#define TORVALE_UTILS_H

#include "torvale/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Link classification and file names ------------------------------------------- */

/* 1 when the link begins "magnet:?" (letter case ignored), else 0. */
TORVALE_API int DownloadUtilsIsMagnetLink(const char *link) TORVALE_NOEXCEPT;

/* 1 for a link beginning "ftps://", 2 for "sftp://" (letter case ignored), else 0. */
TORVALE_API int DownloadUtilsIsFTPEncrptionLink(const char *link) TORVALE_NOEXCEPT;

/*
 * Finds a name in `dir` that does not exist yet: "dir/name" when free, else the name
 * numbered before its last extension ("movie1.avi", "a.tar1.gz", "README1", "1.hidden"),
 * counting up from 1. Names are cut to 1023 bytes. Writes the path into `out` of `size`
 * bytes. Returns 0, or -1 when an argument is null or size below 1 (`out` left alone)
 * or a candidate does not fit in `out` (`out` cleared).
 */
TORVALE_API int NAVODLValidateFilename(char *out, int size, const char *dir,
                                       const char *name) TORVALE_NOEXCEPT;

/* ---- Platform last-error code ------------------------------------------------------ */

/* The calling thread's last platform error code (feed updates leave 0x0B00, 0x4000). */
TORVALE_API int NLIBCErrGet(void) TORVALE_NOEXCEPT;
TORVALE_API void NLIBCErrSet(int code) TORVALE_NOEXCEPT;

/* ---- Storage ------------------------------------------------------------------------ */

/*
 * Whether `size` more bytes fit the user quota of `uid` on the volume holding `path`
 * (an absolute data path such as /volume1/video/film). Returns 0 when they fit, when
 * the volume is an external disk (/volumeUSB..., /volumeSATA...), or when no quota can
 * be read for the user; -1 when they would pass the hard limit (reaching it exactly is
 * allowed), for a negative uid or null path, when the volume is not in the mount
 * table, and for a path whose text does not name its volume (a ".", ".." or empty
 * component) or that leads off the volume its text names (a link to another device).
 */
TORVALE_API int NAVOQuotaCheck(int uid, const char *path, unsigned long long size) TORVALE_NOEXCEPT;

/*
 * The package's temporary download directory: the target of the link
 * /var/services/download, which must be a directory on a volume mounted read-write.
 * Copies it into `buf` of `size` bytes (4096 is enough). Returns 0, or -1 (null buffer,
 * size below 1, missing link, a target that is no directory, does not fit or sits on
 * a read-only or unknown volume).
 */
TORVALE_API int GetTmpDownloadDir(char *buf, int size) TORVALE_NOEXCEPT;

/*
 * Removes `path` and everything below it (rm -rf; the path is one argument, never shell
 * text). The path is walked without following a link that a user could have planted
 * (only the host's own, owned by root in directories only root can write); a path with
 * such a link on the way, a trailing "/", an empty, "." or ".." component is refused.
 * A last component that is a link is removed itself, never what it points to. With
 * `background` zero the removal has ended when the call returns; otherwise it goes on
 * in a process of its own and the call returns at once. Returns 0, or -1 (null or empty
 * path, a refused path, removal failed, or the removal could not be started).
 */
TORVALE_API int RemoveTaskTemp(const char *path, int background) TORVALE_NOEXCEPT;

/* ---- Shares, ownership, settings, programs ------------------------------------------ */

/*
 * The name of the share holding `path`: an absolute data path (/volume1/video/film gives
 * "video", /volume1/homes/alice gives "home"; on an external disk the share mounted at
 * /volumeUSB1/usbshare1 and so on) or a share-relative one ("video/film" gives "video").
 * Copies it into `buf` of `size` bytes. Returns 0, or -1 (null argument, size below 1,
 * a share-relative name that does not fit, a path without share, no share found, a
 * path with a ".", ".." or empty component, which does not name its share by its text).
 */
TORVALE_API int DownloadUtilsGetShareNameByPath(const char *path, char *buf,
                                                int size) TORVALE_NOEXCEPT;

/* 1 when the share holding `path` is encrypted, and for a path with a ".", ".." or empty
 * component (its text does not tell its share: callers refuse encrypted shares); 0 when
 * not, for homes and external disks, and when no share can be found. */
TORVALE_API int DownloadUtilsIsEncryptShare(const char *path) TORVALE_NOEXCEPT;

/*
 * Gives `path` and everything below it to `user` and the user's primary group, as
 * chown -R would, but safely as root on folders that users may write: the path is
 * walked without following a link that a user could have planted (as RemoveTaskTemp
 * does), links inside the tree get the new owner themselves and are never followed, no
 * other file system is entered, and a file with more than one name is left as it is.
 * Nothing is changed, and 0 returned, on file systems without owners per file (FAT and
 * NTFS families). Returns 0, or -1 (null path, a path beginning with '-', a refused
 * path, unknown file system or user, or something left unchanged: the log names it).
 */
TORVALE_API int DownloadUtilsChangeOwner(const char *path, const char *user) TORVALE_NOEXCEPT;

/*
 * The value of `key` in the package settings file, or `def` (null: "") when the key is
 * absent or the file unreadable, copied into `buf` of `size` bytes (cut to fit).
 */
TORVALE_API void SettingsGetKeyValue(const char *key, const char *def, char *buf,
                                     int size) TORVALE_NOEXCEPT;

/*
 * Runs `program` with `argv` (its first element the program path, ended by a null
 * pointer), standard input, output and error on /dev/null. With `wait` non-zero waits
 * and returns the exit status (0 to 255), or -1 when the program could not be started or
 * was killed; with `wait` zero returns 0 once it is started, and the caller reaps the
 * child. While the call runs, SIGCHLD's SA_NOCLDWAIT is cleared, so that the child can
 * be waited for; it is set again before the call returns when it was set.
 */
TORVALE_API int NAVOExec(const char *program, const char *const argv[], int wait) TORVALE_NOEXCEPT;

/* ---- Notifications -------------------------------------------------------------------- */

/*
 * Tells `user` that the download `name`, saved under `path`, has finished: by mail
 * (the package mailer) and as a desktop notice, each when the package settings switch
 * it on (the aMule keys when `client` is "eMule", letter case ignored). Returns 0, also
 * when a notice could not be sent (the log says why), or -1 when an argument is null.
 */
TORVALE_API int DownloadUtilsSendEmail(const char *user, const char *name, const char *path,
                                       const char *client) TORVALE_NOEXCEPT;

/*
 * As DownloadUtilsSendEmail, and tells what was done: a set of the bits below (0 when
 * both notices are switched off), or -1 when an argument is null or the call failed.
 * A notice switched on but not sent (no share for `path`, the program failed) has its
 * _ON bit without its _SENT bit; the log says why.
 */
#define DOWNLOAD_NOTICE_MAIL_ON 0x1
#define DOWNLOAD_NOTICE_MAIL_SENT 0x2
#define DOWNLOAD_NOTICE_DESKTOP_ON 0x4
#define DOWNLOAD_NOTICE_DESKTOP_SENT 0x8
TORVALE_API int DownloadUtilsNotify(const char *user, const char *name, const char *path,
                                    const char *client) TORVALE_NOEXCEPT;

/* Hands the finished file or folder `path` (links followed) to media and file indexing.
 * Returns 0, or -1 (no such path, neither a file nor a directory, the request could not
 * be queued). */
TORVALE_API int DownloadUtilsNotifyIndexing(const char *path) TORVALE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TORVALE_UTILS_H */
