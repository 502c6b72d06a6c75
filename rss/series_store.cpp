// The series filters of each user: added, changed, listed, shown with their episodes,
// removed.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <json/json.h>
#include <memory>
#include <set>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "rss/series.h"
#include "rss/series_store.h"
#include "torvale/rss.h"
#include "torvale/user.h"

namespace {

// Stores and reads each user's series filters and their episode rows. The exported functions at
// the end wrap the internal ones in guarded, checking the user and name first where those are
// strings. add and change read a JSON object through members and check feed ownership with
// feed_ok; change also refuses a show that another of the user's series already has. series_row
// turns a row of kColumns into a Series, and series_episodes loads episode rows into the
// per-series HeldMap used by the feed check and by show. show lists held episodes and derives the
// missing ones from the highest number known per season.
constexpr char kLogUnit[] = "series_store";

constexpr torvale::db::Words kWords{"%s:%d Failed to connect to database",
                                    "%s:%d Failed to exec [%s] (%s)"};

// A null feed, meaning any of the user's feeds, reads as 0, which feed_sql writes back as NULL.
constexpr char kColumns[] =
    "s.id, s.username, s.name, s.show, s.year, s.country, coalesce(s.feed_id, 0) AS feed_id, "
    "s.qualities, s.cutoff, s.wait_minutes, s.packs, s.from_season, s.from_episode, "
    "s.destination";
// On a conflict no row is returned, which add reports as -2.
constexpr char kInsert[] =
    "INSERT INTO rss_series (username, name, show, year, country, feed_id, qualities, cutoff, "
    "wait_minutes, packs, from_season, from_episode, destination, created) VALUES ('%s', '%s', "
    "'%s', '%s', '%s', %s, '%s', '%s', %d, %s, %d, %d, '%s', %lld) ON CONFLICT DO NOTHING "
    "RETURNING id";
constexpr char kUpdate[] =
    "UPDATE rss_series SET name='%s', show='%s', year='%s', country='%s', feed_id=%s, "
    "qualities='%s', cutoff='%s', wait_minutes=%d, packs=%s, from_season=%d, from_episode=%d, "
    "destination='%s' WHERE id=%d";
constexpr char kOwnFeed[] = "SELECT id FROM rss_feed WHERE id=%d AND username='%s'";
constexpr char kById[] = "SELECT %s FROM rss_series s WHERE s.id=%d";
constexpr char kOfUser[] = "SELECT %s FROM rss_series s %s ORDER BY s.username, s.show, s.id";
constexpr char kUserIs[] = "WHERE s.username='%s'";
// A series is identified by its user and its normalised show, year and country; change uses this
// for duplicates and find for lookups.
constexpr char kShowOf[] = "SELECT %s FROM rss_series s WHERE s.username='%s' AND s.show='%s' "
                           "AND s.year='%s' AND s.country='%s'";
// A null task reads as 0; the rows come grouped by series in season and number order.
constexpr char kEpisodes[] =
    "SELECT series_id, episode, season, number, state, resolution, source, revision, upgrades, "
    "revisions, coalesce(task_id, 0) AS task_id, wait_until, candidate FROM rss_series_episode "
    "WHERE series_id IN (%s) ORDER BY series_id, season, number, episode";
// The episode rows go in the same statement as the series row, through a data-modifying WITH.
constexpr char kRemove[] = "WITH e AS (DELETE FROM rss_series_episode WHERE series_id=%d) DELETE "
                           "FROM rss_series WHERE id=%d";

// One week in minutes, 10080, the largest wait members accepts.
constexpr int kWaitMax = 7 * 24 * 60;

using torvale::db::escape;
using torvale::db::field_int;
using torvale::db::field_text;
using torvale::db::format;
using torvale::rss::Quality;
using torvale::rss::Series;

// Comma-separated text forms, the same format qualities_read reads back.
std::string joined(const std::vector<Quality> &qs) {
    std::string out;
    for (const Quality &q : qs)
        out += (out.empty() ? "" : ",") + q.text();
    return out;
}

// Each comma-separated piece must parse, so an empty piece fails, as in "720p,,1080p" or a
// trailing comma. The condition start <= size reads the piece after the last comma: for
// "720p,1080p" the pieces are 0..4 and 5..10, then start is 11 and the loop ends.
bool qualities_read(const std::string &list, std::vector<Quality> &out) {
    out.clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = std::min(list.find(',', start), list.size());
        Quality q;
        if (!torvale::rss::quality_read(list.substr(start, comma - start), q))
            return false;
        out.push_back(q);
        start = comma + 1;
    }
    return true;
}

