// The stored queue rules, and the users' weights in the fair share.
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "schedule/schedule.h"
#include "torvale/task.h"
#include "torvale/user.h"

namespace {

constexpr char kLogUnit[] = "schedule";

// One statement against the table's one-row key, as the configuration is stored.
constexpr char kUpsert[] =
    "INSERT INTO download_rules (max_per_user, max_per_host, free_space_margin) VALUES (%d, "
    "%d, %d) ON CONFLICT ((true)) DO UPDATE SET max_per_user=EXCLUDED.max_per_user, "
    "max_per_host=EXCLUDED.max_per_host, free_space_margin=EXCLUDED.free_space_margin";
// The name is matched without regard to case and is escaped before it goes between the quotes.
constexpr char kSetWeight[] = "UPDATE user_setting SET weight=%d WHERE lower(username)=lower('%s')";
// The query clamps the stored weight to 1..1000, so a reader only sees values that
// DownloadUserWeightSet would accept.
constexpr char kGetWeight[] =
    "SELECT greatest(1, least(weight, 1000)) AS weight FROM user_setting WHERE "
    "lower(username)=lower('%s')";

constexpr int kMaxWeight = 1000;

} // namespace

extern "C" {

// read_rules returns 1 (a rule on) or 0 (all off), and both become 0 here; only -1 is passed on.
TORVALE_API int DownloadConfRulesGet(DownloadConfRules *rules) noexcept {
    if (rules == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1,
                            [&] { return torvale::schedule::read_rules(*rules) == -1 ? -1 : 0; });
}

TORVALE_API int DownloadConfRulesSet(const DownloadConfRules *rules) noexcept {
    // The caps and the margin must be at least 0, where 0 turns the rule off. The margin is a
    // percentage, so it is at most 100.
    if (rules == nullptr || rules->max_per_user < 0 || rules->max_per_host < 0 ||
        rules->free_space_margin < 0 || rules->free_space_margin > 100) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        std::string sql = torvale::db::format(kUpsert, rules->max_per_user, rules->max_per_host,
                                              rules->free_space_margin);
        if (torvale::db::write(TV_SITE, torvale::db::kExecFailed, sql) == -1)
            return -1;
        // The new rules are remembered only after the write succeeds, so selection uses them at
        // once. A failed write leaves the remembered rules as they were.
        torvale::schedule::remember_rules(*rules);
        return 0;
    });
}

TORVALE_API int DownloadUserWeightSet(const char *user, int weight) noexcept {
    if (!torvale::db::present(user) || weight < 1 || weight > kMaxWeight) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        // Returns write's row count, so 0 when the user has no settings row and -1 on failure.
        return torvale::db::write(
            TV_SITE, torvale::db::kExecFailed,
            torvale::db::format(kSetWeight, weight, torvale::db::escape(user).c_str()));
    });
}

TORVALE_API int DownloadUserWeightGet(const char *user) noexcept {
    if (!torvale::db::present(user)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result =
            torvale::db::query(TV_SITE, torvale::db::kColon,
                               torvale::db::format(kGetWeight, torvale::db::escape(user).c_str()));
        unsigned row = 0;
        // A user without a settings row and a failed query both give -1. Any weight that is read
        // is at least 1, so it cannot be mistaken for a failure.
        if (result == nullptr || !torvale::db::first_row(result.get(), row))
            return -1;
        return static_cast<int>(torvale::db::field_int(result.get(), row, "weight"));
    });
}

} // extern "C"
