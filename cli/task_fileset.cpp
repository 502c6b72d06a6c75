// torvale task fileset: a file task's stored bytes.
#include <memory>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

// Builds task fileset get and put, which copy a task's stored file bytes out to a file or replace
// them with a file's contents. Both verbs share one Args, and only one verb runs per invocation.
// get first reads the stored set only to learn its length and frees it, then has the library write
// the bytes and report the path it used.
constexpr int kPathBytes = 4096;

struct Args {
    int id = 0;
    int type = 0;
    std::string path;
};

void get(const Args &args) {
    DLFileSet *set = nullptr;
    // A non-zero return means nothing is stored; set is used and freed only after a zero return.
    if (DownloadTaskDLFileSetGet(args.id, &set) != 0)
        cli::fail("task " + std::to_string(args.id) + " has no stored file set");
    Json::UInt64 bytes = set->length;
    DownloadTaskDLFileSetFree(set);
    char written[kPathBytes];
    // An empty --out passes null, so the library picks the per-task file; written receives the
    // path actually used and is shown in the output.
    if (DownloadTaskDLFileSetToFile(args.id, args.type,
                                    args.path.empty() ? nullptr : args.path.c_str(), written,
                                    sizeof written) != 0)
        cli::fail("writing the file set of task " + std::to_string(args.id) + " failed");
    cli::print_record({{"task_id", args.id}, {"bytes", bytes}, {"written", written}});
}

void put(const Args &args) {
    if (DownloadTaskSaveDLFileSetToDB(args.id, args.path.c_str()) != 0)
        cli::fail("storing " + args.path + " failed");
    cli::print_record({{"task_id", args.id}, {"stored", args.path}});
}

void setup() {
    CLI::App &fileset = *cli::family("task", "Download tasks")
                             .add_subcommand("fileset", "A file task's stored bytes");
    fileset.require_subcommand(1);
    auto args = std::make_shared<Args>();

    CLI::App *cmd = fileset.add_subcommand(
        "get", "Write the stored bytes out (default: the per-task file for the daemon)");
    cmd->add_option("ID", args->id)->required();
    cmd->add_option("--out", args->path, "Write here instead");
    cmd->add_option("--type", args->type, "1: an NZB file (ID.nzb), else ID.torrent");
    cmd->callback([args] { get(*args); });

    cmd = fileset.add_subcommand("put", "Replace the stored bytes by a file's contents");
    cmd->add_option("ID", args->id)->required();
    cmd->add_option("PATH", args->path)->required();
    cmd->callback([args] { put(*args); });
}

cli::Registration reg(setup);

} // namespace
