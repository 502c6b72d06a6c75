// torvale task: choosing the next task, and the commands on existing tasks.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

// Builds the task commands that act on existing tasks. next picks the waiting task to start;
// delete, pause and continue take lists of ids; seeding sets one task's limits; and clear,
// pause-all, resume-all and delete-all act on one user or on everyone. Each command parses into
// its own argument struct, held by a shared_ptr that its callback captures, and calls one library
// function whose -1 return becomes cli::fail. add_status and add_bulk build the repeated commands
// from a verb and a function pointer.
struct NextArgs {
    bool rotate = false, explain = false, dry_run = false;
    int ftp_limit = 0;
    std::optional<std::string> after;
};

// How many passed-over candidates --explain shows.
constexpr int kExplained = 50;

struct IdsArgs {
    std::vector<int> ids;
};

struct SeedingArgs {
    int id = 0;
    // Both seeding fields start at zero; --ratio and --interval are required, so both are set from
    // the command line before seeding() runs.
    DownloadTaskSetting setting{0, 0};
};

struct ScopeArgs {
    std::optional<std::string> user;
    bool yes = false;
};

void next(const NextArgs &args) {
    // A process starts with no cursor: --after places it, as a daemon's earlier call would.
    if (args.after)
        gszLastUser = strdup(args.after->c_str());
    // Without --explain the buffer is empty and a capacity of 0 is passed; with it, up to 50
    // entries fit and n gives how many were filled.
    std::vector<DownloadTaskPassed> passed(args.explain ? kExplained : 0);
    int n = 0;
    int id = DownloadTaskNextEx(args.rotate ? 1 : 0, args.ftp_limit,
                                args.dry_run ? TASK_NEXT_DRY_RUN : 0, passed.data(),
                                static_cast<int>(passed.size()), &n);
    if (id == -1)
        cli::fail("choosing the next task failed");
    // Read after the call, so any change the call made to the cursor is shown; a null cursor
    // becomes JSON null.
    Json::Value last = gszLastUser != nullptr ? Json::Value(gszLastUser) : Json::Value();
    if (!args.explain) {
        cli::print_record({{"task_id", id}, {"last_user", last}});
        return;
    }
    Json::Value rows(Json::arrayValue);
    cli::Table table{{"passed over", "user", "reason"}, {}};
    // Each passed-over candidate is built both as a JSON row and as a table row; only the one the
    // output mode needs is printed.
    for (int i = 0; i < n; ++i) {
        Json::Value row(Json::objectValue);
        row["task_id"] = passed[i].task_id;
        row["user"] = passed[i].username;
        row["reason"] = passed[i].reason;
        rows.append(row);
        table.rows.push_back(
            {std::to_string(passed[i].task_id), passed[i].username, passed[i].reason});
    }
    // JSON output nests the candidates under "passed" in one object; text output prints the
    // record, then the table only when something was passed over.
    if (cli::context().json) {
        Json::Value out(Json::objectValue);
        out["task_id"] = id;
        out["last_user"] = last;
        out["passed"] = rows;
        cli::print_json(out);
        return;
    }
    cli::print_record({{"task_id", id}, {"last_user", last}});
    if (n > 0)
        cli::print(table);
}

void remove(const IdsArgs &args) {
    // The library's count is printed as "deleted"; only -1 is treated as failure.
    int deleted = DownloadTaskMultiDelete(args.ids.data(), static_cast<int>(args.ids.size()));
    if (deleted == -1)
        cli::fail("deleting the tasks failed");
    cli::print_record({{"deleted", deleted}});
}

// Pause or continue: `run` over the ids, which are echoed back.
void set_status(const char *verb, int (*run)(const int *, int), const IdsArgs &args) {
    if (run(args.ids.data(), static_cast<int>(args.ids.size())) == -1)
        cli::fail(std::string(verb) + " failed");
    // An array for scripts; people read the ids on one line.
    Json::Value ids(Json::arrayValue);
    std::string line;
    for (int id : args.ids) {
        ids.append(id);
        line += (line.empty() ? "" : " ") + std::to_string(id);
    }
    // JSON mode gets the ids as an array and text mode as one space-separated string, e.g. ids 4
    // and 9 give "4 9".
    cli::print_record(
        {{"done", verb}, {"task_ids", cli::context().json ? ids : Json::Value(line)}});
}

