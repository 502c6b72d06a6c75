// Internal parts of the RSS store and parser.
#pragma once

#include <string>

namespace torvale::rss {

// Whether `table` is one of the RSS tables, the only names that may go into a statement
// as they are.
bool known_table(const char *table) noexcept;

// The size that a description's "Size:" text gives ("700MB", "1.4 GB" stops at the
// point, a tag between number and unit is skipped), formatted "%f"; "" when it gives
// none.
std::string description_size(const std::string &description);

// RssFilterCheck, telling in `added` how many tasks it added.
int filter_check(int feed_id, int &added) noexcept;

// Whether `ids` is a list of decimal ids separated by commas ("3", "3,5,9"): the only
// form an id list may have before it goes into a statement as it is.
bool id_list(const char *ids) noexcept;

} // namespace torvale::rss
