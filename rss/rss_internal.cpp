// The RSS store: feeds, items and the merge of a parsed feed.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "platform/navocore.h"
#include "platform/paths.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_internal";

constexpr char kLatestSaneDate[] =
    "SELECT max(date) AS date FROM rss_item WHERE feed_id=%d AND date<=%lld";
constexpr char kLatestDate[] =
    "SELECT date FROM rss_item WHERE feed_id=%d ORDER BY date DESC LIMIT 1";
constexpr char kItemExists[] = "SELECT id FROM rss_item WHERE feed_id=%d AND url='%s'";
constexpr char kRowGet[] = "SELECT * FROM %s WHERE id=%d";
constexpr char kFeedAdd[] = "INSERT INTO rss_feed (url, username, title, last_update)  VALUES "
                            "('%s', '%s', '%s', %ld)";
constexpr char kUpdatingClause[] = "is_updating='%s'";
constexpr char kUpdate[] = "UPDATE %s SET %s WHERE id=%d";
constexpr char kLastUpdate[] = "UPDATE rss_feed SET last_update=%ld WHERE id=%d";
constexpr char kSetAllOld[] = "UPDATE rss_item SET is_new='f' WHERE feed_id=%d";
constexpr char kItemAdd[] = "INSERT INTO rss_item (feed_id, title, url, link, date, size)  "
                            "VALUES (%d, '%s', '%s', '%s', %ld, %lld)";
// The merge's insert: rows of kItemRow; a url stored already for the feed is skipped,
// with the feed's key on its urls and, for a database not yet upgraded to it, by a look;
// so is an item whose guid the feed holds (a feed that puts a new token in every link).
// An item the feed's pruning removed is remembered as seen and not stored again, and
// nothing is stored for a feed that was removed meanwhile. The rows keep the document's
// order (their ids order the items), whatever plan the server takes.
constexpr char kItemsAdd[] =
    "INSERT INTO rss_item (feed_id, title, url, link, date, size, guid, guid_permalink) SELECT "
    "feed_id, title, url, link, date, size, guid, guid_permalink FROM (VALUES %s) AS v(feed_id, "
    "title, url, link, date, size, guid, guid_permalink, n) WHERE NOT "
    "EXISTS (SELECT 1 FROM rss_item i WHERE i.feed_id=v.feed_id AND i.url=v.url) AND NOT EXISTS "
    "(SELECT 1 FROM rss_item i WHERE v.guid<>'' AND i.guid<>'' AND i.feed_id=v.feed_id AND "
    "md5(i.guid)=md5(v.guid) AND i.guid=v.guid) AND NOT EXISTS (SELECT 1 FROM rss_item_seen s "
    "WHERE s.feed_id=v.feed_id AND s.url_md5=md5(v.url)) AND EXISTS (SELECT 1 FROM rss_feed f "
    "WHERE f.id=v.feed_id) ORDER BY n ON CONFLICT DO NOTHING";
constexpr char kItemRow[] = "(%d, '%s', '%s', '%s', %lld, %lld, '%s', %s, %zu)";
constexpr char kItemCount[] = "SELECT id FROM rss_item WHERE feed_id=%d";
constexpr char kRemoveOld[] = "DELETE FROM rss_item WHERE id IN (SELECT id FROM rss_item WHERE "
                              "feed_id=%d ORDER BY date ASC, id ASC LIMIT %d)";
constexpr char kRemove[] = "DELETE FROM %s WHERE id=%d";
// What the pruning removes is remembered first (the feed's most recent kSeenPerFeed), so
// that a document longer than the cap does not bring it back as new on every update.
constexpr char kRemember[] =
    "INSERT INTO rss_item_seen (feed_id, url_md5, seen_at) SELECT feed_id, md5(url), %lld FROM "
    "rss_item WHERE id IN (SELECT id FROM rss_item WHERE feed_id=%d ORDER BY date ASC, id ASC "
    "LIMIT %d) ON CONFLICT (feed_id, url_md5) DO UPDATE SET seen_at=EXCLUDED.seen_at";
