// The root part's side of the BitTorrent process: which tasks it takes, where its
// program is, what its progress messages say, and when seeding has done enough.
#pragma once

#include <string>
#include <vector>

#include "daemon/torrent_protocol.h"
#include "torvale/btconf.h"
#include "torvale/torvale.h"

namespace torvale::daemon {

// A magnet, or a task whose stored file is a torrent (an NZB file waits for an engine).
bool is_torrent(const std::string &url, int has_torrent, int flags);

// The BitTorrent program: beside the running one.
std::string engine_program();

// The switches of the engine's command line: the names of those on, comma-separated
// ("-" for none), as the engine reads them.
std::string engine_switches(const DownloadBtConf &bt);

// A progress message's figures (after "progress" and the id) and the status the
// engine reports; false when it is malformed.
bool parse_progress(const std::vector<std::string> &f, DownloadProgressInfo &info, long long &total,
                    int &status);

// The seeding limits: `ratio` in percent of the size uploaded (100: once the size),
// `interval` in minutes; 0 is no limit. True once either is reached.
bool seeding_limit_reached(const DownloadTaskSetting &limits, long long size, long long uploaded,
                           long seconds);

} // namespace torvale::daemon
