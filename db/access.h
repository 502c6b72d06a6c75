// What the library's units share on top of the database client: the one statement
// runner, the one escape, ownership guards for results and client-allocated texts, and
// statement formatting (whole, or into a checked fixed buffer).
//
// A unit runs a statement like this:
//
//     torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kParen, sql);
//     if (result == nullptr)
//         return -1; // "sysconf (42) Failed to exec [...] (server text)" is logged
//
// The messages are the system's own formats, in the unit's form; TV_SITE puts the
// unit's name and the caller's line in front of them.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "db/navodb.h"
#include "platform/log.h"
#include "torvale/database.h"

namespace torvale::db {

struct ResultFree {
    void operator()(DBResult_tag *r) const noexcept { NAVODBFreeResult(r); }
};
// A result set released on every path.
using Result = std::unique_ptr<DBResult_tag, ResultFree>;

struct ConnFree {
    void operator()(DBConn_tag *c) const noexcept { NAVODBClose(c); }
};
// A connection of the caller's own, beside the persistent one, closed on every path.
using Connection = std::unique_ptr<DBConn_tag, ConnFree>;

struct MemFree {
    void operator()(void *p) const noexcept { NAVODBFreemem(p); }
};
// A text or buffer from the client (escaped copies, built statements, blobs).
using Text = std::unique_ptr<char, MemFree>;
using Bytes = std::unique_ptr<unsigned char, MemFree>;

// What a unit says when a statement cannot run. `connect` takes the unit and the line;
// `exec` the unit, the line, then the statement and the server's error text, or only
// the server's text when `exec_names_statement` is false.
struct Words {
    const char *connect;
    const char *exec;
    bool exec_names_statement = true;
};

inline constexpr Words kParen{"%s (%d) Failed to connect to database",
                              "%s (%d) Failed to exec [%s] (%s)"};
inline constexpr Words kColon{"%s:%d Failed to connect to database",
                              "%s:%d Failed to exec [%s] (%s)"};
// Statements without a caller's text (whole-queue listings, totals) name only the error.
inline constexpr Words kParenQuery{"%s (%d) Failed to connect to database",
                                   "%s (%d) Failed to query database. (%s)", false};

// What the RSS units and the field writes add, in their unit, when a write fails.
inline constexpr char kExecFailed[] = "%s:%d Failed to exec [%s]";

// Brings a database of an older release up to this release's schema, once per process
// (its statements only ever add tables, columns and indexes, and keep every row). False
// when it cannot: statements that need what is new then fail with their own lines.
bool schema_ready() noexcept;

// The persistent connection, or null after `words.connect`.
DBConn_tag *connect(Site site, const Words &words) noexcept;
// A connection of the caller's own (nullptr after a line in `words`' form).
Connection connect_own(Site site, const Words &words) noexcept;

// Runs `sql` on `conn` and hands back its result set; null after `words.exec`.
Result query_on(DBConn_tag *conn, Site site, const Words &words, const char *sql) noexcept;

// Takes the persistent connection and runs `sql` on it: the result set, or null after
// the message of whichever step failed.
Result query(Site site, const Words &words, const char *sql) noexcept;
inline Result query(Site site, const Words &words, const std::string &sql) noexcept {
    return query(site, words, sql.c_str());
}

// As query, with at most `limit` rows from `offset` on.
Result query_limit(Site site, const Words &words, const char *sql, int limit, int offset) noexcept;

// A statement whose rows are not wanted, on the persistent connection: the number of
// rows it changed, or -1 after the message.
int command(Site site, const Words &words, const char *sql) noexcept;
inline int command(Site site, const Words &words, const std::string &sql) noexcept {
    return command(site, words, sql.c_str());
}

// A write through DownloadDBExec (or `exec`: DownloadDBExecNonPersistent), which logs
// the server's text in its own unit; on failure the caller's unit adds `failed` (unit,
// line, statement). Returns the rows changed, or -1.
using Exec = int (*)(const char *sql) noexcept;
int write(Site site, const char *failed, const char *sql, Exec exec = DownloadDBExec) noexcept;
inline int write(Site site, const char *failed, const std::string &sql) noexcept {
    return write(site, failed, sql.c_str());
}

// A session advisory lock (`lock_class`, `key`: an SQL expression of type integer) on
// the persistent connection, released on every path. The session is pinned while the
// lock is held, since a reconnect in between would drop the lock unnoticed. `wait`
// false tries once; held() tells whether the lock was taken.
class SessionLock {
  public:
    SessionLock(Site site, int lock_class, std::string key, bool wait);
    ~SessionLock();
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
    bool held() const { return held_; }
    // Whether the session holding the lock was lost: what it guarded is no longer held.
    bool lost() const;

  private:
    Site site_;
    int class_;
    std::string key_;
    bool held_ = false;
};

// The first row of `result` in `row`; false when it has none.
bool first_row(DBResult_tag *result, unsigned &row) noexcept;

// A required text argument: given and not empty.
inline bool present(const char *text) noexcept {
    return text != nullptr && text[0] != '\0';
}

// A statement formatted whole, however long its texts. Throws std::bad_alloc, also for
// a text past INT_MAX bytes, which the client could not send.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A statement of bounded size formatted into `out` of `size` bytes. A text that would
// not fit is never sent cut (a cut "task_id=12345" is "task_id=1"): the call logs
// "Statement does not fit" at `site` and returns false.
bool format_fixed(Site site, char *out, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));

// `text` escaped for use between single quotes. Every statement runs with
// standard_conforming_strings on (the client puts it back should a caller's statement
// turn it off), so only quotes are doubled. Throws std::bad_alloc, also when the escaped
// form would pass INT_MAX bytes, more than any statement can carry.
std::string escape(const char *text);

// An integer field, 0 when NULL (or missing).
long long field_int(const DBResult_tag *result, unsigned row, const char *column) noexcept;

// A text field, "" when NULL.
inline const char *field_text(const DBResult_tag *result, unsigned row,
                              const char *column) noexcept {
    const char *v = NAVODBFetchField(result, row, column);
    return v != nullptr ? v : "";
}

// A size for a "%d" in a message: sizes past INT_MAX read as INT_MAX.
inline int logged_size(unsigned long long n) noexcept {
    return n > 2147483647ULL ? 2147483647 : static_cast<int>(n);
}

// Copies `text` into `out` of `size` bytes, cut to fit and always terminated.
void copy_text(char *out, size_t size, const char *text) noexcept;

} // namespace torvale::db
