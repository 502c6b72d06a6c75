// The system download configuration: the one row of `sysconf`.
#include <cstring>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/task.h"

namespace {

constexpr char kLogUnit[] = "sysconf";

constexpr char kSelect[] = "SELECT * FROM sysconf";
// One statement, so that two processes storing at once cannot both insert: the table's
// one-row key turns the second insert into the update.
constexpr char kUpsert[] =
    "INSERT INTO sysconf(download_enabled, download_when, download_order,seeding_ratio,"
    "seeding_interval) VALUES(%d, '%s', %d, %d, %d) ON CONFLICT ((true)) DO UPDATE SET "
    "download_enabled=EXCLUDED.download_enabled, download_when=EXCLUDED.download_when, "
    "download_order=EXCLUDED.download_order, seeding_ratio=EXCLUDED.seeding_ratio, "
    "seeding_interval=EXCLUDED.seeding_interval";

// One less than the field's size, so at most that many characters of the schedule are taken.
constexpr size_t kWhenChars = sizeof(DownloadConf::download_when) - 1;

int conf_set(const DownloadConf &conf) {
    // The daemon's record may carry a schedule without a terminator: never read past
    // the field.
    std::string when(conf.download_when, strnlen(conf.download_when, kWhenChars));
    // download_enabled is always stored as 1, and conf.enabled is not read. The schedule is
    // escaped because it goes between quotes.
    std::string sql =
        torvale::db::format(kUpsert, 1, torvale::db::escape(when.c_str()).c_str(),
                            conf.download_order, conf.seeding_ratio, conf.seeding_interval);
    return torvale::db::command(TV_SITE, torvale::db::kParen, sql) == -1 ? -1 : 0;
}

int conf_get(DownloadConf &conf) {
    torvale::db::Result result =
        torvale::db::query_limit(TV_SITE, torvale::db::kParen, kSelect, 1, 0);
    if (result == nullptr)
        return -1;
    // An empty table is an error rather than a case for defaults: the call returns -1 and leaves
    // conf untouched.
    if (NAVODBNumRows(result.get()) <= 0) {
        TV_LOG("%s (%d) There is no system config in the database...why~~~");
        return -1;
    }
    unsigned row = 0;
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s (%d) Failed to fetch row...why~~~");
        return -1;
    }
    using torvale::db::field_int;
    // enabled is reported as 1 whatever the stored row holds.
    conf.enabled = 1;
    // The copy is bounded by the record's field size, whatever length of schedule is stored.
    torvale::db::copy_text(conf.download_when, sizeof conf.download_when,
                           torvale::db::field_text(result.get(), row, "download_when"));
    conf.download_order = static_cast<int>(field_int(result.get(), row, "download_order"));
    conf.seeding_ratio = static_cast<int>(field_int(result.get(), row, "seeding_ratio"));
    conf.seeding_interval = static_cast<int>(field_int(result.get(), row, "seeding_interval"));
    return 0;
}

} // namespace

extern "C" {

TORVALE_API int DownloadConfSet(const DownloadConf *conf) noexcept {
    if (conf == nullptr) {
        TV_LOG("%s (%d) Bad parameters.");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return conf_set(*conf); });
}

TORVALE_API int DownloadConfGet(DownloadConf *conf) noexcept {
    if (conf == nullptr) {
        TV_LOG("%s (%d) Bad parameter.");
        return -1;
    }
    return conf_get(*conf);
}

} // extern "C"