constexpr char kForgetOldest[] =
    "DELETE FROM rss_item_seen WHERE feed_id=%d AND url_md5 IN (SELECT url_md5 FROM "
    "rss_item_seen WHERE feed_id=%d ORDER BY seen_at DESC, url_md5 OFFSET %d)";
constexpr int kSeenPerFeed = static_cast<int>(torvale::rss::kItemsPerDocument);

using torvale::db::kExecFailed;
constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

// How far ahead of the merge an item's date may lie and still be taken as it is.
constexpr long long kFutureSlack = 86400;

constexpr char kItemCapKey[] = "download_rss_item_max";
// How long one feed's merge may take before it is stopped and counted as failed.
constexpr char kMergeSecondsKey[] = "download_rss_merge_seconds";
constexpr unsigned long long kMergeSeconds = 60;
constexpr unsigned long long kMaxMergeSeconds = 24 * 3600;
constexpr int kDefaultItemCap = 1500;
constexpr char kKeyValueLine[] = "%s=\"%s\"\n";

using torvale::rss::Buffer;
using torvale::rss::escaped;

long now() {
    return static_cast<long>(std::time(nullptr));
}

// Reading the dates of feeds. A date means one instant wherever it is read: its zone
// is taken from the text (UTC when it names none), never from the server's.

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; a day past the end
// of its month runs on into the next, as mktime would have it.
long long days_from_civil(long long y, long long m, long long d) {
    y -= m <= 2 ? 1 : 0;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A reader over the text of a date.
struct Cursor {
    const char *p;

    void spaces() {
        while (*p == ' ' || *p == '\t')
            ++p;
    }
    bool literal(char c) {
        if (*p != c)
            return false;
        ++p;
        return true;
    }
    // Between `least` and `most` decimal digits.
    bool number(int least, int most, long long &out) {
        int n = 0;
        out = 0;
        while (n < most && *p >= '0' && *p <= '9') {
            out = out * 10 + (*p++ - '0');
            ++n;
        }
        return n >= least;
    }
    std::string word() {
        const char *start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
            ++p;
        return std::string(start, p);
    }
};

// Whether `word` is `name` written out or cut to its first three letters, in any case.
bool named(const std::string &word, const char *name) {
    size_t n = std::strlen(name);
    return (word.size() == 3 || word.size() == n) &&
           strncasecmp(word.c_str(), name, word.size()) == 0;
}

int month_of(const std::string &word) {
    static const char *const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    for (int i = 0; i < 12; ++i)
        if (named(word, kMonths[i]))
            return i + 1;
    return 0;
}

bool day_name(const std::string &word) {
    for (const char *day :
         {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"})
        if (named(word, day))
            return true;
    return false;
}

// "+hhmm", "-hh:mm", "+hh": the seconds east of UTC. False when the text is none of these.
bool numeric_zone(Cursor &c, bool colon, long long &east) {
    int sign = c.literal('+') ? 1 : c.literal('-') ? -1 : 0;
    long long hours = 0, minutes = 0;
    if (sign == 0 || !c.number(2, 2, hours))
        return false;
    bool has_colon = colon && c.literal(':');
    if (!c.number(2, 2, minutes) && has_colon)
        return false;
    if (hours > 23 || minutes > 59)
        return false;
    east = sign * (hours * 3600 + minutes * 60);
    return true;
}

// The zone of an RFC 822 date: an offset, or one of the names the RFC gives; a military
// letter or an unknown name means UTC, as RFC 2822 says such zones are to be read.
long long rfc822_zone(Cursor &c) {
    long long east = 0;
    if (*c.p == '+' || *c.p == '-')
        return numeric_zone(c, false, east) ? east : 0;
    static const struct {
        const char *name;
        int hours;
    } kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                  {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    std::string name = c.word();
    for (const auto &zone : kZones)
        if (strcasecmp(name.c_str(), zone.name) == 0)
            return zone.hours * 3600LL;
    return 0;
}

long long instant(long long year, long long month, long long day, long long hour, long long minute,
                  long long second, long long east) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - east;
}

// "Sat, 07 Sep 2002 09:42:31 GMT": the day name is optional, months and days may be
// written out, the seconds may be left off, a two-digit year is of 1950 to 2049.
long long pub_date(const char *text) {
    Cursor c{text};
    c.spaces();
    if (std::string day = c.word(); !day.empty()) {
        if (!day_name(day))
            return 0;
        c.spaces();
        c.literal(',');
    }
    long long day = 0, year = 0, hour = 0, minute = 0, second = 0;
    c.spaces();
    if (!c.number(1, 2, day))
        return 0;
    c.spaces();
    int month = month_of(c.word());
    c.spaces();
    const char *year_start = c.p;
    if (month == 0 || !c.number(2, 4, year))
        return 0;
    if (c.p - year_start == 2)
        year += year < 50 ? 2000 : 1900;
    c.spaces();
    if (!c.number(1, 2, hour) || !c.literal(':') || !c.number(1, 2, minute))
        return 0;
    if (c.literal(':') && !c.number(1, 2, second))
        return 0;
    c.spaces();
    return instant(year, month, day, hour, minute, second, rfc822_zone(c));
}

// "2002-09-07T09:42:31Z", with fractions of a second and "+02:00" or "-0500" allowed.
long long dc_date(const char *text) {
    Cursor c{text};
    c.spaces();
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, east = 0;
    if (!c.number(4, 4, year) || !c.literal('-') || !c.number(1, 2, month) || !c.literal('-') ||
        !c.number(1, 2, day) || !(c.literal('T') || c.literal('t')) || !c.number(1, 2, hour) ||
        !c.literal(':') || !c.number(1, 2, minute) || !c.literal(':') || !c.number(1, 2, second))
        return 0;
    if (c.literal('.') || c.literal(',')) // fractions of a second: skipped, however long
        while (*c.p >= '0' && *c.p <= '9')
            ++c.p;
    if (!c.literal('Z') && !c.literal('z') && (*c.p == '+' || *c.p == '-') &&
        !numeric_zone(c, true, east))
        return 0;
    return instant(year, month, day, hour, minute, second, east);
}

// A member of an item as text: "" when it is missing or no plain value.
std::string member(const Json::Value &item, const char *key) {
    const Json::Value &v = item.isObject() ? item[key] : Json::Value::nullSingleton();
    return v.isString() || v.isNumeric() || v.isBool() ? v.asString() : std::string();
}

// The leading decimal digits of a size as a byte count: 0 for none, for a sign and for
// a number past 64 bits, never a garbled value.
long long leading_size(const std::string &text) {
    long long size = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        if (size > (LLONG_MAX - (c - '0')) / 10)
            return 0;
        size = size * 10 + (c - '0');
    }
    return size;
}

// An item's date as its text gives it: pubDate, else dc:date; 0 for none.
long long item_date(const Json::Value &item) {
    long long date = ConvertPubDateToTime(member(item, "pubDate").c_str());
    if (std::string dc = member(item, "dcDate"); date == 0 && !dc.empty())
        date = ConvertDcDateToTime(dc.c_str());
    return date;
}

// A date as it may be stored and compared, taken at `merge` time: one more than a day
// ahead (a feed whose clock was wrong once) counts as the merge time, or it would hold
// every later item back until that day came and never be pruned; so does one that does
// not fit the 32-bit column (after January 2038), which could never be stored.
long long usable_date(long long date, long long merge) {
    if (date > merge + kFutureSlack || date > INT32_MAX || date < INT32_MIN)
        return merge;
    return date;
}

// The values of one item row, escaped; its title cut to kTitleBytes.
std::string item_row(int feed_id, const Json::Value &item, long long merge, size_t n) {
    std::string name = member(item, "name");
    torvale::rss::cut_text(name, torvale::rss::kTitleBytes);
    return torvale::db::format(kItemRow, feed_id, torvale::db::escape(name.c_str()).c_str(),
                               torvale::db::escape(member(item, "url").c_str()).c_str(),
                               torvale::db::escape(member(item, "link").c_str()).c_str(),
                               usable_date(item_date(item), merge),
                               leading_size(member(item, "size")),
                               torvale::db::escape(member(item, "guid").c_str()).c_str(),
                               member(item, "guidIsPermaLink") == "true" ? "true" : "false", n);
}

int item_add(int feed_id, const Json::Value &item) {
    if (std::string why = torvale::rss::oversized(item); !why.empty()) {
        TV_LOG("%s:%d Refused %zu items of rss feed [%d]: %s", size_t{1}, feed_id, why.c_str());
        return -1;
    }
    std::string url = member(item, "url"), link = member(item, "link"), name = member(item, "name"),
                size = member(item, "size");
    torvale::rss::cut_text(name, torvale::rss::kTitleBytes);
    Buffer e_url = escaped(url.c_str());
    Buffer e_link = e_url != nullptr ? escaped(link.c_str()) : nullptr;
    Buffer e_name = e_link != nullptr ? escaped(name.c_str()) : nullptr;
    if (e_name == nullptr)
        return -1;
    long date = static_cast<long>(usable_date(item_date(item), now()));
    std::string sql = torvale::db::format(kItemAdd, feed_id, e_name.get(), e_url.get(),
                                          e_link.get(), date, leading_size(size));
    return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
}

// The item cap of the settings file: the default is written when the key is absent.
// False when the file cannot be read: the feed is then left untrimmed.
bool item_cap(long &cap) {
    std::string file = torvale::paths::under_root(torvale::paths::kSettingsFile);
    char value[64] = {};
    int found = NLIBCFileGetKeyValue(file.c_str(), kItemCapKey, value, sizeof value, 0);
    if (found < 0)
        return false;
    if (found == 0) {
        std::snprintf(value, sizeof value, "%i", kDefaultItemCap);
        NLIBCFileSetKeyValue(file.c_str(), kItemCapKey, value, kKeyValueLine);
    }
    cap = std::strtol(value, nullptr, 10);
    return true;
}

// An item whose date is not after the newest stored one was seen before.
// Dates stored before they were read in their own zone were read as the server's local
// time: on a server west of UTC they lie up to its offset after the instants they name,
// and the first merge after the change would take newer items for seen ones. That many
// seconds of the stored line are not trusted: such items go on to the link check.
long stored_date_slack() {
    // Summer and winter offsets differ: the larger one, from now and half a year on.
    long slack = 0;
    std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 183 * 86400L}) {
        std::tm local{};
        if (localtime_r(&t, &local) != nullptr && -local.tm_gmtoff > slack)
            slack = -local.tm_gmtoff;
    }
    return slack;
}

