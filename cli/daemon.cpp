// torvale daemon: the download daemon.
#include <cstdlib>

#include "cli/cli.h"
#include "daemon/daemon.h"

namespace {

// Command-line values for the daemon; transfer_fd stays -1 unless the hidden option is given.
struct Args {
    torvale::daemon::Options options;
    int transfer_fd = -1;
    std::string transfer_dir;
};

void setup() {
    auto args = std::make_shared<Args>();
    CLI::App &cmd = cli::command("daemon", "The download daemon (as root): fetch, finish, report");
    cmd.add_flag("--foreground", args->options.foreground, "Stay in the foreground");
    cmd.add_option("--account", args->options.account, "Account of the transfer process");
    // Out-of-range values for this and the next two options are usage errors with exit status 2,
    // raised before the daemon starts.
    cmd.add_option("--stall", args->options.limits.stall_seconds,
                   "Seconds without a byte that end an attempt")
        ->check(CLI::Range(1, 3600));
    cmd.add_option("--attempts", args->options.limits.attempts,
                   "Tries of a transient failure before it is final")
        ->check(CLI::Range(1, 100));
    cmd.add_option("--bt-stall", args->options.bt_stall_seconds,
                   "Seconds a torrent may find no peer before it waits for later")
        ->check(CLI::Range(1, 86400));
    // How the root part starts its transfer process; not for people.
    cmd.add_option("--transfer-fd", args->transfer_fd)->group("");
    cmd.add_option("--transfer-dir", args->transfer_dir)->group("");
    cmd.callback([args] {
        // A given descriptor means this process is the transfer process, which runs transfer_main;
        // otherwise it is the root daemon, run under the name "torvale".
        int rc = args->transfer_fd >= 0
                     ? torvale::daemon::transfer_main(args->transfer_fd, args->transfer_dir,
                                                      args->options.limits)
                     : torvale::daemon::run(args->options, "torvale");
        // The empty message makes main print nothing and return rc as the exit status.
        if (rc != 0)
            throw CLI::RuntimeError("", rc);
    });
}

cli::Registration reg(setup);

} // namespace
