// The schema of this release, applied to a database that an older one made.
#include <atomic>
#include <string>

#include "db/access.h"
#include "schema_sql.h"

namespace {

constexpr char kLogUnit[] = "schema";

// The last object the schema makes: present only once all of it was applied, since the
// text runs as one transaction.
constexpr char kProbe[] = "SELECT to_regclass('download_schedule_ready_idx') IS NOT NULL AS ready";
// Two processes upgrading at once take turns (the lock ends with the transaction).
constexpr char kSerialize[] = "SELECT pg_advisory_xact_lock(1414944339, 0);\n";

std::atomic<bool> g_ready{false};

bool current() {
    torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon, kProbe);
    unsigned row = 0;
    return result != nullptr && torvale::db::first_row(result.get(), row) &&
           torvale::db::field_text(result.get(), row, "ready")[0] == 't';
}

} // namespace

namespace torvale::db {

bool schema_ready() noexcept {
    if (g_ready.load())
        return true;
    return guarded(TV_SITE, false, [] {
        if (!current() && command(TV_SITE, kColon, std::string(kSerialize) + kSchemaSql) == -1)
            return false;
        g_ready = true;
        return true;
    });
}

} // namespace torvale::db