// Only the pubDate decides this: an item dated by dc:date alone (its pubDate empty) is
// new until its link is known, whatever the date; dc:date gives the stored date only.
bool seen_before(long long latest, long slack, long long merge, const Json::Value &item) {
    long long date = ConvertPubDateToTime(member(item, "pubDate").c_str());
    return latest > 0 && date > 0 && usable_date(date, merge) <= latest - slack;
}

// The newest stored date that is not far ahead of the merge: nothing stored is rewritten,
// but an item stored with a date years ahead no longer holds new items back. 0 when
// there is none, or it cannot be read (every item is then taken for new, and the key on
// the feed's urls keeps the stored ones out).
long long latest_sane_date(int feed_id, long long merge) {
    char sql[256];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kLatestSaneDate, feed_id,
                                   merge + kFutureSlack))
        return 0;
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql);
    unsigned row = 0;
    if (result == nullptr || !torvale::db::first_row(result.get(), row))
        return 0;
    return torvale::db::field_int(result.get(), row, "date");
}

// The rows the merge inserts: new, named items with a url, each url and guid once.
std::vector<std::string> new_rows(int feed_id, const Json::Value &items, long long latest,
                                  long long merge) {
    long slack = stored_date_slack();
    std::vector<std::string> rows;
    std::set<std::string> urls, guids;
    size_t refused = 0;
    std::string why;
    for (const Json::Value &item : items) {
        if (!item.isObject() || seen_before(latest, slack, merge, item))
            continue;
        if (std::string reason = torvale::rss::oversized(item); !reason.empty()) {
            ++refused;
            why = std::move(reason);
            continue;
        }
        if (rows.size() >= torvale::rss::kItemsPerDocument)
            break;
        std::string url = member(item, "url"), guid = member(item, "guid");
        if (url.empty() || member(item, "name").empty() || !urls.insert(url).second)
            continue;
        // One item a guid: a second one of the document is the same item again.
        if (!guid.empty() && !guids.insert(guid).second)
            continue;
        rows.push_back(item_row(feed_id, item, merge, rows.size()));
    }
    if (refused > 0)
        TV_LOG("%s:%d Refused %zu items of rss feed [%d]: %s", refused, feed_id, why.c_str());
    return rows;
}

