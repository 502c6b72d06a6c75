// torvale task list | show | count | rate: the queue as operators see it.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

// A listing is fetched a page at a time, so a long queue is never held whole.
constexpr int kPageRows = 200;
// Beyond this rate the library estimates a download's time left.
constexpr int kRateForEstimate = 512;

// Implements task list, show, count and rate, which read the download queue through the library's
// queue handles. list fetches pages of at most 200 rows, looks up why each row waits, and streams
// the rows through RowPrinter, which writes an aligned table or a JSON array as they arrive. show
// opens a handle for one task and prints every field together with its destination, extra
// information, waiting reason and error note. Handle calls DownloadQueueClose when it goes out of
// scope, so each handle is closed when its block ends.
struct HandleClose {
    void operator()(DownloadQueueHandle *h) const noexcept { DownloadQueueClose(h); }
};
using Handle = std::unique_ptr<DownloadQueueHandle, HandleClose>;

enum class Order { Column, Progress, TimeLeft };

struct ListArgs {
    std::optional<std::string> user, where;
    std::string sort;
    bool asc = false, desc = false, by_progress = false, by_time_left = false;
    // limit -1 is the unset default and list reads it as no limit; --limit itself only accepts
    // non-negative values.
    int limit = -1, offset = 0;
};

} // namespace

// Codes outside the named cases print their number, as error(n) from TASK_STATUS_ERROR up and
// unknown(n) below it.
std::string cli::status_name(int status) {
    switch (status) {
    case TASK_STATUS_WAITING:
        return "waiting";
    case TASK_STATUS_DOWNLOADING:
        return "downloading";
    case TASK_STATUS_PAUSED:
        return "paused";
    case TASK_STATUS_FINISHED:
        return "finished";
    case TASK_STATUS_DOWNLOAD_AUX:
        return "download-aux";
    case TASK_STATUS_SEED_AUX:
        return "seed-aux";
    case TASK_STATUS_SEEDING:
        return "seeding";
    default:
        return status >= TASK_STATUS_ERROR ? "error(" + std::to_string(status) + ")"
                                           : "unknown(" + std::to_string(status) + ")";
    }
}

