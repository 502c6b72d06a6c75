// A torrent from outside: the console's check of an upload and the BitTorrent engine's
// own load and checks. Whatever they are given, they end; what the console takes is one
// bencoded dictionary, and what the engine takes has only names inside its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/torrent/torrent_files.h"
#include "web/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string why = torvale::web::torrent_refusal(bytes);
    if (why.empty() && (bytes.size() < 8 || bytes.front() != 'd' || bytes.back() != 'e' ||
                        bytes.find("4:info") == std::string::npos))
        std::abort();
    libtorrent::add_torrent_params p;
    if (torvale::daemon::load_torrent(bytes, p, why)) {
        const libtorrent::file_storage &fs = p.ti->files();
        for (libtorrent::file_index_t i : fs.file_range())
            if (!fs.pad_file_at(i) && !torvale::daemon::safe_path(fs.file_path(i)))
                std::abort();
    }
    return 0;
}