using Clock = std::chrono::steady_clock;

// Inserts the rows in one statement; items stored already (the feed's key on its urls, or
// the same url stored by an update that ran before) are left alone, so that a double run
// stores nothing twice. Should the statement fail (an item the server refuses), each row
// is tried alone, once, so that one bad item does not keep the others out: until
// `deadline`, past which the merge stops (false).
bool insert_rows(int feed_id, const std::vector<std::string> &rows, Clock::time_point deadline,
                 int seconds) {
    if (rows.empty())
        return true;
    std::string values;
    for (const std::string &row : rows)
        values += (values.empty() ? "" : ", ") + row;
    std::string sql = torvale::db::format(kItemsAdd, values.c_str());
    std::string().swap(values);
    if (torvale::db::write(TV_SITE, kExecFailed, sql) != -1 || rows.size() == 1)
        return true;
    std::string().swap(sql);
    for (const std::string &row : rows) {
        if (Clock::now() >= deadline) {
            TV_LOG("%s:%d Merge of rss feed [%d] stopped at its limit of %d s", feed_id, seconds);
            return false;
        }
        torvale::db::write(TV_SITE, kExecFailed, torvale::db::format(kItemsAdd, row.c_str()));
    }
    return true;
}

int multiple_add(int feed_id, const Json::Value &doc) {
    torvale::db::schema_ready();
    int seconds = static_cast<int>(
        torvale::rss::package_setting(kMergeSecondsKey, kMergeSeconds, kMaxMergeSeconds));
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    long long merge = now();
    if (RssFeedLastUpdateSet(feed_id, static_cast<long>(merge)) == -1)
        return -1;
    std::string title = doc.isObject() ? member(doc, "title") : std::string();
    torvale::rss::cut_text(title, torvale::rss::kTitleBytes);
    if (DownloadRssFeedTitleUpdate(feed_id, title.c_str()) == -1)
        return -1;
    if (!doc.isObject() || !doc["items"].isArray())
        return 0;
    long long latest = latest_sane_date(feed_id, merge);
    if (!insert_rows(feed_id, new_rows(feed_id, doc["items"], latest, merge), deadline, seconds))
        return -1;
    long cap = 0;
    // A cap past what the count can reach is no cap (cut to 32 bits it could read as 0,
    // which would remove every item).
    if (item_cap(cap) && cap > 0 && static_cast<unsigned long>(cap) <= UINT_MAX)
        RssItemRemoveOld(feed_id, static_cast<unsigned int>(cap));
    return 0;
}

} // namespace