namespace {

using cli::status_name;

double done_percent(const DownloadTaskInfo &t) {
    // A zero total gives 0 instead of dividing by zero; 250 of 1000 bytes gives 25.0.
    return t.total_size != 0
               ? 100.0 * static_cast<double>(t.current_size) / static_cast<double>(t.total_size)
               : 0.0;
}

// Seconds left as the time-left order estimates them; nothing when it does not.
std::optional<long long> seconds_left(const DownloadTaskInfo &t) {
    // Only a downloading task with a known size and a rate above 512 gets an estimate; 10,000,000
    // total with 4,000,000 done at 1000 B/s gives 6000 seconds, by integer division.
    if (t.status != TASK_STATUS_DOWNLOADING || t.total_size == 0 ||
        t.current_rate <= kRateForEstimate)
        return std::nullopt;
    return (t.total_size - t.current_size) / t.current_rate;
}

std::string bytes(long long n, const char *suffix = "") {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    size_t u = 0;
    // Divides by 1024 until the magnitude is below 1024 or PiB is reached, negative values
    // included; 1536 becomes "1.5 KiB", while 500 stays "500 B" with no decimals.
    while ((v >= 1024.0 || v <= -1024.0) && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    char out[32];
    std::snprintf(out, sizeof out, u == 0 ? "%.0f %s%s" : "%.1f %s%s", v, units[u], suffix);
    return out;
}

std::string duration(std::optional<long long> seconds) {
    if (!seconds)
        return "-";
    char out[32];
    // Hours are not wrapped at 24: 6000 seconds prints 1:40:00 and 90000 prints 25:00:00.
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", *seconds / 3600, *seconds / 60 % 60,
                  *seconds % 60);
    return out;
}

const char *text(const char *s) {
    return s != nullptr ? s : "";
}

// Joins the user clause and --where with "and", each in parentheses so an "or" inside either keeps
// its scope, e.g. "(<user clause>) and (status=1)"; either one alone is returned as is, and
// neither gives nullopt.
std::optional<std::string> condition(const ListArgs &args) {
    std::optional<std::string> user;
    if (args.user)
        user = cli::user_condition(*args.user);
    if (user && args.where)
        return "(" + *user + ") and (" + *args.where + ")";
    return user ? user : args.where;
}

Handle open_page(const ListArgs &args, const char *where, int limit, int offset) {
    // Ascending unless --desc is given; --sort only reaches the column order, since the options
    // make it exclusive with the other two orders.
    int ascending = args.desc ? 0 : 1;
    if (args.by_progress)
        return Handle(DownloadQueueOpenProgress(where, limit, offset, ascending));
    if (args.by_time_left)
        return Handle(DownloadQueueOpenTimeLeft(where, limit, offset, ascending));
    return Handle(DownloadQueueOpenCondition(where, limit, offset, args.sort.c_str(), ascending));
}

// Prints rows as they come: a table whose variable column (the file name) is last,
// or a JSON array written one task at a time.
class RowPrinter {
  public:
    // Writing the header or the opening bracket at construction means output starts only once the
    // printer exists.
    RowPrinter() {
        if (cli::context().json)
            std::cout << "[";
        else
            line({"id", "user", "status", "size", "done", "rate", "time left", "file name"});
    }
    // Closes the JSON array on destruction: no rows give "[]", and after rows a newline comes
    // before the bracket.
    ~RowPrinter() {
        if (cli::context().json)
            std::cout << (rows_ > 0 ? "\n]\n" : "]\n");
    }
    // A non-empty reason replaces the status name in the text table's status column; JSON keeps
    // the status code, name and reason as separate fields.
    void print(const DownloadTaskInfo &t, const std::string &reason) {
        if (!cli::context().json) {
            char done[16];
            std::snprintf(done, sizeof done, "%.1f%%", done_percent(t));
            line({std::to_string(t.task_id), text(t.username),
                  reason.empty() ? status_name(t.status) : reason, bytes(t.total_size), done,
                  bytes(t.current_rate, "/s"), duration(seconds_left(t)), text(t.filename)});
            return;
        }
        Json::Value row(Json::objectValue);
        row["id"] = t.task_id;
        row["user"] = text(t.username);
        row["status"] = t.status;
        row["status_name"] = status_name(t.status);
        row["reason"] = reason;
        row["filename"] = text(t.filename);
        row["total_size"] = Json::Int64(t.total_size);
        row["current_size"] = Json::Int64(t.current_size);
        row["done_percent"] = done_percent(t);
        row["rate"] = t.current_rate;
        std::optional<long long> left = seconds_left(t);
        row["time_left"] = left ? Json::Value(Json::Int64(*left)) : Json::Value();
        // Each row is written as a one-line object, preceded by a newline for the first row and by
        // a comma and newline after that, so the streamed array stays valid.
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        std::cout << (rows_ > 0 ? ",\n" : "\n") << Json::writeString(compact, row);
        ++rows_;
    }

  private:
    static void line(const std::vector<std::string> &cells) {
        // Widths of the first seven columns; the file name comes last and is not padded, and a
        // cell as wide as its column or wider is followed by one space, so columns never run
        // together.
        static const size_t widths[] = {8, 14, 13, 11, 7, 13, 10};
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            std::string cell = cli::shown(cells[i]);
            out += cell;
            if (i < std::size(widths))
                out += std::string(cell.size() < widths[i] ? widths[i] - cell.size() : 1, ' ');
        }
        std::cout << out << "\n";
    }
    long rows_ = 0;
};

// What holds each waiting task back under the queue rules ("" when nothing does).
std::vector<std::string> wait_reasons(const std::vector<DownloadTaskInfo> &tasks) {
    std::vector<int> ids;
    for (const DownloadTaskInfo &t : tasks)
        ids.push_back(t.task_id);
    // Each reason has a fixed slot of TASK_REASON_SIZE bytes, zero-filled so an untouched slot
    // reads as empty; the extra byte keeps the buffer non-empty when there are no ids.
    std::vector<char> texts(ids.size() * TASK_REASON_SIZE + 1, '\0');
    if (DownloadTaskWaitReasons(ids.data(), static_cast<int>(ids.size()), texts.data(),
                                TASK_REASON_SIZE) == -1)
        cli::fail("reading the waiting reasons failed");
    std::vector<std::string> reasons;
    for (size_t i = 0; i < ids.size(); ++i) {
        reasons.emplace_back(texts.data() + i * TASK_REASON_SIZE);
        // A waiting task that no worker may take (pid not -1) waits for the daemon's reason.
        char note[DOWNLOAD_NOTE_SIZE] = "";
        if (reasons.back().empty() && tasks[i].status == TASK_STATUS_WAITING &&
            tasks[i].pid != -1 &&
            DownloadTaskNoteGet(tasks[i].task_id, nullptr, note, nullptr, sizeof note) == 1)
            reasons.back() = note;
    }
    return reasons;
}