// "S01E05" or "S02": the first episode the series takes.
bool from_read(const std::string &text, int &season, int &episode) {
    // Empty text means no start point. Only a season with at most one episode is accepted, and
    // "S02" gives episode 0.
    season = episode = 0;
    if (text.empty())
        return true;
    torvale::rss::ReleaseName r = torvale::rss::release_name_read("x " + text);
    if (!r.read || r.season < 0 || r.episodes.size() > 1)
        return false;
    season = r.season;
    episode = r.episodes.empty() ? 0 : r.episodes.front();
    return true;
}

// Shows "S02E00" for a season-only start; from_read reads that back as season 2, episode 0.
std::string from_text(const Series &s) {
    if (s.from_season == 0 && s.from_episode == 0)
        return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%02dE%02d", s.from_season, s.from_episode);
    return buf;
}

// Field names are those of kColumns, so every query passing rows here must select them.
Series series_row(DBResult_tag *result, unsigned row) {
    Series s;
    s.id = static_cast<int>(field_int(result, row, "id"));
    s.user = field_text(result, row, "username");
    s.name = field_text(result, row, "name");
    s.show = field_text(result, row, "show");
    s.year = field_text(result, row, "year");
    s.country = field_text(result, row, "country");
    s.feed_id = static_cast<int>(field_int(result, row, "feed_id"));
    std::string qualities = field_text(result, row, "qualities");
    if (!qualities.empty())
        qualities_read(qualities, s.qualities);
    // quality_read resets the cutoff first, so an empty stored cutoff gives an empty Quality.
    torvale::rss::quality_read(field_text(result, row, "cutoff"), s.cutoff);
    s.wait_minutes = static_cast<int>(field_int(result, row, "wait_minutes"));
    s.packs = ConvertPGBoolToInt(NAVODBFetchField(result, row, "packs")) == 1;
    s.from_season = static_cast<int>(field_int(result, row, "from_season"));
    s.from_episode = static_cast<int>(field_int(result, row, "from_episode"));
    s.destination = field_text(result, row, "destination");
    return s;
}

// Appends, so callers pass an empty vector; false only when the query fails.
bool read_series(const std::string &sql, std::vector<Series> &out) {
    torvale::db::Result result = torvale::db::query(TV_SITE, kWords, sql);
    if (result == nullptr)
        return false;
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1)
        out.push_back(series_row(result.get(), row));
    return true;
}

// Reads the members of `in` over `s`; false after a line for one that is malformed.
bool members(const Json::Value &in, Series &s) {
    // Only the members present are applied, which lets change pass a partial object over the
    // stored series.
    if (!in.isObject())
        return false;
    if (in.isMember("name")) {
        s.name = in["name"].isString() ? in["name"].asString() : "";
        // show_normalise splits the name into the show, year and country that match releases and
        // identify the series.
        torvale::rss::show_normalise(s.name, s.show, s.year, s.country);
        if (s.show.empty() || s.name.size() > torvale::rss::kReleaseNameMax) {
            TV_LOG("%s:%d Bad series name [%s]", s.name.c_str());
            return false;
        }
    }
    if (in.isMember("feed_id"))
        s.feed_id = in["feed_id"].isInt() && in["feed_id"].asInt() > 0 ? in["feed_id"].asInt() : 0;
    if (in.isMember("qualities")) {
        std::string list;
        // Accepts either an array of quality texts or one comma-separated string; an empty list
        // clears the qualities.
        if (in["qualities"].isArray())
            for (const Json::Value &q : in["qualities"])
                list += (list.empty() ? "" : ",") + q.asString();
        else
            list = in["qualities"].asString();
        if (!list.empty() && !qualities_read(list, s.qualities)) {
            TV_LOG("%s:%d Bad quality [%s]", list.c_str());
            return false;
        }
        if (list.empty())
            s.qualities.clear();
    }
    if (in.isMember("cutoff")) {
        // An empty cutoff clears it, which also turns off upgrades.
        std::string c = in["cutoff"].asString();
        s.cutoff = Quality();
        if (!c.empty() && !torvale::rss::quality_read(c, s.cutoff)) {
            TV_LOG("%s:%d Bad quality [%s]", c.c_str());
            return false;
        }
    }
    if (in.isMember("wait_minutes")) {
        const Json::Value &w = in["wait_minutes"];
        if (!w.isInt() || w.asInt() < 0 || w.asInt() > kWaitMax) {
            TV_LOG("%s:%d Bad wait [%s]",
                   w.isIntegral() ? std::to_string(w.asLargestInt()).c_str() : "not a number");
            return false;
        }
        s.wait_minutes = w.asInt();
    }
    if (in.isMember("packs"))
        s.packs = in["packs"].asBool();
    if (in.isMember("from") && !from_read(in["from"].asString(), s.from_season, s.from_episode)) {
        TV_LOG("%s:%d Bad first episode [%s]", in["from"].asString().c_str());
        return false;
    }
    if (in.isMember("destination"))
        s.destination = in["destination"].asString();
    return true;
}

