// The index-site link rewrite: never a crash; a link is either kept or becomes an
// http:// download address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "torvale/rss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string link(reinterpret_cast<const char *>(data), size);
    std::string out = ConvertTorrentLink(link);
    if (out != link && out.rfind("http://", 0) != 0)
        std::abort();
    return 0;
}
