// The decision on a release of a followed show: each episode once, upgraded until the
// cutoff, one revision per quality, packs only for what is missing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "rss/series.h"

namespace torvale::rss {
namespace {

// Decides what to do with one parsed release of a followed show, measured against what the series
// already holds of it, and applies that outcome to the held episodes. series_decide drops releases
// before the start point or of an unwanted quality and sends packs to pack_decide. For other
// releases it runs episode_decide on each episode key, preferring a new episode over an upgrade or
// a revision. series_apply records a take or a wait in the HeldMap, and series_seen records
// skipped episodes that were not held. Qualities compare through quality_rank, and episode_keys
// gives the keys tying a release to HeldMap entries: a date, an absolute number, a season or one
// key per episode.
int resolution_rank(const std::string &r) {
    static const char *const order[] = {"480p", "576p", "720p", "1080p", "2160p"};
    for (int i = 0; i < 5; ++i)
        if (r == order[i])
            return i + 1;
    return 0;
}

int source_rank(const std::string &s) {
    static const char *const order[] = {"HDTV", "WEBRip", "WEB-DL", "BluRay", "REMUX"};
    for (int i = 0; i < 5; ++i)
        if (s == order[i])
            return i + 1;
    return 0;
}

// An empty part in a wanted quality matches any value of that part.
bool part_matches(const std::string &wanted, const std::string &have) {
    return wanted.empty() || wanted == have;
}

// A series with no qualities listed wants everything, and the cutoff counts as wanted too. With
// qualities [720p] and cutoff 1080p WEB-DL, a 1080p WEB-DL release is wanted through the cutoff,
// while a 1080p HDTV is not.
bool wanted(const Series &s, const Quality &q) {
    if (s.qualities.empty())
        return true;
    auto fits = [&](const Quality &w) {
        return part_matches(w.resolution, q.resolution) && part_matches(w.source, q.source);
    };
    return std::any_of(s.qualities.begin(), s.qualities.end(), fits) ||
           (!s.cutoff.empty() && fits(s.cutoff));
}

// At or above the cutoff, each part compared where the cutoff says it.
bool reaches(const Quality &q, const Quality &cutoff) {
    // Resolution decides when the cutoff names one and the two differ; otherwise the source
    // decides. For a cutoff of 1080p WEB-DL, 2160p HDTV reaches it (5 > 4), while 1080p WEBRip
    // does not (equal resolution, source 2 < 3).
    int have = resolution_rank(q.resolution), need = resolution_rank(cutoff.resolution);
    if (!cutoff.resolution.empty() && have != need)
        return have > need;
    return cutoff.source.empty() || source_rank(q.source) >= source_rank(cutoff.source);
}

bool same_quality(const Quality &a, const Quality &b) {
    return a.resolution == b.resolution && a.source == b.source;
}

Quality quality_of(const ReleaseName &r) {
    return Quality{r.resolution, r.source};
}

// Gives "S03" for 3, the same text as the season part of episode keys, so a pack's key sits next
// to its episodes in the map.
std::string season_key(int season) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "S%02d", season);
    return buf;
}

// Every series reason starts with "episode: ", which the check caller's reasons keep as well.
Verdict skip(std::string why) {
    return Verdict{Verdict::skip, "episode: " + std::move(why)};
}

// A season pack: taken once, while the season lacks an aired episode.
Verdict pack_decide(const Series &s, const ReleaseName &r, const HeldMap &held) {
    // A pack's only key is its season key, the same one episode_keys gives for it.
    std::string key = season_key(r.season);
    if (!s.packs)
        return skip("season packs are not taken (" + key + ")");
    if (auto p = held.find(key); p != held.end() && p->second.state == "have")
        return skip("have season pack " + key + " in " + p->second.quality.text());
    int aired = 0, have = 0;
    // aired is the highest episode number known in the season, seen rows included; the pack row
    // itself has number -1 and is left out. With S02E01 and S02E02 had and S02E04 seen, aired is 4
    // and have is 2, so the pack is taken for 2 missing episodes.
    for (const auto &[k, h] : held)
        if (h.season == r.season && h.number >= 0) {
            aired = std::max(aired, h.number);
            have += h.state == "have";
        }
    int missing = aired - have;
    // With nothing known of the season, aired is 0 and the pack is taken without a count.
    if (aired > 0 && missing <= 0)
        return skip("have every aired episode of " + key);
    Verdict v{Verdict::take,
              "episode: season pack " + key + " in " + quality_of(r).text() +
                  (aired > 0 ? " for the " + std::to_string(missing) + " missing episodes" : "")};
    return v;
}