// The feed, when one is named, must be the user's own.
bool feed_ok(const Series &s) {
    // No feed named means any of the user's feeds, so there is nothing to check.
    if (s.feed_id == 0)
        return true;
    torvale::db::Result r = torvale::db::query(
        TV_SITE, kWords, format(kOwnFeed, s.feed_id, escape(s.user.c_str()).c_str()));
    unsigned row = 0;
    if (r == nullptr)
        return false;
    if (!torvale::db::first_row(r.get(), row)) {
        TV_LOG("%s:%d Feed [%d] is not of user [%s]", s.feed_id, s.user.c_str());
        return false;
    }
    return true;
}

// 0 means no feed and is stored as NULL, the form kColumns reads back through coalesce.
std::string feed_sql(const Series &s) {
    return s.feed_id > 0 ? std::to_string(s.feed_id) : "NULL";
}

// Returns the new id, -1 on bad input or a failed statement, and -2 when the insert conflicts.
int add(const Json::Value &in) {
    torvale::db::schema_ready();
    Series s;
    s.user = in["user"].isString() ? in["user"].asString() : "";
    if (s.user.empty() || !in.isMember("name")) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    if (!members(in, s) || !feed_ok(s))
        return -1;
    // Without a destination, the user's default share is used.
    if (s.destination.empty()) {
        char share[4096] = "";
        if (DownloadUserShareGet(s.user.c_str(), share, sizeof share) == -1) {
            TV_LOG("%s:%d Failed to get default destination of user [%s]", s.user.c_str());
            return -1;
        }
        s.destination = share;
    }
    std::string cutoff = s.cutoff.empty() ? "" : s.cutoff.text();
    std::string sql =
        format(kInsert, escape(s.user.c_str()).c_str(), escape(s.name.c_str()).c_str(),
               escape(s.show.c_str()).c_str(), escape(s.year.c_str()).c_str(),
               escape(s.country.c_str()).c_str(), feed_sql(s).c_str(),
               escape(joined(s.qualities).c_str()).c_str(), escape(cutoff.c_str()).c_str(),
               s.wait_minutes, s.packs ? "true" : "false", s.from_season, s.from_episode,
               escape(s.destination.c_str()).c_str(), static_cast<long long>(std::time(nullptr)));
    torvale::db::Result r = torvale::db::query(TV_SITE, kWords, sql);
    unsigned row = 0;
    if (r == nullptr)
        return -1;
    if (!torvale::db::first_row(r.get(), row))
        return -2;
    return static_cast<int>(field_int(r.get(), row, "id"));
}

