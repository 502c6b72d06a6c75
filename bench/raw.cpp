/*
 * Gives benchmarks one lazily opened libpq connection, a helper that runs SQL on it, and a paired
 * timer that sets a library call against its raw equivalent. paired calls prepare, untimed, before
 * each timed run, keeps one ratio per iteration, and reports two order statistics of those ratios.
 */
#include "bench/raw.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

PGconn *raw() {
    // Opened once, on the first call; every later call returns the same connection.
    static PGconn *conn = [] {
        PGconn *c = PQconnectdb("user=admin dbname=download options='-c "
                                "standard_conforming_strings=on -c bytea_output=hex'");
        return c;
    }();
    return conn;
}

void raw_exec(benchmark::State &state, const std::string &sql) {
    PGresult *r = PQexec(raw(), sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    // Only command and row results count as success; any other status skips the benchmark with the
    // server's message.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        state.SkipWithError(PQresultErrorMessage(r));
    PQclear(r);
}

void paired(benchmark::State &state, const std::function<void()> &prepare,
            const std::function<void()> &ours, const std::function<void()> &raw) {
    using Clock = std::chrono::steady_clock;
    auto timed = [&](const std::function<void()> &work) {
        if (prepare)
            prepare();
        auto start = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> ratios;
    for (auto _ : state) {
        double mine = 0, theirs = 0;
        // Even-numbered pairs run ours first and odd ones run raw first, so neither side always
        // runs first.
        if (ratios.size() % 2 == 0) {
            mine = timed(ours);
            theirs = timed(raw);
        } else {
            theirs = timed(raw);
            mine = timed(ours);
        }
        ratios.push_back(mine / theirs);
    }
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    // After sorting, 10 pairs give the median ratios[5] and the 90th percentile ratios[9].
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
}

} // namespace bench
