// What each user's filters queued: the keys that name a download, and the history that
// remembers them after the task is gone.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/access.h"

namespace torvale::rss {

// A key that names a download ("btih:...", "guid:...", "url:..."), within `scope`: the
// feed's address for a guid that is no permalink, else "".
struct HistoryKey {
    std::string key, scope;
    bool operator<(const HistoryKey &o) const {
        return key < o.key || (key == o.key && scope < o.scope);
    }
};

// The info-hash of a magnet link in lower-case hex, from 40 hex digits or 32 base32
// letters; "" when the link has none, or a malformed one.
std::string magnet_btih(const std::string &url);

// `url` with scheme and host in lower case, the scheme's default port, the fragment and
// (for http, https and ftp) nothing else changed; an empty path becomes "/".
std::string normal_url(const std::string &url);

// The keys of an item of the feed at `feed_url`.
std::vector<HistoryKey> item_keys(const std::string &url, const std::string &guid, bool permalink,
                                  const std::string &feed_url);

// A key found in a user's history: when it was first queued, and as which task.
struct HistoryHit {
    long long first_queued = 0;
    long long task_id = 0;
};

// The user's history rows among `keys`, and the user's tasks whose url is among `urls`
// (as "task:" and the url, with the task's id). False after a line when the look-up
// fails.
bool history_find(const std::string &user, const std::set<HistoryKey> &keys,
                  const std::set<std::string> &urls, std::map<HistoryKey, HistoryHit> &hits);

// Adds the user's task with `add` (0 or -1, as the task family) and remembers `keys` of
// its download, in one transaction: a crash leaves both or neither. The task's id, or -1
// after a line (the task is then not added). The title is kept cut to 1 KiB, keys and
// scopes past 512 bytes as a prefix and their sha256.
long long history_queue(const std::string &user, const std::vector<HistoryKey> &keys, int feed_id,
                        const std::string &title, const std::function<int()> &add);

// The keys that `key` may stand for: itself, and for a bare info-hash (40 hex digits or
// 32 base32 letters), magnet link or address also its "btih:" and "url:" forms.
std::vector<std::string> forms(const std::string &key);

// Removes the rows older than the retention of the package settings.
void history_prune();

// Holds a user's history while their items are decided, so that two updaters deciding
// the same release from two feeds at once queue it once.
class UserLock : public db::SessionLock {
  public:
    explicit UserLock(const std::string &user);
};

} // namespace torvale::rss
