// Fetching many feeds side by side: one process, one transfer multiplexer (libcurl's
// multi interface), a bounded number of transfers at once and per host.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace torvale::rss {

struct FetchRequest {
    int feed_id = 0;
    std::string url;
    // The validators of the feed's last full answer, sent back so that the server can
    // answer 304 when nothing changed ("" for none).
    std::string etag, last_modified;
};

struct FetchResult {
    int feed_id = 0;
    long status = 0;                 // the HTTP status of the last answer; 0 when none came
    std::string body;                // the decoded body of a 200
    std::string etag, last_modified; // validators of a 200 (only sane ones: see below)
    long long retry_after = -1;      // seconds a 429 or 503 asked us to wait; -1 for none
    std::string error;               // why the fetch failed; "" when it did not
    double ms = 0;
};

struct FetchLimits {
    int jobs = 8;     // transfers at once
    int per_host = 2; // transfers at once to one host
    long connect_seconds = 10;
    long total_seconds = 60;
    long idle_seconds = 0; // a transfer that moves no byte for this long ends (0: no limit)
    unsigned long long max_bytes = 16ULL * 1024 * 1024; // of the decoded body
};

// Fetches `requests` within `limits`, on the caller's thread: the transfers move between
// the callbacks, never during one. `start` is asked just before a request's transfer
// starts (false: the request is dropped, another updater has the feed); `done` gets each
// result as its transfer ends, in the order they end, except that a large answer (a long
// merge) waits while other transfers are under way, so that no feed's transfer or update
// waits for it; `progress` (may be empty) hears done, running and waiting counts whenever
// they change. Runs until every request ended.
void fetch_all(const std::vector<FetchRequest> &requests, const FetchLimits &limits,
               const std::function<bool(const FetchRequest &)> &start,
               const std::function<void(FetchResult &)> &done,
               const std::function<void(int, int, int)> &progress);

// The host a request counts against: the address's host in lower case without a
// trailing dot; "" when the address has none.
std::string fetch_host(const std::string &url);

// Seconds to wait that a Retry-After value asks for, at `now`: a number of seconds or an
// HTTP date; -1 for a value that is neither. Negative waits and dates past count as 0.
long long retry_after_seconds(const std::string &value, long long now);

} // namespace torvale::rss
