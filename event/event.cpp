// The event journal: listing, waiting for what is new, pruning, and the origin of the
// tasks a process adds. The events themselves are written by the server's triggers.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <string>

#include "torvale/event.h"

#include "db/access.h"
#include "db/navodb.h"
#include "platform/log.h"
#include "rss/rss_internal.h"

namespace {

constexpr char kLogUnit[] = "event";

// The inner query keeps the newest matching rows (id descending, then the optional LIMIT) and the
// outer one turns them back to ascending id. With ids 1 to 10 after 0 and a limit of 3, the result
// is 8, 9, 10.
constexpr char kList[] =
    "SELECT * FROM (SELECT id, at, username, kind, coalesce(task_id, 0) AS task_id, title, "
    "detail FROM download_event WHERE id > %lld AND at >= %lld%s ORDER BY id DESC%s) e "
    "ORDER BY id";
// Both tests compare lower-cased names. The same escaped name fills both %s, so a caller formats
// it twice.
constexpr char kOfUser[] =
    " AND md5(lower(username)) = md5(lower('%s')) AND lower(username) = lower('%s')";
// Both channels arrive on the one listening connection; note tells them apart.
constexpr char kListen[] = "LISTEN torvale_events; LISTEN torvale_progress";
// The oldest ids are the oldest events: the batch is read off the primary key.
constexpr char kPrune[] = "DELETE FROM download_event WHERE id IN (SELECT id FROM download_event "
                          "WHERE at < %lld ORDER BY id LIMIT %d)";
// With false, set_config keeps the value for the rest of the session rather than only the current
// transaction. The origin is put in the literal as it is, so only the words DownloadEventOriginSet
// accepts ever reach it.
constexpr char kOrigin[] = "SELECT set_config('torvale.origin', '%s', false)";
constexpr char kOriginSetting[] = "torvale.origin";

// The stored setting is read with kRetentionDays as its default and kMaxRetentionDays as its upper
// bound.
constexpr char kRetentionKey[] = "download_event_days";
constexpr unsigned long long kRetentionDays = 90;
constexpr unsigned long long kMaxRetentionDays = 100 * 365;
// Small enough that a prune never holds many row locks at once or stalls the triggers.
constexpr int kPruneBatch = 5000;

// The listening connection of the process.
torvale::db::Connection g_listener;

// The flags are ORed together, so several notifications in one read add up. Any channel other than
// torvale_progress counts as a new event.
void note(const char *channel, void *context) {
    int &bits = *static_cast<int *>(context);
    bits |= std::strcmp(channel, "torvale_progress") == 0 ? DOWNLOAD_EVENT_PROGRESS
                                                          : DOWNLOAD_EVENT_NEW;
}

} // namespace

// The handle owns the result, the cursor row and the event that DownloadEventNext fills. The
// pointer Next returns is overwritten by the next call and is invalid after Close.
struct DownloadEventHandle {
    torvale::db::Result result;
    unsigned row = 0;
    DownloadEvent event{};
};

