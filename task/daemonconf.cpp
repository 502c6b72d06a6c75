// The daemon's stored settings and its notes on tasks.
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/daemon.h"

namespace {

constexpr char kLogUnit[] = "daemonconf";

constexpr char kGetConf[] =
    "SELECT max_active, rate_limit_kib, alt_rate_limit_kib FROM download_daemon_conf LIMIT 1";
constexpr char kSetConf[] =
    "INSERT INTO download_daemon_conf (max_active, rate_limit_kib, alt_rate_limit_kib) VALUES "
    "(%d, %d, %d) ON CONFLICT ((true)) DO UPDATE SET max_active=EXCLUDED.max_active, "
    "rate_limit_kib=EXCLUDED.rate_limit_kib, alt_rate_limit_kib=EXCLUDED.alt_rate_limit_kib";
constexpr char kGetNote[] = "SELECT state, reason, error FROM download_task_note WHERE task_id=%d";
// Only for a task that exists, so a note never outlives its task's row.
constexpr char kSetNote[] =
    "INSERT INTO download_task_note (task_id, state, reason, error) SELECT task_id, '%s', "
    "'%s', '%s' FROM download_queue WHERE task_id=%d ON CONFLICT (task_id) DO UPDATE SET "
    "state=EXCLUDED.state, reason=EXCLUDED.reason, error=EXCLUDED.error";

// The max_active reported when no row is stored; both rate limits then read 0.
constexpr int kDefaultMaxActive = 3;

// A null text is stored as "". Every text is escaped because it goes between quotes in the
// statement.
std::string escaped(const char *text) {
    return torvale::db::escape(text != nullptr ? text : "");
}

// A null buffer is skipped, so a caller may ask for only some of the three texts.
void copy_out(char *out, int size, const char *text) {
    if (out != nullptr)
        torvale::db::copy_text(out, static_cast<size_t>(size), text);
}

} // namespace

extern "C" {

TORVALE_API int DownloadDaemonConfGet(DownloadDaemonConf *conf) noexcept {
    if (conf == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon, kGetConf);
        if (result == nullptr)
            return -1;
        *conf = DownloadDaemonConf{kDefaultMaxActive, 0, 0};
        unsigned row = 0;
        // Without a row the defaults stand and the call returns 0. A failed query returns -1 and
        // leaves conf untouched.
        if (torvale::db::first_row(result.get(), row)) {
            conf->max_active =
                static_cast<int>(torvale::db::field_int(result.get(), row, "max_active"));
            conf->rate_limit_kib =
                static_cast<int>(torvale::db::field_int(result.get(), row, "rate_limit_kib"));
            conf->alt_rate_limit_kib =
                static_cast<int>(torvale::db::field_int(result.get(), row, "alt_rate_limit_kib"));
        }
        return 0;
    });
}

TORVALE_API int DownloadDaemonConfSet(const DownloadDaemonConf *conf) noexcept {
    // Each value must be 0 or more; no upper bound is checked.
    if (conf == nullptr || conf->max_active < 0 || conf->rate_limit_kib < 0 ||
        conf->alt_rate_limit_kib < 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        std::string sql = torvale::db::format(kSetConf, conf->max_active, conf->rate_limit_kib,
                                              conf->alt_rate_limit_kib);
        return torvale::db::write(TV_SITE, torvale::db::kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int DownloadTaskNoteSet(int task_id, const char *state, const char *reason,
                                    const char *error) noexcept {
    // Task id 0 is accepted; only negative ids are refused.
    if (task_id < 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        // The texts fill the three quoted slots of kSetNote in order, and the task id goes last.
        std::string sql =
            torvale::db::format(kSetNote, escaped(state).c_str(), escaped(reason).c_str(),
                                escaped(error).c_str(), task_id);
        // When no queue row has the id, the INSERT ... SELECT writes nothing and the call still
        // returns 0. A 0 therefore does not prove that a note was stored.
        return torvale::db::write(TV_SITE, torvale::db::kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int DownloadTaskNoteGet(int task_id, char *state, char *reason, char *error,
                                    int size) noexcept {
    // `size` is the capacity of each of the three buffers and must be at least 1.
    if (task_id < 0 || size < 1) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon,
                                                        torvale::db::format(kGetNote, task_id));
        if (result == nullptr)
            return -1;
        unsigned row = 0;
        bool found = torvale::db::first_row(result.get(), row);
        // When no note exists, every buffer given receives "" and the call returns 0; a return of
        // 1 means a note was found.
        copy_out(state, size, found ? torvale::db::field_text(result.get(), row, "state") : "");
        copy_out(reason, size, found ? torvale::db::field_text(result.get(), row, "reason") : "");
        copy_out(error, size, found ? torvale::db::field_text(result.get(), row, "error") : "");
        return found ? 1 : 0;
    });
}

} // extern "C"
