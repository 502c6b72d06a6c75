// What a feed and its server hand the updater as text: an item's link as history keys
// (the info-hash of a magnet, the normalised address), a feed address as a host, a
// Retry-After value as a wait.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rss/rss_fetch.h"
#include "rss/rss_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string btih = torvale::rss::magnet_btih(text);
    if (!btih.empty() && btih.size() != 40)
        std::abort();
    for (char c : btih)
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c)))
            std::abort();
    std::string normal = torvale::rss::normal_url(text);
    // Normalising twice changes nothing more.
    if (torvale::rss::normal_url(normal) != normal)
        std::abort();
    torvale::rss::fetch_host(text);
    if (torvale::rss::retry_after_seconds(text, 1700000000) < -1)
        std::abort();
    return 0;
}