// One episode key against what is held of it.
Verdict episode_decide(const Series &s, const ReleaseName &r, const std::string &key,
                       const HeldMap &held) {
    // Every episode key of a release is judged with the same quality and revision, since they are
    // one file.
    Quality q = quality_of(r);
    auto h = held.find(key);
    // A seen episode was aired but never had, so it is decided like an absent one.
    if (h == held.end() || h->second.state == "seen") {
        if (r.season >= 0)
            if (auto p = held.find(season_key(r.season));
                p != held.end() && p->second.state == "have")
                return skip("have " + key + " in season pack " + season_key(r.season) + " (" +
                            p->second.quality.text() + ")");
        if (s.wait_minutes > 0)
            return Verdict{Verdict::wait, "episode: waiting up to " +
                                              std::to_string(s.wait_minutes) +
                                              " minutes for the best release of " + key};
        return Verdict{Verdict::take, "episode: take " + key + " in " + q.text()};
    }
    const Held &have = h->second;
    // A waiting episode is compared with its stored candidate. A better one keeps the wait with a
    // new candidate: over a waiting 720p WEB-DL (33), a 1080p HDTV (41) waits, and so does the
    // same 720p WEB-DL at a higher revision.
    if (have.state == "waiting") {
        ReleaseName best = release_name_read(have.candidate["title"].asString());
        int mine = quality_rank(q), theirs = quality_rank(quality_of(best));
        if (mine > theirs || (mine == theirs && r.revision > best.revision))
            return Verdict{Verdict::wait, "episode: waiting for the best release of " + key};
        return skip("a release of " + key + " in " + quality_of(best).text() +
                    " is waited for, this one is not better");
    }
    // At or above the cutoff an episode is never queued again, not even as a revision.
    if (!s.cutoff.empty() && reaches(have.quality, s.cutoff))
        return skip("have " + key + " in " + have.quality.text() + " (cutoff)");
    // The revision rules apply only within the held quality. Since series_apply resets revisions
    // on a change of quality, one revision is allowed per quality.
    if (same_quality(q, have.quality)) {
        if (r.revision == have.revision)
            return skip("have " + key + " in " + q.text() + " already");
        if (r.revision < have.revision)
            return skip("older revision of " + key + " in " + q.text() + " (have revision " +
                        std::to_string(have.revision) + ")");
        if (have.revisions > 0)
            return skip("a revision of " + key + " in " + q.text() + " was taken already");
        Verdict v{Verdict::take, "episode: revision " + std::to_string(r.revision) + " of " + key +
                                     " in " + q.text()};
        v.revision = true;
        return v;
    }
    // Without a cutoff an episode is never upgraded, only revised.
    if (s.cutoff.empty())
        return skip("have " + key + " in " + have.quality.text() + " (no upgrades)");
    // Only a strictly higher rank upgrades, so an equal rank in another resolution and source is
    // skipped.
    if (quality_rank(q) <= quality_rank(have.quality))
        return skip("have " + key + " in " + have.quality.text() + ", " + q.text() +
                    " is not better");
    Verdict v{Verdict::take,
              "episode: upgrade of " + key + " from " + have.quality.text() + " to " + q.text()};
    v.upgrade = true;
    return v;
}

// A start of 0/0 means none, and a release with no season is never before it. With start S02E05,
// S01E10 and S02E04 are before it, while S03E01 and an S02 pack are not.
bool before_start(const Series &s, const ReleaseName &r) {
    if (r.season < 0 || (s.from_season == 0 && s.from_episode == 0))
        return false;
    if (r.season != s.from_season)
        return r.season < s.from_season;
    return !r.pack && !r.episodes.empty() && r.episodes.back() < s.from_episode;
}

} // namespace

