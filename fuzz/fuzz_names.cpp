// The names a server gives a download: never a crash, and whatever it sends, the name
// used is one harmless file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const std::string &raw :
         {torvale::daemon::disposition_name(text), torvale::daemon::url_name(text)}) {
        std::string name = torvale::daemon::clean_name(raw, "f");
        if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
            name.find('/') != std::string::npos || name[0] == '-' || name[0] == '.')
            std::abort();
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F)
                std::abort();
    }
    std::string shown = torvale::daemon::redacted(text);
    if (text.find('@') == std::string::npos && shown != text)
        std::abort();
    return 0;
}
