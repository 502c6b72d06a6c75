// The name task creation takes from a magnet link: the whole link, or a piece of it that
// holds no '&'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "task/taskmgt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string link(reinterpret_cast<const char *>(data), size);
    std::string name = torvale::task::magnet_name(link);
    if (name != link &&
        (name.find('&') != std::string::npos || link.find(name) == std::string::npos))
        std::abort();
    const char *base = torvale::task::base_name(link.c_str());
    if (base < link.c_str() || base > link.c_str() + link.size())
        std::abort();
    return 0;
}
