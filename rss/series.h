// Series filters: what a user follows, what each series has, and the decision on one
// release of it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "rss/release_name.h"

namespace torvale::rss {

// A quality as users write it: "720p", "1080p WEB-DL", "HDTV". Either part may be
// missing; a missing part of a wanted quality or a cutoff matches any.
struct Quality {
    std::string resolution, source;
    bool empty() const { return resolution.empty() && source.empty(); }
    std::string text() const { return release_quality_text(resolution, source); }
};

// Reads "720p", "1080p WEB-DL" (any letter case, '.', '-' or ' ' between): false for a
// word that is neither a resolution nor a source, or two of one kind.
bool quality_read(const std::string &text, Quality &q);

// Resolution first, then source: 2160p HDTV is above 1080p REMUX.
int quality_rank(const Quality &q);

struct Series {
    int id = 0;
    std::string user, name, show, year, country, destination;
    int feed_id = 0;                // 0: all the user's feeds
    std::vector<Quality> qualities; // empty: any
    Quality cutoff;                 // empty: the first release taken is final
    int wait_minutes = 0;
    bool packs = false;
    int from_season = 0, from_episode = 0; // 0, 0: from the first
};

// What a series has of one episode (or, for a key "S01", of a season pack).
struct Held {
    std::string state = "have"; // "have", "seen" (aired, not taken), "waiting"
    int season = -1, number = -1;
    Quality quality;
    int revision = 0, upgrades = 0, revisions = 0;
    long long task_id = 0, wait_until = 0;
    Json::Value candidate; // of a waiting one: the best release seen in the window
};
using HeldMap = std::map<std::string, Held>;

// Whether the release's show is that of the series: the same normalised name, and the
// same year and country where both say one.
bool series_matches(const Series &s, const ReleaseName &r);

// The episode keys a release stands for: "S01E02" each, "S01" for a pack, the date,
// "#123".
std::vector<std::string> episode_keys(const ReleaseName &r);

// The decision on one release of a series.
struct Verdict {
    enum Kind { skip, take, wait } kind = skip;
    std::string reason; // begins with "episode: "
    bool upgrade = false, revision = false;
};

// Decides on `r` against what the series has (`held`, as it stands after the releases
// decided before this one).
Verdict series_decide(const Series &s, const ReleaseName &r, const HeldMap &held);

// Records in `held` what taking (or waiting for) `r` means, so that the next release of
// the run is decided against it; `task` the task queued (0 for a wait).
void series_apply(const Series &s, const ReleaseName &r, const Verdict &v, long long task,
                  long long now, const Json::Value &candidate, HeldMap &held);

// Records the episodes of a release that was skipped as aired.
void series_seen(const ReleaseName &r, HeldMap &held);

} // namespace torvale::rss
