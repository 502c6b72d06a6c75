// What the series decisions read of the store: the series that apply to a feed, and what
// each has.
#pragma once

#include <map>
#include <vector>

#include "rss/series.h"

namespace torvale::rss {

// The series of the feed's owner that take items of the feed (theirs for all feeds, and
// those of this feed). False after a line.
bool series_of_feed(int feed_id, std::vector<Series> &out);

// What each series of `ids` has, by series id and episode key. False after a line.
bool series_episodes(const std::vector<int> &ids, std::map<int, HeldMap> &out);

} // namespace torvale::rss
