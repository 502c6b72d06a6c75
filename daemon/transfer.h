// The unprivileged transfer process: every HTTP, HTTPS and FTP transfer of the daemon
// runs here, in one libcurl multi handle, writing only into the tasks' temporary
// directories under `base`.
#pragma once

#include <string>

namespace torvale::daemon {

struct TransferLimits {
    int connect_timeout = 30; // seconds to connect
    int stall_seconds = 60;   // no byte for this long ends an attempt
    int attempts = 5;         // tries of a transient failure before it is final
};

// Serves the root part on `sock` until it hangs up or SIGTERM arrives; every running
// transfer is checkpointed before it returns. Returns the process's exit status.
int transfer_main(int sock, const std::string &base, const TransferLimits &limits);

} // namespace torvale::daemon
