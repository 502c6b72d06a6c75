// The database access layer: the one connection every unit takes, the one statement
// runner (connect, run, log in the unit's words, hand back a guarded result), and the
// checked statement formatting.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

constexpr char kLogUnit[] = "database";

// Every connection: the client's default host, account "admin", database "download".
constexpr const char *kHost = nullptr;
constexpr char kUser[] = "admin";
constexpr const char *kPassword = nullptr;
constexpr char kDatabase[] = "download";

// A statement as a line names it: a long one (a merge of thousands of rows) cut to its
// first kLoggedBytes, with its length, so that one failure is not megabytes of log.
constexpr size_t kLoggedBytes = 1024;
// A password in an address it holds (a feed's) is shown as "***".
struct Logged {
    // Cuts the statement to kLoggedBytes and marks the cut with "...", then masks it; a 5000-byte
    // statement logs as its first 1024 bytes, "..." and " (5000 bytes)". If memory runs out while
    // masking, a fixed text stands in, so a failure is still logged.
    explicit Logged(const char *sql) noexcept {
        size_t len = std::strlen(sql);
        std::snprintf(cut, sizeof cut, "%.*s%s", static_cast<int>(kLoggedBytes), sql,
                      len > kLoggedBytes ? "..." : "");
        try {
            shown = torvale::platform::masked_addresses(cut);
            if (len > kLoggedBytes)
                shown += " (" + std::to_string(len) + " bytes)";
            text = shown.c_str();
        } catch (const std::bad_alloc &) {
            text = "(a statement that could not be shown)";
        }
    }
    // Points into `shown` or at the fallback literal, so it is valid only while this object lives;
    // a temporary Logged in a call lasts until that call returns.
    const char *text = nullptr;
    // Room for 1024 bytes, the three dots and the terminator.
    char cut[kLoggedBytes + 8] = {};
    std::string shown;
};

// The unit's words choose whether the line names the statement. The server's error text goes
// through Logged too, so it is cut and masked like the statement.
void exec_failed(torvale::Site site, const torvale::db::Words &words, const char *sql,
                 DBConn_tag *conn) noexcept {
    if (words.exec_names_statement)
        torvale::log_error(words.exec, site.unit, site.line, Logged(sql).text,
                           Logged(NAVODBErrorGet(conn)).text);
    else
        torvale::log_error(words.exec, site.unit, site.line, Logged(NAVODBErrorGet(conn)).text);
}

// Returns the affected-row count the server reports, or -1 when the statement failed. A statement
// that reports no count gives 0.
int command_on(DBConn_tag *conn, torvale::Site site, const torvale::db::Words &words,
               const char *sql) noexcept {
    torvale::db::Result result = torvale::db::query_on(conn, site, words, sql);
    if (result == nullptr)
        return -1;
    return static_cast<int>(NAVODBAffectedRows(conn, result.get()));
}

} // namespace

