// The download history of each user: keys of what their filters queued, kept after the
// tasks are gone, so that nothing is queued twice from any of their feeds.
#include "rss/rss_history.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "db/access.h"
#include "db/navodb.h"
#include "platform/log.h"
#include "platform/text.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_history";

// A key or scope as stored: one longer than 512 bytes becomes its first 96 characters,
// '#' and the sha256 of all its bytes in hex (at most 449 bytes), so that a row stays small
// however long the address it names. Shorter keys are stored as they are.
#define TV_STORED_KEY(x)                                                                           \
    "CASE WHEN octet_length(" x ") <= 512 THEN " x " ELSE left(" x ", 96) || '#' || "              \
    "encode(sha256(textsend(" x ")), 'hex') END"

// One index probe per key, however long the history: the fence (LIMIT 1) keeps the
// planner from scanning every row of the user to hash-join them (100 ms at 100,000 rows
// against 20 for 1500 probes). A long key stored whole by an older release is found too.
constexpr char kFind[] =
    "SELECT k.key, k.scope, h.first_queued, h.task_id FROM (VALUES %s) AS k(key, scope) CROSS "
    "JOIN LATERAL (SELECT " TV_STORED_KEY("k.key") " AS key, " TV_STORED_KEY(
        "k.scope") " AS scope) AS b CROSS JOIN LATERAL (SELECT first_queued, task_id FROM "
                   "rss_history WHERE lower(username)=lower('%s') AND md5(key) IN (md5(b.key), "
                   "md5(k.key)) AND key IN (b.key, k.key) AND md5(scope) IN (md5(b.scope), "
                   "md5(k.scope)) AND scope IN (b.scope, k.scope) LIMIT 1) AS h";
constexpr char kTasks[] = "SELECT url, max(task_id) AS task_id FROM download_queue WHERE "
                          "lower(username)=lower('%s') AND url IN (%s) GROUP BY url";
// The rows of the task this session has just added, in the transaction that added it.
constexpr char kRecord[] =
    "WITH t AS (SELECT currval(pg_get_serial_sequence('download_queue', 'task_id')) AS id), ins "
    "AS (INSERT INTO rss_history (username, key, scope, first_queued, task_id, feed_id, title) "
    "SELECT '%s', " TV_STORED_KEY("v.key") ", " TV_STORED_KEY(
        "v.scope") ", %lld, t.id, %d, '%s' FROM (VALUES %s) AS v(key, scope), t ON CONFLICT DO "
                   "NOTHING) SELECT id AS task_id FROM t";
constexpr char kList[] = "SELECT username, key, scope, first_queued, task_id, feed_id, title FROM "
                         "rss_history %s ORDER BY first_queued DESC, key %s %s";
constexpr char kCount[] = "SELECT count(*) AS total FROM rss_history %s";
constexpr char kOfUser[] = " WHERE lower(username)=lower('%s') ";
// The key as given and the keys the history stores for it (see forms()).
constexpr char kForget[] =
    "DELETE FROM rss_history WHERE lower(username)=lower('%s') AND md5(key) IN (SELECT "
    "md5(k) FROM (VALUES %s) AS f(key), LATERAL (VALUES (f.key), (" TV_STORED_KEY(
        "f.key") ")) AS s(k)) AND key IN (SELECT k FROM (VALUES %s) AS f(key), LATERAL (VALUES "
                 "(f.key), (" TV_STORED_KEY("f.key") ")) AS s(k))";
constexpr char kForgetAll[] = "DELETE FROM rss_history WHERE lower(username)=lower('%s')";
constexpr char kPrune[] = "DELETE FROM rss_history WHERE first_queued < %lld";
constexpr int kLockClass = 0x54564855;
constexpr char kBegin[] = "BEGIN";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";

constexpr char kRetentionKey[] = "download_rss_history_days";
constexpr unsigned long long kRetentionDays = 365;
constexpr unsigned long long kMaxRetentionDays = 100 * 365;

constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

using torvale::db::escape;
using torvale::db::format;

// Lower-cases byte by byte, casting through unsigned char so that bytes of 0x80 and above never
// reach std::tolower as negative values.
std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of the query parameter `name` (case ignored) of `url`, "" when absent.
std::string parameter(const std::string &url, const char *name) {
    // Scans from the '?' and then from each '&'; without a '?' the loop never runs and the result
    // is "". The size test leaves room for the '=' after the name, so "xt" matches "?xt=..." but
    // not a trailing "?xt".
    size_t query = url.find('?');
    size_t n = std::strlen(name);
    for (size_t at = query; at != std::string::npos && at < url.size(); at = url.find('&', at)) {
        ++at;
        if (url.size() - at > n && strncasecmp(url.c_str() + at, name, n) == 0 &&
            url[at + n] == '=') {
            size_t start = at + n + 1;
            // With no later '&', find gives npos, and npos - start still reaches past the end, so
            // substr takes the rest of the url.
            return url.substr(start, url.find('&', start) - start);
        }
    }
    return "";
}

