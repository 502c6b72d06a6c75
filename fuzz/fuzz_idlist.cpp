// The feed id-list check: what it accepts is decimal ids separated by commas, nothing
// else, since an accepted list goes into a statement as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rss/rss_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!torvale::rss::id_list(text.c_str()))
        return 0;
    bool digit = false;
    for (char c : std::string(text.c_str())) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != ',' || !digit)
            std::abort();
        else
            digit = false;
    }
    if (!digit)
        std::abort();
    return 0;
}