// The daemon's readable failure of a task ("" when none).
std::string failure(int task_id) {
    // Only the error part of the note is requested; the buffer starts empty, so an unfilled note
    // returns "".
    char error[DOWNLOAD_NOTE_SIZE] = "";
    DownloadTaskNoteGet(task_id, nullptr, nullptr, error, sizeof error);
    return error;
}

void list(const ListArgs &args) {
    std::optional<std::string> where = condition(args);
    std::optional<RowPrinter> printer; // from the first page on, so a refusal prints nothing
    long long left = args.limit;       // negative: no limit
    int offset = args.offset;
    do {
        // Asks for 200 rows or what is left of the limit, whichever is less: with --limit 450 the
        // pages ask for 200, 200 and 50.
        int want = left < 0 || left > kPageRows ? kPageRows : static_cast<int>(left);
        Handle page = open_page(args, where ? where->c_str() : nullptr, want, offset);
        if (page == nullptr)
            cli::fail("the listing failed: check --where and --sort");
        if (!printer)
            printer.emplace();
        // The library hands every row in one record; its texts stay while the page is open.
        std::vector<DownloadTaskInfo> tasks;
        while (const DownloadTaskInfo *task = DownloadQueueGet(page.get()))
            tasks.push_back(*task);
        std::vector<std::string> reasons = wait_reasons(tasks);
        // Rows are printed inside this iteration, while page is still open, because the copied
        // records point at texts the page owns.
        for (size_t i = 0; i < tasks.size(); ++i)
            printer->print(tasks[i], reasons[i]);
        int got = static_cast<int>(tasks.size());
        // A page shorter than asked means the queue is exhausted, so no further query is made.
        if (got < want)
            break;
        offset += got;
        // left only counts down from a positive limit: with 450 it goes 250, 50, 0 and the loop
        // ends, while -1 stays negative and pages continue until a short one.
        if (left > 0)
            left -= got;
    } while (left != 0);
}

void show(int task_id) {
    // t points into data owned by handle, so it is read only while handle is in scope.
    Handle handle(DownloadQueueOpen(("task_id=" + std::to_string(task_id)).c_str()));
    const DownloadTaskInfo *t = handle != nullptr ? DownloadQueueGet(handle.get()) : nullptr;
    if (t == nullptr)
        cli::fail("no task " + std::to_string(task_id));
    char destination[4096] = "";
    DownloadTaskDestinationGet(task_id, destination, sizeof destination);
    // The first call, with no buffer, gives the length; one extra byte holds the terminator, which
    // the resize below drops again.
    std::string extra(static_cast<size_t>(DownloadTaskExtraInfoGet(task_id, nullptr, 0)) + 1, '\0');
    DownloadTaskExtraInfoGet(task_id, extra.data(), static_cast<int>(extra.size()));
    extra.resize(extra.size() - 1);
    // A one-element list sends this task through the same slot lookup and note fallback that list
    // uses.
    std::string reason = wait_reasons({*t})[0];
    // In percent of the size, as the seeding ratio is given.
    long long ratio = t->total_size > 0 ? t->total_upload * 100 / t->total_size : 0;
    // ratio is computed by integer division, so 1,500 uploaded of 1,000 gives 150 and 999 gives
    // 99; uploaded and seeding_seconds repeat the values of total_upload and seeding_elapsed under
    // other keys.
    cli::print_record({{"task_id", t->task_id},
                       {"username", text(t->username)},
                       {"pid", t->pid},
                       {"url", text(t->url)},
                       {"filename", text(t->filename)},
                       {"status", t->status},
                       {"status_name", status_name(t->status)},
                       {"reason", reason},
                       {"error", failure(task_id)},
                       {"created_time", t->created_time},
                       {"started_time", t->started_time},
                       {"total_size", Json::Int64(t->total_size)},
                       {"current_size", Json::Int64(t->current_size)},
                       {"done_percent", done_percent(*t)},
                       {"current_rate", t->current_rate},
                       {"total_peers", t->total_peers},
                       {"connected_peers", t->connected_peers},
                       {"total_pieces", t->total_pieces},
                       {"downloaded_pieces", t->downloaded_pieces},
                       {"available_pieces", t->available_pieces},
                       {"upload_rate", t->upload_rate},
                       {"total_upload", Json::Int64(t->total_upload)},
                       {"uploaded", Json::Int64(t->total_upload)},
                       {"ratio", Json::Int64(ratio)},
                       {"seeding_seconds", t->seeding_elapsed},
                       {"seeding_ratio", t->seeding_ratio},
                       {"seeding_interval", t->seeding_interval},
                       {"seeding_elapsed", t->seeding_elapsed},
                       {"seeders", t->seeders},
                       {"leechers", t->leechers},
                       {"task_flags", t->task_flags},
                       {"has_torrent", t->has_torrent},
                       {"destination", destination},
                       {"extra_info", extra}});
}