namespace torvale::db {

// The calling thread's persistent connection, which the caller must not close. It is null when it
// cannot be opened or when a pinned session was lost.
DBConn_tag *connect(Site site, const Words &words) noexcept {
    DBConn_tag *conn = DownloadDBConnect();
    if (conn == nullptr)
        log_error(words.connect, site.unit, site.line);
    return conn;
}

// A private connection: the Connection it comes in owns it.
Connection connect_own(Site site, const Words &words) noexcept {
    Connection conn(NAVODBConnect(kHost, kUser, kPassword, kDatabase));
    if (conn == nullptr)
        log_error(words.connect, site.unit, site.line);
    return conn;
}

Result query_on(DBConn_tag *conn, Site site, const Words &words, const char *sql) noexcept {
    DBResult_tag *raw = nullptr;
    // On failure `raw` is still null, so freeing it is harmless. It is released before logging so
    // no path keeps a failed result.
    if (NAVODBExecute(conn, sql, &raw) == -1) {
        NAVODBFreeResult(raw);
        exec_failed(site, words, sql, conn);
        return nullptr;
    }
    return Result(raw);
}

Result query(Site site, const Words &words, const char *sql) noexcept {
    DBConn_tag *conn = connect(site, words);
    return conn != nullptr ? query_on(conn, site, words, sql) : nullptr;
}

Result query_limit(Site site, const Words &words, const char *sql, int limit, int offset) noexcept {
    DBConn_tag *conn = connect(site, words);
    if (conn == nullptr)
        return nullptr;
    DBResult_tag *raw = nullptr;
    // Same handling as query_on, but " LIMIT limit OFFSET offset" is appended to the statement.
    if (NAVODBSelectLimit(conn, sql, limit, offset, &raw) == -1) {
        NAVODBFreeResult(raw);
        exec_failed(site, words, sql, conn);
        return nullptr;
    }
    return Result(raw);
}

int command(Site site, const Words &words, const char *sql) noexcept {
    DBConn_tag *conn = connect(site, words);
    return conn != nullptr ? command_on(conn, site, words, sql) : -1;
}

// `exec` is the caller's runner. The statement is logged under the caller's `failed` text only
// when it returns -1.
int write(Site site, const char *failed, const char *sql, Exec exec) noexcept {
    int rc = exec(sql);
    if (rc == -1)
        log_error(failed, site.unit, site.line, Logged(sql).text);
    return rc;
}

// Takes the next row from the result's own position, not always the first. Repeated calls walk the
// rows and give false when none are left.
bool first_row(DBResult_tag *result, unsigned &row) noexcept {
    return NAVODBFetchRow(result, &row) != -1;
}

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The first vsnprintf uses up `ap`, so a copy is kept for the second pass that writes.
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0) {
        // Past INT_MAX bytes: an empty statement must never stand in for the real one.
        va_end(copy);
        throw std::bad_alloc();
    }
    std::string out(static_cast<size_t>(len), '\0');
    // Size plus one lets vsnprintf write its terminator into the string's own trailing byte. "%d"
    // with 42 measures 2, then writes "42" with size 3.
    std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
    va_end(copy);
    return out;
}

bool format_fixed(Site site, char *out, size_t size, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
    // A text of 20 characters in 16 bytes gives len 20, so it fails.
    if (len >= 0 && static_cast<size_t>(len) < size)
        return true;
    log_error("%s:%d Statement does not fit %d bytes [%s]", site.unit, site.line,
              static_cast<int>(size), out);
    // A cut statement must never run, so the buffer is emptied after logging what fit.
    out[0] = '\0';
    return false;
}

std::string escape(const char *text) {
    // A statement cannot pass INT_MAX bytes, so neither can a text escaped for one.
    size_t len = std::strlen(text);
    if (len > INT_MAX)
        throw std::bad_alloc();
    // Escaping only doubles quotes, so twice the length is enough. "O'Neil" (6 bytes) gets 12
    // bytes and shrinks to the 7 written.
    std::string out(2 * len, '\0');
    out.resize(static_cast<size_t>(NAVODBEscapeString(out.data(), text, len)));
    if (out.size() > INT_MAX)
        throw std::bad_alloc();
    return out;
}

long long field_int(const DBResult_tag *result, unsigned row, const char *column) noexcept {
    const char *v = NAVODBFetchField(result, row, column);
    // SQL NULL and an unknown column both read as 0, and so does text that is not a number.
    return v != nullptr ? std::strtoll(v, nullptr, 10) : 0;
}

void copy_text(char *out, size_t size, const char *text) noexcept {
    if (out == nullptr || size == 0)
        return;
    // At most size-1 bytes are copied and the result is always terminated. A null text gives an
    // empty one.
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace torvale::db

extern "C" {

TORVALE_API DBConn_tag *DownloadDBConnect(void) noexcept {
    return NAVODBPConnect(kHost, kUser, kPassword, kDatabase);
}

// Does nothing: the persistent connection stays with the thread's session.
TORVALE_API void DownloadDBClose(DBConn_tag *) noexcept {}

// Runs any statement on the persistent connection and returns its affected rows, or -1.
TORVALE_API int DownloadDBExec(const char *sql) noexcept {
    if (sql == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    DBConn_tag *conn = DownloadDBConnect();
    if (conn == nullptr) {
        TV_LOG("%s (%d) Failed to connect to database");
        return -1;
    }
    return command_on(conn, TV_SITE, torvale::db::kParen, sql);
}

TORVALE_API int DownloadDBExecNonPersistent(const char *sql) noexcept {
    if (sql == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    // The private connection is closed when `conn` goes out of scope on return.
    torvale::db::Connection conn(NAVODBConnect(kHost, kUser, kPassword, kDatabase));
    if (conn == nullptr) {
        TV_LOG("%s (%d) Failed to connect to database");
        return -1;
    }
    return command_on(conn.get(), TV_SITE, torvale::db::kParen, sql);
}

} // extern "C"
