// The download daemon: `torvale daemon`. A small root part owns the shared-memory
// segments, chooses what starts, records what happens and finishes downloads; one
// unprivileged transfer process (account `torvale`) moves every byte.
#pragma once

#include <string>

#include "daemon/transfer.h"

namespace torvale::daemon {

struct Options {
    bool foreground = false;
    std::string account = "torvale"; // the transfer process's account
    TransferLimits limits;
    int bt_stall_seconds = 600; // a torrent without a peer this long gives up its slot
};

// Runs the root part until SIGTERM or SIGINT. Returns the exit status: 0 after a clean
// stop, 1 when it cannot start (another daemon runs, no database, no account).
int run(const Options &options, const char *self);

} // namespace torvale::daemon