struct CountArgs {
    std::optional<std::string> user;
    bool downloading = false, seeding = false;
};

// All tasks (of a user), or the running ones: those count only with a live worker, and
// the count fails the tasks whose worker has gone.
void count(const CountArgs &args) {
    // --downloading and --seeding count across users, since the options exclude --user; otherwise
    // a missing --user passes null to DownloadTaskCount.
    int n = args.downloading ? DownloadTaskDownloadingCount()
            : args.seeding   ? DownloadTaskSeedingCount()
                             : DownloadTaskCount(args.user ? args.user->c_str() : nullptr);
    if (n == -1)
        cli::fail("counting failed");
    cli::print_record({{"count", n}});
}

void rate(const std::string &user) {
    int download = 0, upload = 0;
    if (DownloadTotalRateGet(user.c_str(), &download, &upload) == -1)
        cli::fail("no rates for " + user + ": not a host user, or no database");
    cli::print_record({{"download_rate", download}, {"upload_rate", upload}});
}

void setup() {
    CLI::App &task = cli::family("task", "Download tasks");

    auto args = std::make_shared<ListArgs>();
    CLI::App *ls = task.add_subcommand("list", "List tasks, a page at a time from the database");
    ls->add_option("--user", args->user, "Only this user's tasks (letter case ignored)");
    ls->add_option("--where", args->where, "Only tasks matching this condition");
    CLI::Option *sort = ls->add_option("--sort", args->sort, "Order by this column (task_id)");
    CLI::Option *asc = ls->add_flag("--asc", args->asc, "Ascending (the default)");
    ls->add_flag("--desc", args->desc, "Descending")->excludes(asc);
    CLI::Option *progress =
        ls->add_flag("--by-progress", args->by_progress, "Order by percentage done, then task id");
    // The two computed orders exclude each other and --sort, so open_page never meets two orders
    // at once.
    ls->add_flag("--by-time-left", args->by_time_left,
                 "Order by estimated time left, then status and task id")
        ->excludes(progress)
        ->excludes(sort);
    progress->excludes(sort);
    ls->add_option("--limit", args->limit, "At most this many tasks (all)")
        ->check(CLI::NonNegativeNumber);
    ls->add_option("--offset", args->offset, "Skip this many tasks first")
        ->check(CLI::NonNegativeNumber);
    ls->callback([args] { list(*args); });

    auto id = std::make_shared<int>(0);
    CLI::App *sh = task.add_subcommand("show", "Show every field of one task");
    sh->add_option("id", *id, "Task id")->required();
    sh->callback([id] { show(*id); });

    auto cargs = std::make_shared<CountArgs>();
    CLI::App *cnt = task.add_subcommand("count", "Count tasks");
    CLI::Option *user =
        cnt->add_option("--user", cargs->user, "Only this user's tasks (letter case ignored)");
    CLI::Option *downloading = cnt->add_flag("--downloading", cargs->downloading,
                                             "Downloading tasks whose worker is alive");
    // --downloading and --seeding exclude each other and --user, matching count(), which uses the
    // user only for the plain count.
    cnt->add_flag("--seeding", cargs->seeding, "Seeding tasks whose worker is alive")
        ->excludes(downloading)
        ->excludes(user);
    downloading->excludes(user);
    cnt->callback([cargs] { count(*cargs); });

    auto name = std::make_shared<std::string>();
    CLI::App *rt = task.add_subcommand(
        "rate", "Summed rates of downloading and seeding tasks: all users' for an "
                "administrator, else the user's own");
    rt->add_option("user", *name, "Host user name")->required();
    rt->callback([name] { rate(*name); });
}

cli::Registration reg(setup);

} // namespace
