// The checks a torrent passes before the engine writes a byte of it: bounded parsing,
// and file names that stay inside the task's directory.
#pragma once

#include <set>
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "daemon/torrent_protocol.h"

namespace torvale::daemon {

inline constexpr size_t kMaxTorrentBytes = 8 << 20;
inline constexpr int kMaxFiles = 10000;
inline constexpr int kMaxPieceLength = 64 << 20;

inline libtorrent::load_torrent_limits limits() {
    libtorrent::load_torrent_limits l;
    l.max_buffer_size = static_cast<int>(kMaxTorrentBytes);
    l.max_pieces = 1 << 20;
    l.max_decode_depth = 32;
    l.max_decode_tokens = 16 * kMaxFiles + 4096;
    return l;
}

// Whether one path of a torrent stays below its directory: relative, no "." or ".."
// element, no empty element, no control byte.
inline bool safe_path(const std::string &path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part =
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f || c == '\\')
                return false;
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return true;
}

// False, with `why`, for a torrent the engine does not write: too many files, huge
// pieces, a name leaving its directory, two files of the same name.
inline bool check_files(const libtorrent::torrent_info &ti, std::string &why) {
    const libtorrent::file_storage &fs = ti.files();
    if (fs.num_files() > kMaxFiles) {
        why = "the torrent has more than " + std::to_string(kMaxFiles) + " files";
        return false;
    }
    if (ti.piece_length() > kMaxPieceLength) {
        why = "the torrent's pieces are larger than 64 MiB";
        return false;
    }
    if (!safe_path(fs.name()) || fs.name().find('/') != std::string::npos) {
        why = "the torrent's name is not a plain file name";
        return false;
    }
    std::set<std::string> seen;
    for (libtorrent::file_index_t i : fs.file_range()) {
        if (fs.pad_file_at(i))
            continue;
        std::string path = fs.file_path(i);
        if (!safe_path(path)) {
            why = "a file name of the torrent leaves its folder";
            return false;
        }
        if (!seen.insert(path).second) {
            why = "two files of the torrent have the same name";
            return false;
        }
    }
    return true;
}

// The torrent file's bytes as what the engine adds. False, with `why`, when they are
// not a torrent or fail the checks.
inline bool load_torrent(const std::string &bytes, libtorrent::add_torrent_params &p,
                         std::string &why) {
    if (bytes.empty() || bytes.size() > kMaxTorrentBytes) {
        why = bytes.empty() ? "the torrent file is missing or empty"
                            : "the torrent file is larger than 8 MiB";
        return false;
    }
    std::shared_ptr<libtorrent::torrent_info> ti;
    try {
        ti = std::make_shared<libtorrent::torrent_info>(
            libtorrent::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
            limits(), libtorrent::from_span);
    } catch (const std::exception &e) {
        why = std::string("the torrent file is not valid: ") + e.what();
        return false;
    }
    if (!check_files(*ti, why))
        return false;
    p.ti = std::move(ti);
    return true;
}

} // namespace torvale::daemon
