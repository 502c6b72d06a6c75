// What the event journal costs the writes that cause events: each library call with the
// journal's triggers on (argument 1) beside the same call with them off (argument 0), as
// the server ran it before the journal, and beside the raw round trips.
#include <string>

#include "bench/raw.h"
#include "torvale/torvale.h"

namespace {

constexpr char kConfSelect[] = "SELECT * FROM sysconf LIMIT 1 OFFSET 0";
constexpr char kLinkInsert[] =
    "INSERT INTO download_queue(username, pid, url, filename,created_time, started_time, "
    "status, total_size, current_size, current_rate,total_peers, connected_peers, total_pieces, "
    "downloaded_pieces, available_pieces,upload_rate, total_upload, seeding_ratio, "
    "seeding_interval, seeding_elapsed, task_flags, destination) VALUES('ann', -1, "
    "'http://host/pub/file.iso', 'file.iso', 1700000000,  0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,0, "
    "150, 3600, 0, 0, '/volume1/dl')";

// An empty queue and journal, one task (id 1), the triggers on or off.
void fresh_tables(benchmark::State &state, bool journal) {
    bench::raw_exec(state, "TRUNCATE download_queue, sysconf, download_event RESTART IDENTITY");
    bench::raw_exec(state, "INSERT INTO sysconf VALUES (1, '', 0, 150, 3600)");
    bench::raw_exec(state, kLinkInsert);
    bench::raw_exec(state, std::string("ALTER TABLE download_queue ") +
                               (journal ? "ENABLE" : "DISABLE") + " TRIGGER USER");
}

void journal_back(benchmark::State &state) {
    bench::raw_exec(state, "ALTER TABLE download_queue ENABLE TRIGGER USER");
}

void BM_EventTaskAdd(benchmark::State &state) {
    fresh_tables(state, state.range(0) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            DownloadTaskAddWithDst("ann", "http://host/pub/file.iso", "/volume1/dl"));
    journal_back(state);
}
BENCHMARK(BM_EventTaskAdd)->Arg(0)->Arg(1);

void BM_EventTaskAdd_Raw(benchmark::State &state) {
    fresh_tables(state, state.range(0) != 0);
    for (auto _ : state) {
        bench::raw_exec(state, kConfSelect);
        bench::raw_exec(state, kLinkInsert);
    }
    journal_back(state);
}
BENCHMARK(BM_EventTaskAdd_Raw)->Arg(0)->Arg(1);

// Every write changes the status (paused, then downloading), so every one is an event.
void BM_EventStatusChange(benchmark::State &state) {
    fresh_tables(state, state.range(0) != 0);
    int status = TASK_STATUS_PAUSED;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DownloadTaskStatusSet(1, status));
        status = status == TASK_STATUS_PAUSED ? TASK_STATUS_DOWNLOADING : TASK_STATUS_PAUSED;
    }
    journal_back(state);
}
BENCHMARK(BM_EventStatusChange)->Arg(0)->Arg(1);

void BM_EventStatusChange_Raw(benchmark::State &state) {
    fresh_tables(state, state.range(0) != 0);
    int status = TASK_STATUS_PAUSED;
    for (auto _ : state) {
        bench::raw_exec(state, "UPDATE download_queue SET status=" + std::to_string(status) +
                                   " WHERE task_id=1");
        status = status == TASK_STATUS_PAUSED ? TASK_STATUS_DOWNLOADING : TASK_STATUS_PAUSED;
    }
    journal_back(state);
}
BENCHMARK(BM_EventStatusChange_Raw)->Arg(0)->Arg(1);

// Progress notifies a console (no event); it is written many times a second per download.
void BM_EventProgress(benchmark::State &state) {
    fresh_tables(state, state.range(0) != 0);
    DownloadProgressInfo info{1, 1, 2, 3, 4, 5, 6, 7, 987654321, 8, 9, 10};
    for (auto _ : state) {
        ++info.current_size;
        benchmark::DoNotOptimize(DownloadTaskProgressSet2(1, &info, 1));
    }
    journal_back(state);
}
BENCHMARK(BM_EventProgress)->Arg(0)->Arg(1);

} // namespace
