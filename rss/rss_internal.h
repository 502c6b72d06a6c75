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

} // namespace torvale::rss