// 32 letters of RFC 4648 base32 as 40 hex digits; "" when they are not base32.
std::string base32_hex(const std::string &text) {
    // Each letter adds 5 bits and each hex digit takes 4, so 32 letters (160 bits) give exactly 40
    // digits; at most 8 bits are held at once, so bits shifted out of the 64-bit word are never
    // needed. Example "CA": C=2 gives "1" with 1 bit left over; A=0 makes bits 64 with 6 held,
    // giving (64>>2)&0xf = 0, so "10".
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    unsigned long long bits = 0;
    int held = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a'
                : c >= '2' && c <= '7' ? c - '2' + 26
                                       : -1;
        if (v < 0)
            return "";
        bits = (bits << 5) | static_cast<unsigned>(v);
        held += 5;
        while (held >= 4) {
            held -= 4;
            hex += kHex[(bits >> held) & 0xf];
        }
    }
    return hex;
}

// An empty port counts as the default, so "host:" is written back as "host".
bool default_port(const std::string &scheme, const std::string &port) {
    return port.empty() || (scheme == "http" && port == "80") ||
           (scheme == "https" && port == "443") || (scheme == "ftp" && port == "21");
}

// `('key', 'scope'), ...` for the keys.
std::string key_rows(const std::set<torvale::rss::HistoryKey> &keys) {
    std::string list;
    for (const auto &k : keys)
        list += (list.empty() ? "('" : ", ('") + escape(k.key.c_str()) + "', '" +
                escape(k.scope.c_str()) + "')";
    return list;
}

// A transaction on the persistent session, pinned so that a reconnect in between cannot
// let half of it through; rolled back unless committed.
class Transaction {
  public:
    // A BEGIN that worked but a pin that failed still gets a ROLLBACK; open_ stays false, so the
    // destructor then does nothing.
    Transaction() {
        open_ = torvale::db::command(TV_SITE, kWords, kBegin) != -1 && NAVODBPPin();
        if (!open_)
            torvale::db::command(TV_SITE, kWords, kRollback);
    }
    // Any path that leaves without commit() rolls back, which undoes the task history_queue's
    // add() inserted; a lost pin skips the ROLLBACK, and the pin is released either way.
    ~Transaction() {
        if (!open_)
            return;
        if (!NAVODBPPinLost())
            torvale::db::command(TV_SITE, kWords, kRollback);
        NAVODBPUnpin();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    bool open() const { return open_; }
    // The pin is checked before and after COMMIT: a session lost at either point reports failure,
    // even though the COMMIT itself may have gone through. open_ is cleared so the destructor
    // neither rolls back nor unpins again.
    bool commit() {
        bool done = !NAVODBPPinLost() && torvale::db::command(TV_SITE, kWords, kCommit) != -1 &&
                    !NAVODBPPinLost();
        NAVODBPUnpin();
        open_ = false;
        return done;
    }

  private:
    bool open_ = false;
};

std::string quoted_list(const std::set<std::string> &texts) {
    std::string list;
    for (const std::string &t : texts)
        list += (list.empty() ? "'" : ", '") + escape(t.c_str()) + "'";
    return list;
}

// kFind returns the keys as the caller gave them (k.key, k.scope), not their stored, possibly
// hashed form, so each row maps straight back onto an entry of `keys`; rows for keys not asked
// about are ignored.
void read_history(DBResult_tag *result, const std::set<torvale::rss::HistoryKey> &keys,
                  std::map<torvale::rss::HistoryKey, torvale::rss::HistoryHit> &hits) {
    unsigned row = 0;
    while (NAVODBFetchRow(result, &row) != -1) {
        torvale::rss::HistoryKey key{torvale::db::field_text(result, row, "key"),
                                     torvale::db::field_text(result, row, "scope")};
        if (keys.count(key) != 0)
            hits[key] = {torvale::db::field_int(result, row, "first_queued"),
                         torvale::db::field_int(result, row, "task_id")};
    }
}

} // namespace