// Returns 0, -1 on a missing series, bad input or failed write, and -2 when the changed show
// clashes with another series of the user.
int change(int id, const Json::Value &in) {
    torvale::db::schema_ready();
    std::vector<Series> found;
    if (!read_series(format(kById, kColumns, id), found))
        return -1;
    if (found.empty()) {
        TV_LOG("%s:%d No series [%d]", id);
        return -1;
    }
    Series s = found.front();
    if (!members(in, s) || !feed_ok(s))
        return -1;
    std::string cutoff = s.cutoff.empty() ? "" : s.cutoff.text();
    std::vector<Series> same;
    if (!read_series(format(kShowOf, kColumns, escape(s.user.c_str()).c_str(),
                            escape(s.show.c_str()).c_str(), escape(s.year.c_str()).c_str(),
                            escape(s.country.c_str()).c_str()),
                     same))
        return -1;
    // The series being changed is allowed to match itself.
    if (std::any_of(same.begin(), same.end(), [&](const Series &o) { return o.id != id; }))
        return -2;
    return torvale::db::write(
               TV_SITE, torvale::db::kExecFailed,
               format(kUpdate, escape(s.name.c_str()).c_str(), escape(s.show.c_str()).c_str(),
                      escape(s.year.c_str()).c_str(), escape(s.country.c_str()).c_str(),
                      feed_sql(s).c_str(), escape(joined(s.qualities).c_str()).c_str(),
                      escape(cutoff.c_str()).c_str(), s.wait_minutes, s.packs ? "true" : "false",
                      s.from_season, s.from_episode, escape(s.destination.c_str()).c_str(), id)) ==
                   -1
               ? -1
               : 0;
}

// The member names and text forms are the ones members reads, so a listed series can be sent back
// to change as it is.
Json::Value series_json(const Series &s) {
    Json::Value v(Json::objectValue);
    v["id"] = s.id;
    v["user"] = s.user;
    v["name"] = s.name;
    v["show"] = s.show;
    v["year"] = s.year;
    v["country"] = s.country;
    v["feed_id"] = s.feed_id;
    v["qualities"] = Json::Value(Json::arrayValue);
    for (const Quality &q : s.qualities)
        v["qualities"].append(q.text());
    v["cutoff"] = s.cutoff.empty() ? "" : s.cutoff.text();
    v["wait_minutes"] = s.wait_minutes;
    v["packs"] = s.packs;
    v["from"] = from_text(s);
    v["destination"] = s.destination;
    return v;
}

// A null user lists every user's series.
int list(Json::Value &out, const char *user) {
    torvale::db::schema_ready();
    std::string where = user == nullptr ? "" : format(kUserIs, escape(user).c_str());
    std::vector<Series> found;
    if (!read_series(format(kOfUser, kColumns, where.c_str()), found))
        return -1;
    Json::Value built(Json::objectValue);
    built["total"] = static_cast<int>(found.size());
    built["items"] = Json::Value(Json::arrayValue);
    for (const Series &s : found)
        built["items"].append(series_json(s));
    out.swap(built);
    return 0;
}

// The user's series of the show `name` names; false after a line when there is none.
bool find(const char *user, const char *name, Series &s) {
    // The name is normalised as in members, so any spelling that normalises the same finds the
    // series.
    std::string show, year, country;
    torvale::rss::show_normalise(name, show, year, country);
    std::vector<Series> found;
    if (!read_series(format(kShowOf, kColumns, escape(user).c_str(), escape(show.c_str()).c_str(),
                            escape(year.c_str()).c_str(), escape(country.c_str()).c_str()),
                     found))
        return false;
    if (found.empty()) {
        TV_LOG("%s:%d No series [%s] of user [%s]", name, user);
        return false;
    }
    s = found.front();
    return true;
}

Json::Value episode_json(const std::string &key, const torvale::rss::Held &h) {
    Json::Value e(Json::objectValue);
    e["episode"] = key;
    e["state"] = h.state;
    // The quality text is given only for held episodes; resolution and source are given as stored.
    e["quality"] = h.state == "have" ? h.quality.text() : "";
    e["resolution"] = h.quality.resolution;
    e["source"] = h.quality.source;
    e["revision"] = h.revision;
    e["upgrades"] = h.upgrades;
    e["revisions"] = h.revisions;
    e["task_id"] = Json::Int64(h.task_id);
    return e;
}

// The aired range of each season is 1 up to the highest episode seen of it; a season
// pack held covers its season.
Json::Value missing_of(const torvale::rss::HeldMap &held) {
    // Packs have number -1 and are left out of aired. With S01E01 had and S01E03 seen, aired is 3
    // and S01E02 and S01E03 are missing; a held S01 pack skips the whole season.
    std::map<int, int> aired;
    std::set<std::string> have;
    for (const auto &[key, h] : held) {
        if (h.number > 0)
            aired[h.season] = std::max(aired[h.season], h.number);
        if (h.state == "have")
            have.insert(key);
    }
    Json::Value missing(Json::arrayValue);
    char buf[32];
    for (const auto &[season, last] : aired) {
        std::snprintf(buf, sizeof buf, "S%02d", season);
        if (have.count(buf))
            continue;
        for (int e = 1; e <= last; ++e) {
            std::snprintf(buf, sizeof buf, "S%02dE%02d", season, e);
            if (!have.count(buf))
                missing.append(buf);
        }
    }
    return missing;
}