// Splits on spaces, dots and underscores and drops hyphens, so "WEB-DL" reads as "webdl". Each
// word must be known and must fill a part that is still empty; a word whose mapping starts with a
// digit fills the resolution. "1080p WEB-DL" gives 1080p and WEB-DL, while "720p 1080p" fails
// because it sets the resolution twice.
bool quality_read(const std::string &text, Quality &q) {
    static const std::map<std::string, const char *> sources = {
        {"webdl", "WEB-DL"},  {"web", "WEB-DL"},  {"webrip", "WEBRip"}, {"hdtv", "HDTV"},
        {"bluray", "BluRay"}, {"remux", "REMUX"}, {"480p", "480p"},     {"576p", "576p"},
        {"720p", "720p"},     {"1080p", "1080p"}, {"2160p", "2160p"},   {"4k", "2160p"}};
    q = Quality();
    std::string word;
    bool ok = true;
    auto take = [&] {
        if (word.empty())
            return;
        auto known = sources.find(word);
        std::string &part =
            known != sources.end() && std::isdigit(static_cast<unsigned char>(known->second[0]))
                ? q.resolution
                : q.source;
        ok = ok && known != sources.end() && part.empty();
        if (ok)
            part = known->second;
        word.clear();
    };
    for (char c : text) {
        if (c == ' ' || c == '.' || c == '_')
            take();
        else if (c != '-')
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    take();
    return ok && !q.empty();
}

// The resolution always outweighs the source: 720p REMUX is 35 and 1080p HDTV is 41. An unknown
// part counts as 0.
int quality_rank(const Quality &q) {
    return resolution_rank(q.resolution) * 10 + source_rank(q.source);
}

// Year and country are compared only when both the series and the release have one.
bool series_matches(const Series &s, const ReleaseName &r) {
    return r.read && r.show == s.show && (s.year.empty() || r.year.empty() || s.year == r.year) &&
           (s.country.empty() || r.country.empty() || s.country == r.country);
}

// Precedence is date, then absolute number, then season pack, then episodes: S01E01E02 gives
// S01E01 and S01E02. A release with none of these gives no keys, and read_claims leaves such items
// to the phrase filters.
std::vector<std::string> episode_keys(const ReleaseName &r) {
    if (!r.date.empty())
        return {r.date};
    if (r.absolute >= 0)
        return {"#" + std::to_string(r.absolute)};
    if (r.pack)
        return {season_key(r.season)};
    std::vector<std::string> keys;
    char buf[32];
    for (int e : r.episodes) {
        std::snprintf(buf, sizeof buf, "S%02dE%02d", r.season, e);
        keys.push_back(buf);
    }
    return keys;
}

Verdict series_decide(const Series &s, const ReleaseName &r, const HeldMap &held) {
    // first is empty when there are no keys and is used only in reason texts.
    std::vector<std::string> keys = episode_keys(r);
    std::string first = keys.empty() ? "" : keys.front();
    if (before_start(s, r)) {
        char start[32];
        std::snprintf(start, sizeof start, "S%02dE%02d", s.from_season, s.from_episode);
        return skip(first + " is before the start " + start);
    }
    // The quality test comes before the pack test, so packs are filtered by quality too.
    if (!wanted(s, quality_of(r)))
        return skip(first + " in " + quality_of(r).text() + " is not a wanted quality");
    if (r.pack)
        return pack_decide(s, r, held);
    // Of several episodes in one release, a new one decides; else an upgrade or a
    // revision of one; else the first one's reason.
    Verdict chosen, reason;
    bool any = false;
    // For S01E01E02 with E01 held in 720p and E02 absent, E02's take is returned even though E01
    // alone would be skipped.
    for (const std::string &key : keys) {
        Verdict v = episode_decide(s, r, key, held);
        if (!any) {
            reason = v;
            any = true;
        }
        bool fresh = v.kind != Verdict::skip && !v.upgrade && !v.revision;
        if (fresh)
            return v;
        if (v.kind != Verdict::skip && chosen.kind == Verdict::skip)
            chosen = v;
    }
    return chosen.kind != Verdict::skip ? chosen : reason;
}

void series_apply(const Series &s, const ReleaseName &r, const Verdict &v, long long task,
                  long long now, const Json::Value &candidate, HeldMap &held) {
    // For a pack, this touches only the season row, never its episodes.
    for (const std::string &key : episode_keys(r)) {
        auto found = held.find(key);
        bool had = found != held.end() && found->second.state == "have";
        Held &h = held[key];
        h.season = r.season;
        // number is -1 for packs and for dated or absolute keys; for episode keys it is the digits
        // after 'E', so "S01E07" gives 7.
        h.number = r.pack || r.episodes.empty() ? -1 : 0;
        if (!r.pack && !r.episodes.empty())
            h.number = std::stoi(key.substr(key.find('E') + 1));
        // wait_until is set only on entering the wait, so a replacement candidate never extends
        // it: now 1000 with 30 minutes gives 2800.
        if (v.kind == Verdict::wait) {
            if (h.state != "waiting")
                h.wait_until = now + s.wait_minutes * 60LL;
            h.state = "waiting";
            h.candidate = candidate;
            continue;
        }
        // An upgrade counts only over a held "have" in another quality. A same-quality take counts
        // a revision, and any other take resets revisions to 0.
        bool same = had && same_quality(h.quality, quality_of(r));
        h.upgrades += had && !same ? 1 : 0;
        h.revisions = same ? h.revisions + 1 : 0;
        h.state = "have";
        h.quality = quality_of(r);
        h.revision = r.revision;
        h.task_id = task;
        h.candidate = Json::Value();
    }
}

// Adds only absent keys, so a held, waiting or seen episode is never changed here.
void series_seen(const ReleaseName &r, HeldMap &held) {
    if (r.pack || r.season < 0)
        return;
    for (const std::string &key : episode_keys(r)) {
        auto [it, fresh] = held.emplace(key, Held());
        if (!fresh)
            continue;
        it->second.state = "seen";
        it->second.season = r.season;
        it->second.number = std::stoi(key.substr(key.find('E') + 1));
    }
}

} // namespace torvale::rss
