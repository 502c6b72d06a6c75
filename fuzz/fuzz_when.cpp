// The daemon's reading of `download_when`: never a crash, a text of no known form
// restricts nothing, and a daily window always holds its own first minute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "daemon/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setenv("TZ", "UTC0", 1);
    tzset();
    std::string text(reinterpret_cast<const char *>(data), size);
    const time_t monday = 1796601600; // 2026-12-07 00:00 UTC
    std::optional<bool> allows = torvale::daemon::when_allows(text, monday);
    if (allows && !text.empty() && text[0] != '@' && text.size() != 11)
        std::abort();
    if (allows && text.size() == 11 && text[0] != '@') {
        int from = std::atoi(text.substr(0, 2).c_str()) * 60 + std::atoi(text.substr(3, 2).c_str());
        if (torvale::daemon::when_allows(text, monday + from * 60) != true)
            std::abort();
    }
    return 0;
}
