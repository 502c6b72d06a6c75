// Our stand-ins for the platform's core C services: the last-error code, string
// lists, tokenising, key-value files and program execution. Internal: linked into
// libtorvale.so, not exported (NLIBCErrGet/NLIBCErrSet aside, declared in
// torvale/utils.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "torvale/utils.h"

// Last-error codes this layer leaves behind a failure (read with NLIBCErrGet). Feed
// updates leave their own 0x0B00 and 0x4000.
inline constexpr int kNavoErrSystem = 0x0100;      // a system call failed
inline constexpr int kNavoErrNoMemory = 0x0200;    // out of memory
inline constexpr int kNavoErrBadParam = 0x0D00;    // a missing or malformed argument
inline constexpr int kNavoErrNoSuchUser = 0x1D00;  // the name service knows no such user
inline constexpr int kNavoErrNoSuchShare = 0x2200; // the shares registry holds no such share
inline constexpr int kNavoErrChildFailed = 0x2A00; // a program could not run or failed

// ---- String lists -----------------------------------------------------------------

// A growable list of texts. The capacity given to NLIBCSzListAlloc is only the first
// reservation: the list grows as texts are pushed.
struct NLIBCSzList {
    std::vector<std::string> items;
};

// A new empty list, released with NLIBCSzListFree; null on failure.
NLIBCSzList *NLIBCSzListAlloc(int capacity) noexcept;
void NLIBCSzListFree(NLIBCSzList *list) noexcept;
// The number of texts in the list (0 for null).
int NLIBCSzListCount(const NLIBCSzList *list) noexcept;
// The text at `index`, valid until the list changes; null when out of range.
const char *NLIBCSzListGet(const NLIBCSzList *list, int index) noexcept;
// Appends a copy of `text`. Returns 0, or -1 (null argument, no memory).
int NLIBCSzListPush(NLIBCSzList *list, const char *text) noexcept;

// Appends the non-empty pieces of `text` between any of the `delims` bytes, in order.
// Returns the number appended, or -1 (null argument, no memory).
int NLIBCStrTok(const char *text, const char *delims, NLIBCSzList *list) noexcept;

namespace torvale::platform {
struct SzListFree {
    void operator()(NLIBCSzList *l) const noexcept { NLIBCSzListFree(l); }
};
using SzList = std::unique_ptr<NLIBCSzList, SzListFree>;
} // namespace torvale::platform

// ---- Key-value files --------------------------------------------------------------
//
// One key a line, `key="value"`; other lines are kept as they are. A key is matched
// whole at the start of its line.

// Copies the first value of `key` into `buf` (cut to size-1 bytes). Returns 1 when found,
// 0 when the key (or the whole file) is absent, -1 on failure (bad arguments, a file
// that cannot be read). `flags` must be 0.
int NLIBCFileGetKeyValue(const char *file, const char *key, char *buf, int size,
                         int flags) noexcept;

// Writes `key` with `value` using `line_format`, which holds two "%s" (key, value) and
// nothing else but "%%". The line replaces the key's first line (later ones are
// dropped) or is appended. The file is replaced whole (temporary file, fsync, rename),
// so readers see the old file or the new one; writers in other processes are
// serialised through a lock on the directory. Keys may not hold '=', keys and values
// may not hold line breaks. Returns 0, or -1.
int NLIBCFileSetKeyValue(const char *file, const char *key, const char *value,
                         const char *line_format) noexcept;

// Non-zero when `key` holds exactly `value`. `flags` must be 0.
int NLIBCFileCheckKeyValue(const char *file, const char *key, const char *value,
                           int flags) noexcept;

// ---- Program execution ------------------------------------------------------------
//
// The child's standard input, output and error are /dev/null, SIGCHLD is at its default
// and the caller's signal mask is restored in it. Whatever the caller did with SIGCHLD
// (ignored it, set SA_NOCLDWAIT, installed a handler that reaps), the program is waited
// for: SIGCHLD is blocked and its disposition made waitable for the length of the call,
// as system(3) does. A program that exits with 0 gives 0; one that cannot be started, is
// killed or cannot be waited for gives -1 (also one that another thread's handler
// reaped: the mask is the calling thread's, as with system(3)); any other exit gives its
// status.

// Runs `program` with up to four texts (ended by a null pointer) and waits.
int NLIBCExec(const char *program, ...) noexcept;
// Runs `program` with `argv` (its first element the program, ended by a null pointer).
// With `wait` 0 returns 0 once started, and the caller reaps the child.
int NLIBCExecv(const char *program, const char *const argv[], int wait) noexcept;

// Runs `program` with `argv` in a process of its own that nobody has to wait for: the
// process that starts it ends at once (and is reaped here), so the program's parent is
// init. Returns 0 once it is on its way, -1 when it could not be forked.
int NLIBCExecDetached(const char *program, const char *const argv[]) noexcept;

namespace torvale::platform {

// Bounds on one run of a program, and where it runs.
struct RunLimits {
    int seconds = 0;                       // ended with SIGKILL past this; 0: no deadline
    unsigned long long max_file_bytes = 0; // the largest file it may write; 0: no bound
    int dir_fd = -1;                       // its working directory; -1: the caller's
};

// How a run ended.
struct RunEnd {
    int status = -1;        // as NLIBCExecv gives it
    bool timed_out = false; // ended at the deadline
    bool too_large = false; // stopped when a file it wrote passed max_file_bytes
};

// Runs `program` with `argv` within `limits` and waits for it.
RunEnd run(const char *program, const char *const argv[], const RunLimits &limits) noexcept;

// As NLIBCExecDetached, in the working directory `dir_fd`.
int run_detached(const char *program, const char *const argv[], int dir_fd) noexcept;

} // namespace torvale::platform
