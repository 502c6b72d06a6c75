// Session advisory locks held across several statements of the persistent connection.
#include <string>

#include "db/access.h"
#include "db/navodb.h"

namespace torvale::db {

namespace {

constexpr char kLock[] = "SELECT pg_advisory_lock(%d, %s) IS NOT NULL AS locked";
constexpr char kTryLock[] = "SELECT pg_try_advisory_lock(%d, %s) AS locked";
constexpr char kUnlock[] = "SELECT pg_advisory_unlock(%d, %s) AS unlocked";

constexpr Words kLockWords{"%s:%d Failed to connect to database", "%s:%d Failed to exec [%s] (%s)"};

} // namespace

SessionLock::SessionLock(Site site, int lock_class, std::string key, bool wait)
    : site_(site), class_(lock_class), key_(std::move(key)) {
    held_ = guarded(site_, false, [&] {
        Result result =
            query(site_, kLockWords, format(wait ? kLock : kTryLock, class_, key_.c_str()));
        unsigned row = 0;
        return result != nullptr && first_row(result.get(), row) &&
               field_text(result.get(), row, "locked")[0] == 't' && NAVODBPPin();
    });
}

SessionLock::~SessionLock() {
    if (!held_)
        return;
    // A lost session took the lock with it; a new one must not try to release it.
    if (!NAVODBPPinLost())
        guarded(site_, 0, [&] {
            query(site_, kLockWords, format(kUnlock, class_, key_.c_str()));
            return 0;
        });
    NAVODBPUnpin();
}

bool SessionLock::lost() const {
    return held_ && NAVODBPPinLost();
}

} // namespace torvale::db
