// torvale events: each user's event journal, once or followed as it grows.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

struct Args {
    std::string user;
    std::string since;
    int limit = 100;
    bool follow = false;
};

struct HandleClose {
    void operator()(DownloadEventHandle *h) const { DownloadEventClose(h); }
};

// "--since": seconds since the epoch, a UTC date ("2026-12-07", "2026-12-07T10:00",
// "2026-12-07 10:00:00"), or an age ("90s", "30m", "12h", "7d"). -1 when it is none.
long long parse_since(const std::string &text) {
    if (text.empty())
        return 0;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (std::isdigit(static_cast<unsigned char>(text[0])) && end != text.c_str()) {
        if (*end == '\0')
            return n;
        static const std::pair<char, long long> units[] = {
            {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
        for (auto [unit, seconds] : units)
            if (end[0] == unit && end[1] == '\0' && n < (1LL << 40))
                return static_cast<long long>(std::time(nullptr)) - n * seconds;
    }
    for (const char *form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",
                             "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
        std::tm tm{};
        const char *rest = strptime(text.c_str(), form, &tm);
        if (rest != nullptr && *rest == '\0')
            return static_cast<long long>(timegm(&tm));
    }
    return -1;
}

// Prints the events after `after` and returns the last id printed (or `after`). With
// --follow and --json, one object per line, so that a reader can act on each at once.
long long show(const char *user, long long after, long long since, int limit, bool lines) {
    std::unique_ptr<DownloadEventHandle, HandleClose> h(
        DownloadEventOpen(user, after, since, limit));
    if (h == nullptr)
        cli::fail("cannot read the events");
    cli::Table table{{"id", "time", "user", "event", "task", "title", "detail"}, {}};
    Json::Value all(Json::arrayValue);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    while (const DownloadEvent *e = DownloadEventNext(h.get())) {
        after = e->id;
        if (lines && cli::context().json)
            std::cout << Json::writeString(compact, cli::event_json(*e)) << "\n";
        else if (lines)
            std::cout << cli::when(e->at) << "  " << cli::shown(e->username) << "  " << e->kind
                      << "  " << (e->task_id != 0 ? "task " + std::to_string(e->task_id) : "")
                      << "  " << cli::shown(e->title) << "  " << cli::shown(e->detail) << "\n";
        else if (cli::context().json)
            all.append(cli::event_json(*e));
        else
            table.rows.push_back({std::to_string(e->id), cli::when(e->at), e->username, e->kind,
                                  e->task_id != 0 ? std::to_string(e->task_id) : "", e->title,
                                  e->detail});
    }
    if (!lines && cli::context().json)
        cli::print_json(all);
    else if (!lines)
        cli::print(table);
    std::cout.flush();
    return after;
}

// Prints what comes, woken by the server; a lost connection is opened again, and what
// was written meanwhile is read by its ids, so nothing is missed or shown twice.
[[noreturn]] void follow(const char *user, long long after) {
    for (;;) {
        if (DownloadEventListen() == -1) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            continue;
        }
        after = show(user, after, 0, 0, true);
        for (int bits; (bits = DownloadEventWait(-1)) != -1;)
            if ((bits & DOWNLOAD_EVENT_NEW) != 0)
                after = show(user, after, 0, 0, true);
    }
}

void setup() {
    static Args a;
    CLI::App &cmd =
        cli::command("events", "The users' event journal: what happened to each download");
    cmd.add_option("--user", a.user, "Only this user's events");
    cmd.add_option("--since", a.since,
                   "From this time: epoch seconds, a UTC date, or an age (12h)");
    cmd.add_option("--limit", a.limit, "At most this many, the newest (default 100; 0: all)")
        ->check(CLI::NonNegativeNumber);
    cmd.add_flag("--follow", a.follow, "Keep printing new events as they happen");
    cmd.callback([] {
        long long since = parse_since(a.since);
        if (since < 0)
            throw CLI::ValidationError("--since", "not a time: " + a.since);
        const char *user = a.user.empty() ? nullptr : a.user.c_str();
        long long last = show(user, 0, since, a.limit, a.follow);
        if (a.follow)
            follow(user, last);
    });
}

cli::Registration reg(setup);

} // namespace
