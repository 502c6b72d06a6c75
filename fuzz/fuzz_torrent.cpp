// The console's check of a torrent upload: whatever it is given, it ends, and what it
// takes is one bencoded dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string why = torvale::web::torrent_refusal(bytes);
    if (why.empty() && (bytes.size() < 8 || bytes.front() != 'd' || bytes.back() != 'e' ||
                        bytes.find("4:info") == std::string::npos))
        std::abort();
    return 0;
}
