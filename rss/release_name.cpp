// Release names: words split at every separator, the first word that says an episode,
// a season or a date ends the show's name, and the words after it say the quality.
#include "rss/release_name.h"

#include "torvale/rss.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace torvale::rss {
namespace {

// One word of a release name from split; sep and group let the later readers see dashes, spaces
// and a leading bracketed group.
struct Word {
    std::string text;   // as written (apostrophes dropped)
    std::string lower;  // ASCII lower case
    std::string sep;    // the separator bytes before it
    bool group = false; // inside a leading "[...]": the releasing group, not the show
};

// More listed episodes than any real multi-episode release holds: not a release.
constexpr size_t kListedEpisodesMax = 20;

// Bytes of 0x80 and above count as word bytes, so multi-byte UTF-8 letters stay inside a word.
bool word_byte(unsigned char c) {
    return std::isalnum(c) || c >= 0x80;
}

// Tests [from, to) with to clamped to the string; an empty range gives false, so "" and a start
// past the end are not digits.
bool all_digits(const std::string &s, size_t from = 0, size_t to = std::string::npos) {
    to = std::min(to, s.size());
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// No overflow check: every caller caps the digit count at 4, so the value stays below 10000.
int number(const std::string &s, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < to; ++i)
        n = n * 10 + (s[i] - '0');
    return n;
}

// Apostrophes (ASCII and U+2019) join their word: "Grey's" reads as "greys".
bool apostrophe_at(const std::string &s, size_t i, size_t &len) {
    if (s[i] == '\'' || s[i] == '`') {
        len = 1;
        return true;
    }
    // len tells split how many bytes to step over: 1 for ' or `, 3 for the UTF-8 right quote.
    if (s.compare(i, 3, "\xE2\x80\x99") == 0) {
        len = 3;
        return true;
    }
    return false;
}

// Walks byte by byte: word bytes build the current word, apostrophes inside a word are dropped,
// and any other byte ends the word and joins the separator of the next. "&" becomes the word
// "and", and bracket depth marks words in a leading "[...]" as group.
std::vector<Word> split(const std::string &s) {
    std::vector<Word> words;
    words.reserve(16);
    std::string sep, cur;
    int depth = 0;
    bool leading_group = false, seen_word = false;
    auto flush = [&] {
        if (cur.empty())
            return;
        Word w;
        w.lower = cur;
        for (char &c : w.lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        w.text = std::move(cur);
        w.sep = std::move(sep);
        w.group = leading_group && depth > 0;
        words.push_back(std::move(w));
        cur.clear();
        sep.clear();
        seen_word = true;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        // An apostrophe joins only a word already begun; at a word's start it is handled as a
        // separator.
        if (apostrophe_at(s, i, len) && !cur.empty()) {
            i += len - 1;
        } else if (word_byte(c) && len == 0) {
            cur += static_cast<char>(c);
        } else {
            // Skips the rest of a 3-byte quote; only its first byte goes into sep.
            i += len > 0 ? len - 1 : 0;
            // Flushing before depth changes is what marks the last word before "]" as still inside
            // the group.
            flush();
            // '&' is not added to sep: in "Law & Order" the word "and" carries the space before
            // "&", and "order" the space after it.
            if (c == '&') {
                cur = "and";
                flush();
                continue;
            }
            // Only a "[" before any word, at depth 0, opens a group; "(" just nests.
            if (c == '[' && !seen_word && depth == 0)
                leading_group = true;
            if (c == '[' || c == '(')
                ++depth;
            // A closing bracket at depth 0 is only a separator; when depth returns to 0 the group
            // ends.
            if ((c == ']' || c == ')') && depth > 0 && --depth == 0)
                leading_group = false;
            sep += static_cast<char>(c);
        }
    }
    flush();
    return words;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12; date_words checks the month before calling.
int month_days(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Only 19xx and 20xx count, so "1080" or "2160" is never taken for a year.
bool is_year(const std::string &w) {
    return w.size() == 4 && all_digits(w) &&
           (w.compare(0, 2, "19") == 0 || w.compare(0, 2, "20") == 0);
}

void add_episodes(ReleaseName &r, int from, int to) {
    // A span above 0 and under 30 is expanded, so 2 to 5 gives 2, 3, 4, 5. A span of 30 or more,
    // as in 1 to 100, keeps just the two ends.
    if (to > from && to - from < 30) {
        for (int e = from; e <= to; ++e)
            r.episodes.push_back(e);
    } else {
        r.episodes.push_back(from);
        r.episodes.push_back(to);
    }
}

// "v2" at `i` of `w` (the whole rest of it): revision 1, "v3" 2, ...
bool version_suffix(const std::string &w, size_t i, ReleaseName &r) {
    // Exactly two bytes must remain, so v1 and v10 fail; "v3" adds 2 to revision.
    if (i + 2 != w.size() || w[i] != 'v' || w[i + 1] < '2' || w[i + 1] > '9')
        return false;
    r.revision += w[i + 1] - '1';
    return true;
}

// "s01e02", "s01e02e03", "s01e02v2", "s01" at word `k`; `sxe` also "1x02".
bool season_episode(const std::vector<Word> &w, size_t &k, ReleaseName &r) {
    // In "s01e02e03" the season is 1 and the episodes 2 and 3. Every episode but the last goes
    // straight in, and the last may open a range with the next word: "S01E02-E05" adds 2 to 5 and
    // consumes that word through k.
    const std::string &s = w[k].lower;
    size_t i = 0, j;
    if (s.size() >= 2 && s[0] == 's' && std::isdigit(static_cast<unsigned char>(s[1]))) {
        for (j = 1; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
        }
        // More than 3 season digits is not a season.
        if (j - 1 > 3)
            return false;
        int season = number(s, 1, j);
        if (j == s.size()) { // a pack: "S01", "S01 COMPLETE"
            r.season = season;
            r.pack = true;
            return true;
        }
        i = j;
        std::vector<int> eps;
        while (i < s.size() && s[i] == 'e') {
            for (j = i + 1; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
            }
            // An "e" with no digits, or more than 4, fails the whole word.
            if (j == i + 1 || j - i - 1 > 4)
                return false;
            eps.push_back(number(s, i + 1, j));
            i = j;
            if (eps.size() > kListedEpisodesMax)
                return false;
        }
        // Anything after the last episode must be a v2 to v9 suffix.
        if (eps.empty() || (i != s.size() && !version_suffix(s, i, r)))
            return false;
        r.season = season;
        for (size_t e = 0; e + 1 < eps.size(); ++e)
            r.episodes.push_back(eps[e]);
        int last = eps.back();
        // "S01E02-E03", "S01E02-03": a range
        if (k + 1 < w.size() && w[k + 1].sep == "-") {
            const std::string &n = w[k + 1].lower;
            // Words from split are never empty, so n[0] exists.
            size_t d = n[0] == 'e' ? 1 : 0;
            // A bare number must have exactly two digits and an "e" number up to four; either must
            // exceed the last episode, so "S01E05-03" stays a single episode.
            if (all_digits(n, d) && n.size() - d <= 4 && (d == 1 || n.size() == 2) &&
                number(n, d, n.size()) > last) {
                add_episodes(r, last, number(n, d, n.size()));
                ++k;
                return true;
            }
        }
        r.episodes.push_back(last);
        return true;
    }
    // "1x02"
    size_t x = s.find('x');
    // The season before x has one or two digits: "1x02" and "12x03" pass, "x02" and "123x4" do
    // not.
    if (x == std::string::npos || x == 0 || x > 2 || !all_digits(s, 0, x))
        return false;
    for (j = x + 1; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
    }
    if (j == x + 1 || j - x - 1 > 4 || (j != s.size() && !version_suffix(s, j, r)))
        return false;
    r.season = number(s, 0, x);
    r.episodes.push_back(number(s, x + 1, j));
    return true;
}

// "Season 1", "Season 1 Episode 2".
bool season_words(const std::vector<Word> &w, size_t &k, ReleaseName &r) {
    // Takes a number of up to 3 digits after "season"; without a following "episode" or "ep" and
    // number it is a pack. k ends on the last word consumed.
    if (w[k].lower != "season" || k + 1 >= w.size() || !all_digits(w[k + 1].lower) ||
        w[k + 1].lower.size() > 3)
        return false;
    r.season = number(w[k + 1].lower, 0, w[k + 1].lower.size());
    k += 1;
    if (k + 2 < w.size() && (w[k + 1].lower == "episode" || w[k + 1].lower == "ep") &&
        all_digits(w[k + 2].lower) && w[k + 2].lower.size() <= 4) {
        r.episodes.push_back(number(w[k + 2].lower, 0, w[k + 2].lower.size()));
        k += 2;
    } else {
        r.pack = true;
    }
    return true;
}

// bad is a word shaped like a marker but invalid; it ends the whole read with a reason.
enum class Marker { none, found, bad };

// A date "2026.12.08", "2026-12-08" at word `k`.
Marker date_words(const std::vector<Word> &w, size_t &k, ReleaseName &r) {
    // Three words of 4, 2 and 2 digits in a row, whatever separates them.
    if (k + 2 >= w.size() || !is_year(w[k].lower) || w[k + 1].lower.size() != 2 ||
        w[k + 2].lower.size() != 2 || !all_digits(w[k + 1].lower) || !all_digits(w[k + 2].lower))
        return Marker::none;
    int y = number(w[k].lower, 0, 4), m = number(w[k + 1].lower, 0, 2),
        d = number(w[k + 2].lower, 0, 2);
    // The month is checked first, so month_days never indexes outside its table. A 29th day in
    // month 2 passes only in leap years: 2000 is one, 1900 is not.
    if (m < 1 || m > 12 || d < 1 || d > month_days(y, m)) {
        // The reason rebuilds the words with their own separators, as written.
        r.reason = "not a date: " + w[k].text + w[k + 1].sep + w[k + 1].text + w[k + 2].sep +
                   w[k + 2].text;
        return Marker::bad;
    }
    // 10 characters plus the terminator fit in 16.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    r.date = buf;
    k += 2;
    return Marker::found;
}

// "Show - 123", "Show - 123v2": a number after a spaced dash.
bool absolute_word(const std::vector<Word> &w, size_t k, ReleaseName &r) {
    const std::string &s = w[k].lower;
    // k == 0 is excluded so that a show name comes first. The separator must hold both a dash and
    // a space, so "Show - 12" counts and "Show-12" does not.
    if (k == 0 || w[k].sep.find('-') == std::string::npos ||
        w[k].sep.find(' ') == std::string::npos)
        return false;
    size_t j = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
        ++j;
    if (j == 0 || j > 4 || (j != s.size() && !version_suffix(s, j, r)))
        return false;
    r.absolute = number(s, 0, j);
    return true;
}

Marker episode_marker(const std::vector<Word> &w, size_t &k, ReleaseName &r) {
    // Tried in this order, and the first form that fits wins. A failed form may already have
    // written to r, such as a version suffix, which is why the caller passes a fresh probe for
    // each word.
    if (season_episode(w, k, r) || season_words(w, k, r))
        return Marker::found;
    Marker m = date_words(w, k, r);
    if (m != Marker::none)
        return m;
    return absolute_word(w, k, r) ? Marker::found : Marker::none;
}

bool resolution_word(const std::string &s, std::string &res) {
    static const char *const known[] = {"480p", "576p", "720p", "1080p", "2160p"};
    for (const char *k : known)
        if (s == k) {
            res = k;
            return true;
        }
    // 4k and uhd are read as 2160p.
    if (s == "4k" || s == "uhd") {
        res = "2160p";
        return true;
    }
    return false;
}

// Two resolutions run together ("720p1080p") say none.
bool resolution_clash(const std::string &s) {
    // Counts every occurrence of each resolution in the word: "720p1080p" gives 2.
    int found = 0;
    for (const char *k : {"480p", "576p", "720p", "1080p", "2160p"})
        for (size_t p = s.find(k); p != std::string::npos; p = s.find(k, p + 1))
            ++found;
    return found > 1;
}

// The quality words after the episode; `k` may step over a word read with its partner.
void quality_word(const std::vector<Word> &w, size_t &k, ReleaseName &r, bool &res_clash) {
    const std::string &s = w[k].lower;
    static const std::string none;
    // A static empty string, so the reference stays valid at the last word.
    const std::string &next = k + 1 < w.size() ? w[k + 1].lower : none;
    std::string res;
    auto source = [&](const char *src) {
        // The first source wins, except REMUX, which replaces any earlier one: "BluRay REMUX"
        // gives REMUX, "HDTV WEBRip" gives HDTV.
        if (r.source.empty() || std::string(src) == "REMUX")
            r.source = src;
    };
    if (resolution_word(s, res)) {
        // A second, different resolution marks a clash, and release_name_read then clears the
        // resolution at the end.
        if (!r.resolution.empty() && r.resolution != res)
            res_clash = true;
        r.resolution = res;
    } else if (s.find('p') != std::string::npos && resolution_clash(s)) {
        res_clash = true;
    } else if (s == "web" && next == "dl") {
        source("WEB-DL");
        ++k;
    } else if (s == "web" && next == "rip") {
        source("WEBRip");
        ++k;
    } else if (s == "webdl" || s == "web") {
        source("WEB-DL");
    } else if (s == "webrip") {
        source("WEBRip");
    } else if (s == "hdtv") {
        source("HDTV");
    } else if (s == "blu" && next == "ray") {
        source("BluRay");
        ++k;
    } else if (s == "bluray" || s == "bdrip" || s == "brrip") {
        source("BluRay");
    } else if (s == "remux") {
        source("REMUX");
    } else if (s == "proper" || s == "repack" || s == "real") {
        // Each of these adds one, so "PROPER REPACK" gives revision 2.
        ++r.revision;
    } else if ((s.compare(0, 6, "repack") == 0 || s.compare(0, 6, "proper") == 0) &&
               s.size() == 7 && s[6] >= '1' && s[6] <= '9') {
        r.revision += s[6] - '0'; // "REPACK2": the second repack
    } else if (version_suffix(s, 0, r)) {
    } else if (r.codec.empty()) {
        // Only the first codec word counts; later ones fall through unread.
        if (s == "x264" || s == "x265" || s == "hevc" || s == "avc" || s == "xvid" || s == "av1")
            r.codec = s == "hevc"   ? "HEVC"
                      : s == "avc"  ? "AVC"
                      : s == "xvid" ? "XviD"
                      : s == "av1"  ? "AV1"
                                    : s;
        else if (s == "h264" || s == "h265")
            r.codec = s == "h264" ? "H.264" : "H.265";
        else if (s == "h" && (next == "264" || next == "265")) {
            // An H.264 written with a separator between "h" and the number is two words.
            r.codec = next == "264" ? "H.264" : "H.265";
            ++k;
        }
    }
}

// Group words are skipped. A trailing year, a trailing country code (matched as written, in upper
// case) and a year before that code are taken off, each only while more than one word would
// remain. "Show 2010 US" and "Show US 2010" both give show "show", year "2010" and country "US".
// The words left are joined lower-case with single spaces.
void show_from_words(const std::vector<Word> &w, size_t end, std::string &show, std::string &year,
                     std::string &country) {
    std::vector<const Word *> names;
    for (size_t i = 0; i < end; ++i)
        if (!w[i].group)
            names.push_back(&w[i]);
    static const std::set<std::string> countries = {"US", "UK", "AU", "NZ", "CA"};
    if (names.size() > 1 && is_year(names.back()->lower)) {
        year = names.back()->lower;
        names.pop_back();
    }
    if (names.size() > 1 && countries.count(names.back()->text)) {
        country = names.back()->text;
        names.pop_back();
    }
    if (year.empty() && names.size() > 1 && is_year(names.back()->lower)) {
        year = names.back()->lower;
        names.pop_back();
    }
    for (const Word *n : names)
        show += (show.empty() ? "" : " ") + n->lower;
}

} // namespace

// Reads the whole text, cut to kReleaseNameMax bytes, as show words with no marker search, giving
// the same show, year and country split that release_name_read gives for the words before its
// marker.
void show_normalise(const std::string &text, std::string &show, std::string &year,
                    std::string &country) {
    show.clear();
    year.clear();
    country.clear();
    std::vector<Word> w = split(text.substr(0, kReleaseNameMax));
    show_from_words(w, w.size(), show, year, country);
}

// Finds the first non-group word that starts a marker, reads the show from the words before it and
// the quality from the words after. A name with no marker, an empty show or a bad date returns
// with read false and a reason.
ReleaseName release_name_read(const std::string &name) {
    ReleaseName r;
    if (name.size() > kReleaseNameMax) {
        r.reason = "name longer than 1024 bytes";
        return r;
    }
    std::vector<Word> w = split(name);
    size_t k = 0, start = w.size();
    Marker m = Marker::none;
    for (; k < w.size(); ++k) {
        // Numbers inside a leading group are never taken as markers.
        if (w[k].group)
            continue;
        size_t at = k;
        // A fresh probe per word keeps a failed attempt's partial writes out of r.
        ReleaseName probe;
        m = episode_marker(w, at, probe);
        if (m != Marker::none) {
            r = probe;
            start = k;
            // Resume after the words the marker consumed, such as "Episode 2" or a range end.
            k = at + 1;
            break;
        }
    }
    // A bad date returns the probe with its reason and no show.
    if (m == Marker::bad)
        return r;
    // The show is read before the checks below, and both failure branches discard it.
    show_from_words(w, start, r.show, r.year, r.country);
    if (m == Marker::none) {
        r = ReleaseName();
        r.reason = "no season, episode or date";
        return r;
    }
    if (r.show.empty()) {
        r = ReleaseName();
        r.reason = "no show name";
        return r;
    }
    bool res_clash = false;
    for (; k < w.size(); ++k)
        quality_word(w, k, r, res_clash);
    if (res_clash)
        r.resolution.clear();
    // Sorting and removing duplicates turns "S01E03E02" into 2, 3 and merges episodes listed
    // twice.
    std::sort(r.episodes.begin(), r.episodes.end());
    r.episodes.erase(std::unique(r.episodes.begin(), r.episodes.end()), r.episodes.end());
    r.read = true;
    return r;
}

// Empty strings, and a negative season or absolute, become null; episodes is always an array, and
// pack, revision and read are always present.
Json::Value release_name_json(const ReleaseName &r) {
    Json::Value v(Json::objectValue);
    auto text = [&](const char *key, const std::string &s) {
        v[key] = s.empty() ? Json::Value() : Json::Value(s);
    };
    text("show", r.show);
    v["season"] = r.season < 0 ? Json::Value() : Json::Value(r.season);
    v["episodes"] = Json::Value(Json::arrayValue);
    for (int e : r.episodes)
        v["episodes"].append(e);
    v["pack"] = r.pack;
    text("date", r.date);
    v["absolute"] = r.absolute < 0 ? Json::Value() : Json::Value(r.absolute);
    text("resolution", r.resolution);
    text("source", r.source);
    text("codec", r.codec);
    v["revision"] = r.revision;
    text("year", r.year);
    text("country", r.country);
    v["read"] = r.read;
    text("reason", r.reason);
    return v;
}

// A date wins over an absolute number, which wins over the season. Absolute 12 gives "#12", season
// 1 with episodes 2 and 3 gives "S01E02E03", a pack gives "S01", and no season gives "".
std::string release_episode_text(const ReleaseName &r) {
    char buf[32];
    if (!r.date.empty())
        return r.date;
    if (r.absolute >= 0) {
        std::snprintf(buf, sizeof buf, "#%d", r.absolute);
        return buf;
    }
    if (r.season < 0)
        return "";
    std::snprintf(buf, sizeof buf, "S%02d", r.season);
    std::string out = buf;
    for (int e : r.episodes) {
        std::snprintf(buf, sizeof buf, "E%02d", e);
        out += buf;
    }
    return out;
}

std::string release_quality_text(const std::string &resolution, const std::string &source) {
    if (resolution.empty() && source.empty())
        return "unknown quality";
    // With both present the text is "1080p WEB-DL"; with one, that one alone.
    if (resolution.empty() || source.empty())
        return resolution + source;
    return resolution + " " + source;
}

} // namespace torvale::rss

// A name that cannot be read still returns 0, with read false and reason set; -1 is only for a
// null name or an exception.
int DownloadRssReleaseNameParse(const char *name, Json::Value &value) noexcept {
    if (name == nullptr)
        return -1;
    try {
        value = torvale::rss::release_name_json(torvale::rss::release_name_read(name));
        return 0;
    } catch (...) {
        return -1;
    }
}