namespace torvale::rss {

Shape::Shape(std::initializer_list<const char *> names) : shape_(Json::objectValue) {
    for (const char *name : names)
        shape_[Json::StaticString(name)] = Json::Value();
    for (auto member = shape_.begin(); member != shape_.end(); ++member) {
        size_t index = 0;
        for (const char *name : names) {
            if (member.name() == name)
                break;
            ++index;
        }
        order_.push_back(index);
    }
}

Json::Value Shape::make(Json::Value *values) const {
    Json::Value out(shape_);
    size_t i = 0;
    for (Json::Value &member : out)
        member.swap(values[order_[i++]]);
    return out;
}

Buffer escaped(const char *text) noexcept {
    char *out = nullptr;
    return Buffer(EscapeString(text, &out) == 0 ? out : nullptr);
}

void paging(int offset, int limit, char (&offset_clause)[64], char (&limit_clause)[64]) noexcept {
    offset_clause[0] = limit_clause[0] = '\0';
    if (offset > 0)
        std::snprintf(offset_clause, sizeof offset_clause, " OFFSET %d ", offset);
    if (limit > 0)
        std::snprintf(limit_clause, sizeof limit_clause, " LIMIT %d ", limit);
}

void cut_text(std::string &text, size_t bytes) {
    if (text.size() <= bytes)
        return;
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
}

std::string oversized(const Json::Value &item) {
    for (const char *key : {"link", "url", "guid"})
        if (size_t n = member(item, key).size(); n > kLinkBytes)
            return std::string("its ") + key + " is " + std::to_string(n) + " bytes, past " +
                   std::to_string(kLinkBytes);
    return "";
}

bool known_table(const char *table) noexcept {
    return table != nullptr &&
           (std::strcmp(table, "rss_feed") == 0 || std::strcmp(table, "rss_item") == 0 ||
            std::strcmp(table, "rss_filter") == 0);
}

} // namespace torvale::rss