void seeding(const SeedingArgs &args) {
    // Returns how many tasks changed: -1 is an error and 0 means the id matched no task.
    int changed = DownloadTaskSettingSet(args.id, &args.setting);
    if (changed == -1)
        cli::fail("storing the seeding settings failed");
    if (changed == 0)
        cli::fail("no task has the id " + std::to_string(args.id));
    cli::print_record({{"task_id", args.id},
                       {"seeding_ratio", args.setting.seeding_ratio},
                       {"seeding_interval", args.setting.seeding_interval}});
}

void add_status(CLI::App &task, const char *verb, const char *what, int (*run)(const int *, int)) {
    auto args = std::make_shared<IdsArgs>();
    CLI::App *cmd = task.add_subcommand(verb, what);
    cmd->add_option("ID", args->ids, "Task ids")->required()->check(CLI::NonNegativeNumber);
    // verb is a string literal, so the captured pointer is still valid when the callback runs
    // after parsing.
    cmd->callback([verb, run, args] { set_status(verb, run, *args); });
}

// The bulk commands: `run` with the user, or with null for everybody.
void bulk(const char *verb, int (*run)(const char *), const ScopeArgs &args) {
    if (run(args.user ? args.user->c_str() : nullptr) == -1)
        cli::fail(std::string(verb) + " failed");
    cli::print_record(
        {{"done", verb}, {"user", args.user ? Json::Value(*args.user) : Json::Value()}});
}

void add_bulk(CLI::App &task, const char *verb, const char *what, int (*run)(const char *)) {
    auto args = std::make_shared<ScopeArgs>();
    CLI::App *cmd = task.add_subcommand(verb, what);
    cmd->add_option("--user", args->user, "Only this user's tasks (letter case ignored)");
    // Only delete-all gets --yes; because the flag is required, the parser refuses delete-all
    // without it.
    if (std::strcmp(verb, "delete-all") == 0)
        cmd->add_flag("--yes", args->yes, "Confirm: the tasks are removed")->required();
    cmd->callback([verb, run, args] { bulk(verb, run, *args); });
}

void setup() {
    CLI::App &task = cli::family("task", "Download tasks");

    auto next_args = std::make_shared<NextArgs>();
    CLI::App *cmd = task.add_subcommand("next", "Show the waiting task to start next");
    cmd->add_flag("--rotate", next_args->rotate, "Take users in turn instead of oldest first");
    cmd->add_option("--ftp-limit", next_args->ftp_limit,
                    "Hold back ftp:// links to servers with this many downloads");
    cmd->add_option("--after", next_args->after, "With --rotate: start after this user");
    cmd->add_flag("--explain", next_args->explain,
                  "Also show the candidates passed over and the rule that held each back");
    cmd->add_flag("--dry-run", next_args->dry_run,
                  "Choose without taking the user's turn or moving the rotation");
    cmd->callback([next_args] { next(*next_args); });

    auto ids = std::make_shared<IdsArgs>();
    cmd = task.add_subcommand("delete", "Delete tasks, whatever their status");
    cmd->add_option("ID", ids->ids, "Task ids")->required()->check(CLI::NonNegativeNumber);
    cmd->callback([ids] { remove(*ids); });
    add_status(task, "pause", "Pause tasks", DownloadTaskMultiPause);
    add_status(task, "continue", "Put tasks back in the queue", DownloadTaskMultiContinue);

    auto seed = std::make_shared<SeedingArgs>();
    cmd = task.add_subcommand("seeding", "Set a task's seeding ratio and seeding time");
    cmd->add_option("ID", seed->id, "Task id")->required()->check(CLI::NonNegativeNumber);
    cmd->add_option("--ratio", seed->setting.seeding_ratio,
                    "Seeding ratio: percent of the size uploaded (100: once the size), 0: no limit")
        ->required();
    cmd->add_option("--interval", seed->setting.seeding_interval,
                    "Seeding time in minutes, 0: no limit (whichever limit comes first; both 0: "
                    "finished when downloaded)")
        ->required();
    cmd->callback([seed] { seeding(*seed); });

    add_bulk(task, "clear", "Delete the finished tasks", DownloadTaskClear);
    add_bulk(task, "pause-all", "Pause the waiting, downloading and seeding tasks",
             DownloadTaskPauseAll);
    add_bulk(task, "resume-all", "Put paused and failed tasks back in the queue",
             DownloadTaskResumeAll);
    add_bulk(task, "delete-all", "Delete every task", DownloadTaskDeleteAll);
}

cli::Registration reg(setup);

} // namespace