namespace torvale::rss {

// The "magnet:" and "urn:btih:" prefixes are matched in any case, and only the first xt parameter
// is read. Example: "magnet:?xt=urn:btih:" followed by 40 hex digits gives those digits
// lower-cased; a hash of any length but 32 or 40 gives "".
std::string magnet_btih(const std::string &url) {
    if (strncasecmp(url.c_str(), "magnet:", 7) != 0)
        return "";
    std::string xt = parameter(url, "xt");
    if (strncasecmp(xt.c_str(), "urn:btih:", 9) != 0)
        return "";
    std::string hash = xt.substr(9);
    if (hash.size() == 32)
        return base32_hex(hash);
    if (hash.size() != 40)
        return "";
    for (char c : hash)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "";
    return lower(hash);
}

std::string normal_url(const std::string &url) {
    std::string u = url.substr(0, url.find('#'));
    size_t sep = u.find("://");
    if (sep == std::string::npos || sep == 0)
        return u;
    std::string scheme = lower(u.substr(0, sep));
    size_t start = sep + 3;
    // find_first_of gives npos when there is no path or query; std::min turns that into the end of
    // the text.
    size_t end = std::min(u.find_first_of("/?", start), u.size());
    std::string authority = u.substr(start, end - start);
    std::string rest = u.substr(end);
    size_t at = authority.rfind('@');
    std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    // The port follows the host: after an IPv6 literal's ']', else after the first ':'.
    size_t colon = hostport.find(':', hostport[0] == '[' ? hostport.find(']') : 0);
    // An empty host or a '[' without its ']' is treated as having no port; hostport[0] on an empty
    // string reads the terminating '\0', which std::string allows.
    if (hostport.empty() || (hostport[0] == '[' && hostport.find(']') == std::string::npos))
        colon = std::string::npos;
    std::string host = lower(hostport.substr(0, colon));
    std::string port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
    // A port that is not all digits is kept as written, even for a known scheme.
    bool digits = port.find_first_not_of("0123456789") == std::string::npos;
    if (rest.empty() || rest[0] == '?')
        rest.insert(0, "/");
    bool drop = colon == std::string::npos || (digits && default_port(scheme, port));
    return scheme + "://" + user + host + (drop ? "" : ":" + port) + rest;
}

// Up to three keys, in the order btih, guid, url; the vector is empty when the url and guid are
// both empty and there is no info-hash. A guid that is no permalink is scoped to the masked feed
// address, so two feeds that reuse the same guid do not match each other.
std::vector<HistoryKey> item_keys(const std::string &url, const std::string &guid, bool permalink,
                                  const std::string &feed_url) {
    std::vector<HistoryKey> keys;
    if (std::string btih = magnet_btih(url); !btih.empty())
        keys.push_back({"btih:" + btih, ""});
    if (!guid.empty())
        keys.push_back(
            {"guid:" + guid, permalink ? "" : torvale::platform::masked_address(feed_url)});
    if (!url.empty())
        keys.push_back({"url:" + normal_url(url), ""});
    return keys;
}

// Hits are added to the caller's map, which is not cleared first. If the task look-up fails, rows
// from the history look-up may already be in it. Task hits carry first_queued 0.
bool history_find(const std::string &user, const std::set<HistoryKey> &keys,
                  const std::set<std::string> &urls, std::map<HistoryKey, HistoryHit> &hits) {
    std::string e_user = escape(user.c_str());
    if (!keys.empty()) {
        db::Result result =
            db::query(TV_SITE, kWords, format(kFind, key_rows(keys).c_str(), e_user.c_str()));
        if (result == nullptr)
            return false;
        read_history(result.get(), keys, hits);
    }
    if (!urls.empty()) {
        db::Result result =
            db::query(TV_SITE, kWords, format(kTasks, e_user.c_str(), quoted_list(urls).c_str()));
        if (result == nullptr)
            return false;
        unsigned row = 0;
        while (NAVODBFetchRow(result.get(), &row) != -1)
            hits[{std::string("task:") + db::field_text(result.get(), row, "url"), ""}] = {
                0, db::field_int(result.get(), row, "task_id")};
    }
    return true;
}

// The statement is formatted before the transaction opens. Only a -1 from add() counts as failure.
// kRecord reads the task id with currval, so add() must have inserted into download_queue on this
// same pinned session just before. Keys already stored are skipped by ON CONFLICT DO NOTHING, and
// the id still comes back from the CTE.
long long history_queue(const std::string &user, const std::vector<HistoryKey> &keys, int feed_id,
                        const std::string &title, const std::function<int()> &add) {
    std::string values;
    for (const HistoryKey &k : keys)
        values += (values.empty() ? "('" : ", ('") + escape(k.key.c_str()) + "', '" +
                  escape(k.scope.c_str()) + "')";
    std::string shown = title;
    cut_text(shown, kTitleBytes);
    std::string sql =
        format(kRecord, escape(user.c_str()).c_str(), static_cast<long long>(std::time(nullptr)),
               feed_id, escape(shown.c_str()).c_str(), values.c_str());
    Transaction transaction;
    if (!transaction.open() || add() == -1)
        return -1;
    db::Result result = db::query(TV_SITE, kWords, sql);
    unsigned row = 0;
    if (result == nullptr || !db::first_row(result.get(), row))
        return -1;
    long long task = db::field_int(result.get(), row, "task_id");
    return transaction.commit() ? task : -1;
}

// A key that already has a prefix stands only for itself. Example: a magnet link with a
// 40-hex-digit hash gives the link itself, "btih:" with the lower-cased hash, and "url:" with the
// link minus its fragment, since normal_url finds no "://" in it.
std::vector<std::string> forms(const std::string &key) {
    std::vector<std::string> out{key};
    for (const char *prefix : {"btih:", "guid:", "url:"})
        if (key.rfind(prefix, 0) == 0)
            return out;
    std::string btih = magnet_btih(key);
    if (btih.empty() && key.size() == 40 &&
        key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        btih = lower(key);
    if (btih.empty() && key.size() == 32)
        btih = base32_hex(key);
    if (!btih.empty())
        out.push_back("btih:" + btih);
    if (key.find("://") != std::string::npos || strncasecmp(key.c_str(), "magnet:", 7) == 0)
        out.push_back("url:" + normal_url(key));
    return out;
}

// The cutoff is now minus days*86400; at the default of 365 days that is 31,536,000 seconds back,
// and even 36,500 days fits easily in a long long. When the statement does not fit the 128-byte
// buffer, nothing is deleted.
void history_prune() {
    unsigned long long days = package_setting(kRetentionKey, kRetentionDays, kMaxRetentionDays);
    long long before =
        static_cast<long long>(std::time(nullptr)) - static_cast<long long>(days) * 86400;
    char sql[128];
    if (db::format_fixed(TV_SITE, sql, sizeof sql, kPrune, before))
        db::write(TV_SITE, db::kExecFailed, sql);
}

// The server hashes the lower-cased name, so "Alice" and "alice" take the same lock, as every
// lower(username) match in this file expects.
UserLock::UserLock(const std::string &user)
    : SessionLock(TV_SITE, kLockClass, "hashtext(lower('" + escape(user.c_str()) + "'))", true) {}

} // namespace torvale::rss

namespace {

Json::Value history_row(DBResult_tag *result, unsigned row) {
    using torvale::db::field_int;
    using torvale::db::field_text;
    Json::Value entry(Json::objectValue);
    for (const char *key : {"username", "key", "scope", "title"})
        entry[key] = field_text(result, row, key);
    for (const char *key : {"first_queued", "task_id", "feed_id"})
        entry[key] = Json::Int64(field_int(result, row, key));
    return entry;
}

// A null user lists every user's rows. The count is read only when the list query worked, and it
// ignores paging, so "total" counts every matching row. `out` is replaced only at the end, so on
// -1 the caller's value is left as it was.
int list(Json::Value &out, const char *user, int offset, int limit) {
    torvale::db::schema_ready();
    std::string condition = user == nullptr ? "" : format(kOfUser, escape(user).c_str());
    char offset_clause[64], limit_clause[64];
    torvale::rss::paging(offset, limit, offset_clause, limit_clause);
    torvale::db::Result result = torvale::db::query(
        TV_SITE, kWords, format(kList, condition.c_str(), offset_clause, limit_clause));
    torvale::db::Result count =
        result == nullptr ? nullptr
                          : torvale::db::query(TV_SITE, kWords, format(kCount, condition.c_str()));
    unsigned row = 0;
    if (count == nullptr || !torvale::db::first_row(count.get(), row))
        return -1;
    Json::Value built(Json::objectValue);
    built["total"] = Json::Int64(torvale::db::field_int(count.get(), row, "total"));
    built["items"] = Json::Value(Json::arrayValue);
    while (NAVODBFetchRow(result.get(), &row) != -1)
        built["items"].append(history_row(result.get(), row));
    out.swap(built);
    return 0;
}

} // namespace

TORVALE_API int DownloadRssHistoryList(Json::Value &value, const char *user, int offset,
                                       int limit) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return list(value, user, offset, limit); });
}

// A null key forgets all of the user's history, while an empty key is refused. A given key removes
// every row for each of its forms(), both as written and in its stored prefix-and-hash form,
// whatever the scope. The rows are passed twice: once for the md5 filter and once for the exact
// match.
TORVALE_API int DownloadRssHistoryForget(const char *user, const char *key) noexcept {
    if (!torvale::db::present(user) || (key != nullptr && key[0] == '\0')) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        std::string e_user = escape(user);
        if (key == nullptr)
            return torvale::db::command(TV_SITE, kWords, format(kForgetAll, e_user.c_str()));
        std::string rows;
        for (const std::string &form : torvale::rss::forms(key))
            rows += (rows.empty() ? "('" : ", ('") + escape(form.c_str()) + "')";
        return torvale::db::command(TV_SITE, kWords,
                                    format(kForget, e_user.c_str(), rows.c_str(), rows.c_str()));
    });
}