TORVALE_API int AllocBuffer(char **buf, int size) noexcept {
    if (buf == nullptr || size < 1)
        return -1;
    *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (*buf == nullptr) {
        TV_LOG("%s:%d Failed to malloc(%d) %m", size);
        return -1;
    }
    return size;
}

TORVALE_API int EscapeString(const char *text, char **out) noexcept {
    if (text == nullptr || out == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    // The access layer's escape, handed over in a buffer of its own that free() releases.
    size_t len = std::strlen(text);
    char *buf = nullptr;
    try {
        std::string escaped = torvale::db::escape(text);
        buf = static_cast<char *>(std::malloc(escaped.size() + 1));
        if (buf != nullptr)
            std::memcpy(buf, escaped.c_str(), escaped.size() + 1);
    } catch (const std::exception &) {
        buf = nullptr;
    }
    if (buf == nullptr) {
        TV_LOG("%s:%d Failed to calloc(%d, 1)", torvale::db::logged_size(2 * len + 1));
        return -1;
    }
    *out = buf;
    return 0;
}

TORVALE_API int ConvertPGBoolToInt(const char *text) noexcept {
    return text != nullptr && std::strcmp(text, "t") == 0 ? 1 : 0;
}

TORVALE_API long ConvertPubDateToTime(const char *text) noexcept {
    return text != nullptr ? static_cast<long>(pub_date(text)) : 0;
}

TORVALE_API long ConvertDcDateToTime(const char *text) noexcept {
    return text != nullptr ? static_cast<long>(dc_date(text)) : 0;
}

TORVALE_API int RssGetRowCount(const char *sql) noexcept {
    if (sql == nullptr)
        return -1;
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql);
    return result != nullptr ? NAVODBNumRows(result.get()) : -1;
}

TORVALE_API long RssGetLatestItemDate(int feed_id) noexcept {
    char sql[1024];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kLatestDate, feed_id))
        return -1;
    bool ok = false;
    long date = 0;
    if (torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql)) {
        unsigned row = 0;
        if (NAVODBNumRows(result.get()) == 0)
            return 0;
        if (!torvale::db::first_row(result.get(), row)) {
            TV_LOG("%s:%d Failed to fetch row");
        } else if (const char *text = NAVODBFetchField(result.get(), row, "date")) {
            char value[128];
            std::snprintf(value, sizeof value, "%s", text);
            date = std::strtol(value, nullptr, 10);
            ok = true;
        } else {
            TV_LOG("%s:%d Failed to fetch field [%s] of SQL [%s]", "date", sql);
        }
    }
    if (!ok) {
        TV_LOG("%s:%d Failed to get field [%s] value from SQL [%s]", "date", sql);
        return -1;
    }
    return date;
}