extern "C" {

// A null user lists every user's events, and a limit of zero or less lists all of them. On failure
// the result is null.
TORVALE_API DownloadEventHandle *DownloadEventOpen(const char *user, long long after_id,
                                                   long long since, int limit) noexcept {
    return torvale::guarded(TV_SITE, static_cast<DownloadEventHandle *>(nullptr), [&] {
        using torvale::db::escape;
        using torvale::db::format;
        std::string who;
        if (user != nullptr) {
            std::string name = escape(user);
            who = format(kOfUser, name.c_str(), name.c_str());
        }
        std::string cap = limit > 0 ? format(" LIMIT %d", limit) : "";
        auto handle = std::make_unique<DownloadEventHandle>();
        handle->result = torvale::db::query(
            TV_SITE, torvale::db::kColon, format(kList, after_id, since, who.c_str(), cap.c_str()));
        // The handle is released to the caller only on success; otherwise the unique_ptr frees it.
        return handle->result != nullptr ? handle.release() : nullptr;
    });
}

TORVALE_API const DownloadEvent *DownloadEventNext(DownloadEventHandle *handle) noexcept {
    using torvale::db::field_int;
    using torvale::db::field_text;
    // A nonzero return from NAVODBFetchRow ends the listing, and the caller gets null.
    if (handle == nullptr || NAVODBFetchRow(handle->result.get(), &handle->row) != 0)
        return nullptr;
    DBResult_tag *r = handle->result.get();
    unsigned row = handle->row;
    handle->event = DownloadEvent{field_int(r, row, "id"),
                                  field_int(r, row, "at"),
                                  field_text(r, row, "username"),
                                  field_text(r, row, "kind"),
                                  static_cast<int>(field_int(r, row, "task_id")),
                                  field_text(r, row, "title"),
                                  field_text(r, row, "detail")};
    return &handle->event;
}

TORVALE_API void DownloadEventClose(DownloadEventHandle *handle) noexcept {
    delete handle;
}

// Calling this again once a listener exists does nothing. LISTEN runs on a separate connection the
// function opens itself. If it fails, conn goes out of scope and g_listener stays empty.
TORVALE_API int DownloadEventListen(void) noexcept {
    if (g_listener != nullptr)
        return 0;
    torvale::db::Connection conn = torvale::db::connect_own(TV_SITE, torvale::db::kColon);
    if (conn == nullptr ||
        torvale::db::query_on(conn.get(), TV_SITE, torvale::db::kColon, kListen) == nullptr)
        return -1;
    g_listener = std::move(conn);
    return 0;
}

// Returns the DOWNLOAD_EVENT_ flags that arrived, 0 on timeout, or -1 when not listening or on
// error. A negative timeout waits with no limit.
TORVALE_API int DownloadEventWait(int timeout_ms) noexcept {
    if (g_listener == nullptr)
        return -1;
    int bits = 0;
    // What arrived with an earlier answer is already read: take it before waiting.
    if (NAVODBNotifications(g_listener.get(), note, &bits) == -1) {
        TV_LOG("%s (%d) Lost the listening connection");
        g_listener.reset();
        return -1;
    }
    if (bits != 0)
        return bits;
    // Input that holds no notification (the server's goodbye before it closes, say)
    // does not end the wait: the time left is waited again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // -1 makes poll wait with no limit. Otherwise the time left is recomputed on each pass and
        // clamped at 0.
        int left = -1;
        if (timeout_ms >= 0)
            left = static_cast<int>(
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count()));
        pollfd waiting{NAVODBSocket(g_listener.get()), POLLIN, 0};
        int ready = poll(&waiting, 1, left);
        // After an interrupted poll the loop goes round again with the remaining time.
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1) {
            TV_LOG("%s (%d) Failed to wait for notifications");
            return -1;
        }
        if (ready == 0)
            return 0;
        if (NAVODBNotifications(g_listener.get(), note, &bits) == -1) {
            TV_LOG("%s (%d) Lost the listening connection");
            g_listener.reset();
            return -1;
        }
        // When left was 0 the deadline has passed, so the wait ends even if no flag came.
        if (bits != 0 || left == 0)
            return bits;
    }
}

// After this, DownloadEventWait returns -1 until DownloadEventListen is called again.
TORVALE_API void DownloadEventUnlisten(void) noexcept {
    g_listener.reset();
}

// Batches are deleted until one removes fewer than kPruneBatch rows, and the sum is returned. For
// 12000 old rows that is 5000, 5000 and 2000, giving 12000. An error in any batch returns -1, and
// the count of earlier batches is not reported.
TORVALE_API int DownloadEventPrune(void) noexcept {
    return torvale::guarded(TV_SITE, -1, [] {
        unsigned long long days =
            torvale::rss::package_setting(kRetentionKey, kRetentionDays, kMaxRetentionDays);
        // The cut-off is now minus days × 86400 seconds; 90 days is 7776000 seconds.
        long long before =
            static_cast<long long>(std::time(nullptr)) - static_cast<long long>(days) * 86400;
        std::string sql = torvale::db::format(kPrune, before, kPruneBatch);
        int removed = 0;
        for (;;) {
            int n = torvale::db::command(TV_SITE, torvale::db::kColon, sql);
            if (n == -1)
                return -1;
            removed += n;
            if (n < kPruneBatch)
                return removed;
        }
    });
}

// Only an empty text or one of the four names passes, and a null how counts as empty. An empty
// origin is kept as a null setting.
TORVALE_API int DownloadEventOriginSet(const char *how) noexcept {
    const char *known[] = {"rss", "watch", "link", "file"};
    std::string origin = how != nullptr ? how : "";
    bool ok = origin.empty();
    for (const char *k : known)
        ok = ok || origin == k;
    if (!ok) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        if (torvale::db::query(TV_SITE, torvale::db::kColon,
                               torvale::db::format(kOrigin, origin.c_str())) == nullptr)
            return -1;
        // A session the server ends in the middle of an RSS evaluation is replaced: the
        // new one must still say where the tasks come from.
        return NAVODBPKeepSetting(kOriginSetting, origin.empty() ? nullptr : origin.c_str()) ? 0
                                                                                             : -1;
    });
}

} // extern "C"
