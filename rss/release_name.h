// What a release name says: the show, the episode (or season pack, or air date, or
// absolute number), the quality and the revision. Read once, stored with the item and
// with every decision taken on it.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace torvale::rss {

// Names longer than this are not read: no real release is, and the cost stays bounded.
constexpr size_t kReleaseNameMax = 1024;

struct ReleaseName {
    bool read = false;   // false: `reason` says why the name was left unread
    std::string reason;  // "" when read
    std::string show;    // lower case, separators as single spaces
    std::string year;    // a "(2005)"-like suffix of the show, kept apart
    std::string country; // a "US"/"UK"-like suffix of the show, kept apart
    int season = -1;     // -1: not said
    std::vector<int> episodes;
    bool pack = false;      // a whole season
    std::string date;       // YYYY-MM-DD of a daily show
    int absolute = -1;      // -1: not said
    std::string resolution; // "480p" ... "2160p"; "" not said
    std::string source;     // "WEB-DL", "WEBRip", "HDTV", "BluRay", "REMUX"; ""
    std::string codec;      // "x264", "x265", "H.264", "H.265", "HEVC", "AVC", "XviD", "AV1"
    int revision = 0;       // each PROPER, REPACK, REAL adds 1; v2 is 1, v3 2
};

// Reads `name` (any bytes).
ReleaseName release_name_read(const std::string &name);

// The show part of a name as the parser normalises it ("Grey's.Anatomy" -> "greys
// anatomy"), year and country suffixes kept apart.
void show_normalise(const std::string &text, std::string &show, std::string &year,
                    std::string &country);

// The members of parse-name: show, season, episodes, pack, date, absolute, resolution,
// source, codec, revision (null where the name does not say), and year, country, read,
// reason.
Json::Value release_name_json(const ReleaseName &r);

// The episode a name stands for in people's words: "S01E02", "S01E02E03", "S01" (a
// pack), "2026-12-08", "#123"; "" for none.
std::string release_episode_text(const ReleaseName &r);

// The quality in people's words: "1080p WEB-DL", "720p", "HDTV", "unknown quality".
std::string release_quality_text(const std::string &resolution, const std::string &source);

} // namespace torvale::rss