TORVALE_API int RssIsItemExists(int feed_id, const char *url) noexcept {
    if (url == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        Buffer e_url = escaped(url);
        if (e_url == nullptr)
            return -1;
        return RssGetRowCount(torvale::db::format(kItemExists, feed_id, e_url.get()).c_str());
    });
}

TORVALE_API int RssDBRowGet(const char *table, int id, Json::Value &value,
                            RssRowFill fill) noexcept {
    // The table name goes into the statement as it is: only the RSS tables may pass.
    if (!torvale::rss::known_table(table) || fill == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kRowGet, table, id))
        return -1;
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql);
    if (result == nullptr)
        return -1;
    if (NAVODBNumRows(result.get()) <= 0) {
        TV_LOG("%s:%d No such task id [%d] in database", id);
        return -1;
    }
    unsigned row = 0;
    if (!torvale::db::first_row(result.get(), row)) {
        TV_LOG("%s:%d Failed to fetch row");
        return -1;
    }
    // Filled into a copy, so that a converter that throws leaves the caller's value.
    return torvale::guarded(TV_SITE, -1, [&] {
        Json::Value filled;
        fill(result.get(), row, filled);
        value.swap(filled);
        return 0;
    });
}

TORVALE_API int RssFeedAdd(const char *url, const char *user) noexcept {
    if (url == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        Buffer e_url = escaped(url);
        Buffer e_user = e_url != nullptr ? escaped(user) : nullptr;
        if (e_user == nullptr)
            return -1;
        std::string sql = torvale::db::format(kFeedAdd, e_url.get(), e_user.get(), "", now());
        return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
    });
}

TORVALE_API int RssFeedUpdatingSet(int feed_id, int flag) noexcept {
    char clause[64];
    char sql[64 + 128];
    if (!torvale::db::format_fixed(TV_SITE, clause, sizeof clause, kUpdatingClause,
                                   flag != 0 ? "TRUE" : "FALSE") ||
        !torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kUpdate, "rss_feed", clause, feed_id))
        return -1;
    return torvale::db::write(TV_SITE, kExecFailed, sql);
}

TORVALE_API int RssFeedLastUpdateSet(int feed_id, long time) noexcept {
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kLastUpdate, time, feed_id))
        return -1;
    return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
}

TORVALE_API int RssItemSetAllOld(int feed_id) noexcept {
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kSetAllOld, feed_id))
        return -1;
    return torvale::db::write(TV_SITE, kExecFailed, sql) == -1 ? -1 : 0;
}

TORVALE_API int RssItemAdd(int feed_id, const Json::Value &item) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return item_add(feed_id, item); });
}

TORVALE_API void RssItemRemoveOld(int feed_id, unsigned int cap) noexcept {
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kItemCount, feed_id))
        return;
    int count = RssGetRowCount(sql);
    if (count <= 0 || static_cast<unsigned int>(count) < cap)
        return;
    int extra = static_cast<int>(static_cast<unsigned int>(count) - cap);
    if (extra > 0 && torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kRemember,
                                               static_cast<long long>(now()), feed_id, extra)) {
        torvale::db::write(TV_SITE, kExecFailed, sql);
        if (torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kForgetOldest, feed_id, feed_id,
                                      kSeenPerFeed))
            torvale::db::write(TV_SITE, kExecFailed, sql);
    }
    if (torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kRemoveOld, feed_id, extra))
        torvale::db::write(TV_SITE, kExecFailed, sql);
}

TORVALE_API int RssItemMultipleAdd(int feed_id, const Json::Value &doc) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return multiple_add(feed_id, doc); });
}

TORVALE_API int RssDBRemove(const char *table, int id) noexcept {
    if (!torvale::rss::known_table(table)) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    char sql[512];
    if (!torvale::db::format_fixed(TV_SITE, sql, sizeof sql, kRemove, table, id))
        return -1;
    return torvale::db::write(TV_SITE, kExecFailed, sql);
}
