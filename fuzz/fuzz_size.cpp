// The size scan of a description: never a crash, and a size is a number or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rss/rss_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string out = torvale::rss::description_size(text);
    if (!out.empty()) {
        char *end = nullptr;
        std::strtod(out.c_str(), &end);
        if (end == out.c_str() || *end != '\0')
            std::abort();
    }
    return 0;
}
