// The baseline of every benchmark: one libpq connection and plain PQexec round trips.
#pragma once

#include <benchmark/benchmark.h>
#include <functional>
#include <libpq-fe.h>
#include <string>

namespace bench {

// A process-wide raw connection with the same parameters as the library's.
PGconn *raw();

// Runs `sql` on the raw connection; aborts the benchmark when it fails.
void raw_exec(benchmark::State &state, const std::string &sql);

// Runs `ours` and `raw` one after the other each iteration, in turn first, each after its
// untimed `prepare` (may be empty), and sets the counters "ratio" and "ratio_p90": the
// median and the 90th percentile of ours/raw over the pairs. On a shared machine whose
// speed changes from second to second, the ratio of each pair is steadier than the
// ratio of two separate runs.
void paired(benchmark::State &state, const std::function<void()> &prepare,
            const std::function<void()> &ours, const std::function<void()> &raw);

} // namespace bench
