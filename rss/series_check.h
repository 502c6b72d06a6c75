// The series filters' part of a feed's evaluation.
#pragma once

#include "rss/rss_internal.h"

namespace torvale::rss {

// Decides every new item of the feed that a series of its owner claims (outcome
// "queued", "skipped", "waiting", "duplicate" or "failed", the reason beginning with
// "episode: "); such items turn old, so that the phrase filters see only the others.
// Returns 0, or -1 when nothing could be decided (the items then stay new).
int series_check(int feed_id, Tally &tally) noexcept;

} // namespace torvale::rss
