// Next-task selection under the queue rules on queues of 1,000 to 1,000,000 tasks over
// 1,000 users and 200 hosts, beside the raw round trips of the same statements, and the
// default path on the same queue with every rule off. The queue is made by
// bench_rules.sql, which REPLACES download_queue and user_setting.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/raw.h"
#include "schedule/schedule.h"
#include "torvale/torvale.h"

namespace {

// The library's statements, as it sends them on this queue.
constexpr char kRunning[] =
    "SELECT q.task_id, q.username, q.host, q.url ILIKE 'ftp://%' AS ftp, q.total_size, "
    "q.current_size, q.destination, CASE WHEN coalesce(q.destination, '') = '' THEN (SELECT "
    "s.share_folder FROM user_setting s WHERE lower(s.username)=lower(q.username)) END AS "
    "share_folder FROM download_queue q WHERE q.status IN (2, 6)";
constexpr char kFair[] = "SELECT * FROM download_fair_candidates(2, 3, 0, '{}', 16)";
constexpr char kTurn[] = "UPDATE user_setting SET last_turn = nextval('download_turn_seq') "
                         "WHERE lower(username) = lower('@USER')";
constexpr char kOldest[] = "SELECT task_id, user_setting.user_disabled FROM download_queue, "
                           "user_setting WHERE "
                           "lower(user_setting.username)=lower(download_queue.username) and "
                           "user_disabled!='t' and status=1 and pid=-1  ORDER BY task_id "
                           "LIMIT 1 OFFSET 0";

constexpr int kSizes[] = {1000, 100000, 1000000};

std::string data_script() {
    std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind('/') + 1) + "bench_rules.sql");
    std::ostringstream text;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("--", 0) != 0)
            text << line << '\n';
    return text.str();
}

torvale::schedule::Quota plenty(const std::string &, const std::string &, const std::string &) {
    return {torvale::schedule::Quota::Known, 1ULL << 30, 1ULL << 40};
}

// A host layout with the share "video" on a mounted volume 1, so that the space rule
// looks up a real file system.
void ensure_layout() {
    static bool made = false;
    if (made)
        return;
    char tmpl[] = "/tmp/torvale-bench-rules.XXXXXX";
    std::string root = mkdtemp(tmpl);
    for (const char *dir : {"/proc", "/etc", "/etc/torvale", "/volume1", "/volume1/video"})
        mkdir((root + dir).c_str(), 0755);
    std::ofstream(root + "/proc/mounts") << "/dev/vda1 /volume1 ext4 rw 0 0\n";
    std::ofstream(root + "/etc/torvale/shares") << "video\t/volume1/video\t0\n";
    setenv("TORVALE_ROOT", root.c_str(), 1);
    torvale::schedule::set_quota_reader(plenty);
    made = true;
}

void ensure_queue(benchmark::State &state) {
    ensure_layout();
    static long made = -1;
    std::string script = data_script();
    if (script.empty()) {
        state.SkipWithError("bench_rules.sql not found");
        return;
    }
    // Every run starts from a vacuumed user table: the turns taken by a run before would
    // otherwise leave it full of dead rows that no server keeps for long.
    bench::raw_exec(state, "VACUUM user_setting");
    if (made == state.range(0))
        return;
    bench::raw_exec(state, "SET bench.tasks = " + std::to_string(state.range(0)));
    bench::raw_exec(state, "SET bench.pid = " + std::to_string(getpid()));
    std::istringstream in(script);
    for (std::string sql; std::getline(in, sql, ';');)
        if (sql.find_first_not_of(" \n") != std::string::npos)
            bench::raw_exec(state, sql);
    made = state.range(0);
}

void set_rules(benchmark::State &state, bool on) {
    DownloadConfRules rules{on ? 2 : 0, on ? 3 : 0, on ? 5 : 0};
    if (DownloadConfRulesSet(&rules) != 0)
        state.SkipWithError("the rules could not be stored");
}

std::string replaced(std::string text, const std::string &mark, const std::string &with) {
    return text.replace(text.find(mark), mark.size(), with);
}

void BM_NextDryRun(benchmark::State &state) {
    ensure_queue(state);
    set_rules(state, true);
    for (auto _ : state)
        if (DownloadTaskNextEx(0, 0, TASK_NEXT_DRY_RUN, nullptr, 0, nullptr) <= 0)
            state.SkipWithError("no task chosen");
}

void BM_NextDryRun_Raw(benchmark::State &state) {
    ensure_queue(state);
    for (auto _ : state) {
        bench::raw_exec(state, kRunning);
        bench::raw_exec(state, kFair);
    }
}

// A choice that takes the user's turn: one more statement.
void BM_GetNextRulesOn(benchmark::State &state) {
    ensure_queue(state);
    set_rules(state, true);
    for (auto _ : state)
        if (DownloadTaskGetNext(0, 0) <= 0)
            state.SkipWithError("no task chosen");
}

void BM_GetNextRulesOn_Raw(benchmark::State &state) {
    ensure_queue(state);
    for (auto _ : state) {
        bench::raw_exec(state, kRunning);
        PGresult *r = PQexec(bench::raw(), kFair);
        std::string user = PQntuples(r) > 0 ? PQgetvalue(r, 0, 1) : "";
        PQclear(r);
        bench::raw_exec(state, replaced(kTurn, "@USER", user));
    }
}

void BM_GetNextRulesOff(benchmark::State &state) {
    ensure_queue(state);
    set_rules(state, false);
    for (auto _ : state)
        if (DownloadTaskGetNext(0, 0) <= 0)
            state.SkipWithError("no task chosen");
}

void BM_GetNextRulesOff_Raw(benchmark::State &state) {
    ensure_queue(state);
    for (auto _ : state)
        bench::raw_exec(state, kOldest);
}

struct Case {
    const char *name;
    void (*run)(benchmark::State &);
};

constexpr Case kCases[] = {
    {"NextDryRun", BM_NextDryRun},           {"NextDryRun_Raw", BM_NextDryRun_Raw},
    {"GetNextRulesOn", BM_GetNextRulesOn},   {"GetNextRulesOn_Raw", BM_GetNextRulesOn_Raw},
    {"GetNextRulesOff", BM_GetNextRulesOff}, {"GetNextRulesOff_Raw", BM_GetNextRulesOff_Raw},
};

const bool kRegistered = [] {
    for (int size : kSizes)
        for (const Case &c : kCases)
            benchmark::RegisterBenchmark((std::string("Rules/") + c.name).c_str(), c.run)
                ->Arg(size)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
    return true;
}();

} // namespace
