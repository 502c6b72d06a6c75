// Release names from feeds: never a crash, and what is read keeps its promises (a show
// in lower case with single spaces, a pack without episodes, a bounded episode list).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rss/release_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    torvale::rss::ReleaseName r = torvale::rss::release_name_read(text);
    if (r.read != r.reason.empty())
        std::abort();
    if (!r.read)
        return 0;
    if (r.show.empty() || r.show.front() == ' ' || r.show.back() == ' ' ||
        r.show.find("  ") != std::string::npos)
        std::abort();
    for (unsigned char c : r.show)
        if ((c < 0x80 && !std::islower(c) && !std::isdigit(c) && c != ' '))
            std::abort();
    if ((r.pack && !r.episodes.empty()) || r.episodes.size() > 64 || r.revision < 0)
        std::abort();
    if (!r.date.empty() && r.date.size() != 10)
        std::abort();
    (void)torvale::rss::release_name_json(r);
    return 0;
}
