// The root part's side of the BitTorrent process.
#include "daemon/torrent_link.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace torvale::daemon {

// A magnet link counts as a torrent whatever the flags say; any other link needs both a stored
// torrent and the torrent flag.
bool is_torrent(const std::string &url, int has_torrent, int flags) {
    if (DownloadUtilsIsMagnetLink(url.c_str()) == 1)
        return true;
    return has_torrent != 0 && (flags & DOWNLOAD_TASK_FLAG_TORRENT) != 0;
}

// Installed, the engine is in libexec/torvale beside the CLI's bin; in the build tree,
// beside the CLI itself.
std::string engine_program() {
    char self[PATH_MAX] = "";
    // readlink does not end the text with a NUL, so only its n bytes are used; if it fails, rfind
    // gives npos, npos + 1 wraps to 0, and both candidates become relative to the working
    // directory.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string installed = dir + "../libexec/torvale/" + kEngineProgram;
    return access(installed.c_str(), X_OK) == 0 ? installed : dir + kEngineProgram;
}

std::string engine_switches(const DownloadBtConf &bt) {
    std::string out;
    // Names come out in this fixed order: with dht and utp on and the rest off, the result is
    // "dht,utp".
    for (auto [on, name] :
         {std::pair{bt.dht, "dht"}, std::pair{bt.lsd, "lsd"}, std::pair{bt.upnp, "upnp"},
          std::pair{bt.natpmp, "natpmp"}, std::pair{bt.utp, "utp"}})
        if (on != 0)
            out += (out.empty() ? "" : ",") + std::string(name);
    return out.empty() ? "-" : out;
}

bool parse_progress(const std::vector<std::string> &f, DownloadProgressInfo &info, long long &total,
                    int &status) {
    // The message word, the id and twelve figures, which fill v[0] to v[11] in the order assigned
    // below.
    if (f.size() != 14)
        return false;
    std::vector<long long> v;
    for (size_t i = 2; i < f.size(); ++i) {
        char *end = nullptr;
        long long x = std::strtoll(f[i].c_str(), &end, 10);
        // An empty field, trailing characters or a negative figure rejects the whole message, so a
        // half-read one changes nothing.
        if (end == f[i].c_str() || *end != '\0' || x < 0)
            return false;
        v.push_back(x);
    }
    auto as_int = [](long long x) { return static_cast<int>(x > INT_MAX ? INT_MAX : x); };
    info = DownloadProgressInfo{};
    info.current_size = v[0];
    total = v[1];
    info.current_rate = as_int(v[2]);
    info.upload_rate = as_int(v[3]);
    info.total_peers = as_int(v[4]);
    info.connected_peers = as_int(v[5]);
    info.total_pieces = as_int(v[6]);
    info.downloaded_pieces = as_int(v[7]);
    info.available_pieces = as_int(v[8]);
    info.total_upload = v[9];
    info.seeding_elapsed = static_cast<long>(v[10]);
    status = as_int(v[11]);
    return true;
}

bool seeding_limit_reached(const DownloadTaskSetting &limits, long long size, long long uploaded,
                           long seconds) {
    // The ratio is in percent: 150 with a size of 1000 bytes is reached at 1500 uploaded; long
    // double keeps the products from overflowing, and a size of 0 skips the ratio.
    if (limits.seeding_ratio > 0 && size > 0 &&
        static_cast<long double>(uploaded) * 100 >=
            static_cast<long double>(limits.seeding_ratio) * size)
        return true;
    // Minutes to seconds: an interval of 30 is reached after 1800 seconds of seeding.
    return limits.seeding_interval > 0 &&
           seconds >= static_cast<long>(limits.seeding_interval) * 60;
}

} // namespace torvale::daemon
