// Internal parts of the RSS store and parser.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace torvale::rss {

struct Freed {
    void operator()(char *p) const noexcept { std::free(p); }
};
// A buffer of EscapeString or AllocBuffer, released with free() on every path.
using Buffer = std::unique_ptr<char, Freed>;

// Objects of fixed members, made at the cost of their allocations: a copy of a shape that
// holds every member (copying a member tree allocates its nodes but compares and
// rebalances nothing, where adding members one by one does both), the values then
// swapped in in the members' order. A list of a thousand feeds or a feed of 1500 items
// makes that many objects. The names are not copied: they must be literals.
class Shape {
  public:
    Shape(std::initializer_list<const char *> names);
    // An object of the names, `values[i]` the value of the i-th; the values are taken.
    Json::Value make(Json::Value *values) const;

  private:
    Json::Value shape_;
    std::vector<size_t> order_; // for each member in order, the index of its name
};

// What one item of a feed may cost. A document gives at most kItemsPerDocument items
// (the rest are counted and ignored); a title is kept to kTitleBytes, a description is
// read for its size up to kDescriptionBytes and never stored; an item whose link,
// download address or guid is longer than kLinkBytes is refused: cut, it would lead
// somewhere else.
inline constexpr size_t kItemsPerDocument = 10000;
inline constexpr size_t kTitleBytes = 1024;
inline constexpr size_t kLinkBytes = 8192;
inline constexpr size_t kDescriptionBytes = 64 * 1024;

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
void cut_text(std::string &text, size_t bytes);

// Why the item object may not be stored for its size ("" when it may): a link, address
// or guid past kLinkBytes.
std::string oversized(const Json::Value &item);

// `text` escaped with EscapeString, or null after its message.
Buffer escaped(const char *text) noexcept;

// The paging parts of the list statements: " OFFSET %d " and " LIMIT %d " when the
// value is above 0, else empty.
void paging(int offset, int limit, char (&offset_clause)[64], char (&limit_clause)[64]) noexcept;

// Whether `table` is one of the RSS tables, the only names that may go into a statement
// as they are.
bool known_table(const char *table) noexcept;

// The size that a description's "Size:" text gives ("700MB", "1.4 GB" stops at the
// point, a tag between number and unit is skipped), formatted "%f"; "" when it gives
// none.
std::string description_size(const std::string &description);

// Whether `url` is a feed address the fetcher may be given: http:// or https:// (any
// letter case) with a host, and no blank or control byte.
bool feed_address(const char *url) noexcept;

// What an evaluation of a feed's new items decided, item by item.
struct Tally {
    int queued = 0, duplicates = 0, unmatched = 0, failed = 0;
};

// While it lives, the tasks this process adds are the RSS filters' ("added" events).
struct RssOrigin {
    RssOrigin();
    ~RssOrigin();
    RssOrigin(const RssOrigin &) = delete;
    RssOrigin &operator=(const RssOrigin &) = delete;
};

// RssFilterCheck, counting its decisions in `tally`.
int filter_check(int feed_id, Tally &tally) noexcept;

// The limits of a fetch from the package settings: download_rss_fetch_seconds (60) and
// download_rss_fetch_max_bytes (16 MiB).
struct FetchSettings {
    int seconds;
    unsigned long long max_bytes;
};
FetchSettings fetch_settings();

// RssFeedParse of a fetched answer held in memory; `label` names it in the lines. A
// document without a DTD is read from the parser's events, unless `tree` asks for the
// reading through its tree that a document with one takes (both give the same).
int parse_text(const std::string &text, const std::string &label, Json::Value &doc,
               bool tree = false);

// A positive number up to `max` from the package settings file, else `fallback`.
unsigned long long package_setting(const char *key, unsigned long long fallback,
                                   unsigned long long max);

// Whether `ids` is a list of decimal ids separated by commas ("3", "3,5,9"): the only
// form an id list may have before it goes into a statement as it is.
bool id_list(const char *ids) noexcept;

} // namespace torvale::rss