int show(const char *user, const char *name, Json::Value &out) {
    torvale::db::schema_ready();
    Series s;
    std::map<int, torvale::rss::HeldMap> held;
    if (!find(user, name, s) || !torvale::rss::series_episodes({s.id}, held))
        return -1;
    Json::Value built = series_json(s);
    built["episodes"] = Json::Value(Json::arrayValue);
    // Seen rows are not listed, but they still count toward the aired range in missing_of.
    for (const auto &[key, h] : held[s.id])
        if (h.state != "seen")
            built["episodes"].append(episode_json(key, h));
    built["missing"] = missing_of(held[s.id]);
    out.swap(built);
    return 0;
}

int remove(const char *user, const char *name) {
    torvale::db::schema_ready();
    Series s;
    // A series that is not found is not an error here: find logs it and 0 is returned.
    if (!find(user, name, s))
        return 0;
    return torvale::db::write(TV_SITE, torvale::db::kExecFailed, format(kRemove, s.id, s.id));
}

} // namespace

namespace torvale::rss {

bool series_of_feed(int feed_id, std::vector<Series> &out) {
    // The feed owner's series that name no feed or name this one, ordered by id, which read_claims
    // relies on for the first match.
    constexpr char kOfFeed[] =
        "SELECT %s FROM rss_series s JOIN rss_feed f ON f.username=s.username WHERE f.id=%d AND "
        "(s.feed_id IS NULL OR s.feed_id=f.id) ORDER BY s.id";
    return read_series(format(kOfFeed, kColumns, feed_id), out);
}

bool series_episodes(const std::vector<int> &ids, std::map<int, HeldMap> &out) {
    std::string list;
    for (int id : ids)
        list += (list.empty() ? "" : ",") + std::to_string(id);
    // No ids means no query, and out is left as it was.
    if (list.empty())
        return true;
    torvale::db::Result result =
        torvale::db::query(TV_SITE, kWords, format(kEpisodes, list.c_str()));
    if (result == nullptr)
        return false;
    unsigned row = 0;
    Json::CharReaderBuilder builder;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        Held h;
        h.state = field_text(result.get(), row, "state");
        h.season = static_cast<int>(field_int(result.get(), row, "season"));
        h.number = static_cast<int>(field_int(result.get(), row, "number"));
        h.quality.resolution = field_text(result.get(), row, "resolution");
        h.quality.source = field_text(result.get(), row, "source");
        h.revision = static_cast<int>(field_int(result.get(), row, "revision"));
        h.upgrades = static_cast<int>(field_int(result.get(), row, "upgrades"));
        h.revisions = static_cast<int>(field_int(result.get(), row, "revisions"));
        h.task_id = field_int(result.get(), row, "task_id");
        h.wait_until = field_int(result.get(), row, "wait_until");
        std::string candidate = field_text(result.get(), row, "candidate");
        if (!candidate.empty()) {
            // A new reader is made for each row from the same builder; a candidate that fails to
            // parse still leaves the row loaded.
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            reader->parse(candidate.data(), candidate.data() + candidate.size(), &h.candidate,
                          nullptr);
        }
        out[static_cast<int>(field_int(result.get(), row, "series_id"))]
           [field_text(result.get(), row, "episode")] = std::move(h);
    }
    return true;
}

} // namespace torvale::rss

TORVALE_API int DownloadRssSeriesAdd(const Json::Value &series) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return add(series); });
}

TORVALE_API int DownloadRssSeriesSet(int id, const Json::Value &changes) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return change(id, changes); });
}

TORVALE_API int DownloadRssSeriesList(Json::Value &value, const char *user) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return list(value, user); });
}

TORVALE_API int DownloadRssSeriesShow(const char *user, const char *name,
                                      Json::Value &value) noexcept {
    // These checks run before guarded, so a null user or name is only logged and never reaches the
    // query code.
    if (!torvale::db::present(user) || name == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return show(user, name, value); });
}

TORVALE_API int DownloadRssSeriesRemove(const char *user, const char *name) noexcept {
    if (!torvale::db::present(user) || name == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return remove(user, name); });
}
