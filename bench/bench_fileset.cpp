// File sets of 10 MiB beside raw libpq doing the same work, and the blob codec beside
// libpq's own bytea escaping.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/raw.h"
#include "db/navodb.h"
#include "torvale/torvale.h"

namespace {

// Every benchmark here reports bytes processed as iterations times this figure, 10 MiB or 10485760
// bytes, the size of the set before any encoding.
constexpr size_t kBytes = 10 << 20;

// The fixed seed 42 makes every call return the same bytes, so the file set and the codec inputs
// match from run to run; each char keeps only the low 8 bits of one generator draw.
std::string random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// A scratch file holding the set, and the task that stores it.
struct Fixture {
    // dir is the scratch root, file holds the set written once, and out is rewritten by the
    // reading benchmarks.
    std::string dir, file, out;
    int task_id = 0;
    // The layout and TORVALE_ROOT are set before DownloadTaskSaveDLFileSetToDB below, so that call
    // already runs against the scratch root.
    Fixture() {
        char tmpl[] = "/tmp/torvale-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/set.torrent";
        out = dir + "/out.torrent";
        // The host layout that the per-task file needs: a temporary download directory
        // on a writable volume.
        std::system(("mkdir -p '" + dir + "/vol/@tmp' '" + dir + "/var/services' '" + dir +
                     "/proc' && ln -s '" + dir + "/vol/@tmp' '" + dir +
                     "/var/services/download' && echo 'x " + dir + "/vol ext4 rw 0 0' > '" + dir +
                     "/proc/mounts'")
                        .c_str());
        setenv("TORVALE_ROOT", dir.c_str(), 1);
        std::ofstream(file, std::ios::binary) << random_bytes(kBytes);
        // The row starts with an empty torrent, and its generated task_id is read back from
        // RETURNING; the save below then fills it, so the reading benchmarks find 10 MiB from
        // their first iteration.
        PGresult *r = PQexec(bench::raw(), "INSERT INTO download_queue(username, torrent) "
                                           "VALUES ('bench', '') RETURNING task_id");
        task_id = std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
        DownloadTaskSaveDLFileSetToDB(task_id, file.c_str());
    }
    ~Fixture() {
        std::string sql = "DELETE FROM download_queue WHERE task_id=" + std::to_string(task_id);
        PQclear(PQexec(bench::raw(), sql.c_str()));
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// This function-local static is built by whichever file-set benchmark runs first and shared by all
// four. The row and directory last until program exit. The save benchmarks write the same file
// back, so later reads still find the same 10 MiB.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_FileSetToFile_10MiB(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        if (DownloadTaskDLFileSetToFile(f.task_id, 0, f.out.c_str(), nullptr, 0) != 0)
            state.SkipWithError("DownloadTaskDLFileSetToFile failed");
    // The count uses the raw set size, not the length of the stored text, so library and raw
    // figures compare as equal work.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_FileSetToFile_10MiB)->Unit(benchmark::kMillisecond);

void BM_FileSetToFile_10MiB_Raw(benchmark::State &state) {
    Fixture &f = fixture();
    // PQexec returns the bytea column as escaped text, and PQunescapeBytea turns it back into the
    // stored bytes, n of them.
    std::string sql =
        "SELECT torrent FROM download_queue where task_id=" + std::to_string(f.task_id);
    for (auto _ : state) {
        PGresult *r = PQexec(bench::raw(), sql.c_str());
        size_t n = 0;
        unsigned char *bytes =
            PQunescapeBytea(reinterpret_cast<const unsigned char *>(PQgetvalue(r, 0, 0)), &n);
        // Mode "w" truncates, so each iteration writes out from nothing, as the library call does.
        FILE *out = std::fopen(f.out.c_str(), "w");
        std::fwrite(bytes, 1, n, out);
        std::fclose(out);
        PQfreemem(bytes);
        PQclear(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_FileSetToFile_10MiB_Raw)->Unit(benchmark::kMillisecond);

void BM_SaveFileSetToDB_10MiB(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        if (DownloadTaskSaveDLFileSetToDB(f.task_id, f.file.c_str()) != 0)
            state.SkipWithError("DownloadTaskSaveDLFileSetToDB failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SaveFileSetToDB_10MiB)->Unit(benchmark::kMillisecond);

void BM_SaveFileSetToDB_10MiB_Raw(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // Reading the file, escaping and building the statement all sit inside the timed loop, so
        // the whole path from file to row is measured.
        std::string bytes(kBytes, '\0');
        FILE *in = std::fopen(f.file.c_str(), "r");
        size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
        std::fclose(in);
        size_t n = 0;
        unsigned char *escaped = PQescapeByteaConn(
            bench::raw(), reinterpret_cast<const unsigned char *>(bytes.data()), got, &n);
        // The escaped text is spliced into a single-quoted literal. The whole 10 MiB travels
        // inside one statement string.
        std::string sql = "UPDATE download_queue SET torrent='" +
                          std::string(reinterpret_cast<char *>(escaped)) +
                          "' where task_id=" + std::to_string(f.task_id);
        PQfreemem(escaped);
        bench::raw_exec(state, sql);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SaveFileSetToDB_10MiB_Raw)->Unit(benchmark::kMillisecond);

void BM_BlobEncode(benchmark::State &state) {
    std::string bytes = random_bytes(kBytes);
    for (auto _ : state) {
        size_t n = 0;
        // The encoder reports the text length through n. Freeing inside the loop keeps memory
        // flat, and the timed cost is the encode plus the free.
        char *text = NAVODBBlogEncode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                      bytes.size(), &n);
        benchmark::DoNotOptimize(text);
        NAVODBFreemem(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BlobEncode)->Unit(benchmark::kMillisecond);

void BM_BlobEncode_PQescapeByteaConn(benchmark::State &state) {
    std::string bytes = random_bytes(kBytes);
    for (auto _ : state) {
        size_t n = 0;
        unsigned char *text = PQescapeByteaConn(
            bench::raw(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &n);
        benchmark::DoNotOptimize(text);
        PQfreemem(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BlobEncode_PQescapeByteaConn)->Unit(benchmark::kMillisecond);

void BM_BlobDecode(benchmark::State &state) {
    std::string bytes = random_bytes(kBytes);
    size_t n = 0;
    // The text is encoded once outside the loop, so only the decode is timed. n is then reused as
    // the decoded length.
    char *text =
        NAVODBBlogEncode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &n);
    for (auto _ : state) {
        unsigned char *out = NAVODBBlogDecode(text, &n);
        benchmark::DoNotOptimize(out);
        NAVODBFreemem(out);
    }
    NAVODBFreemem(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BlobDecode)->Unit(benchmark::kMillisecond);

void BM_BlobDecode_PQunescapeBytea(benchmark::State &state) {
    std::string bytes = random_bytes(kBytes);
    size_t n = 0;
    char *text =
        NAVODBBlogEncode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &n);
    for (auto _ : state) {
        // This is fed the same encoded text that NAVODBBlogDecode reads above, so both decoders
        // start from identical input.
        unsigned char *out = PQunescapeBytea(reinterpret_cast<unsigned char *>(text), &n);
        benchmark::DoNotOptimize(out);
        PQfreemem(out);
    }
    NAVODBFreemem(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BlobDecode_PQunescapeBytea)->Unit(benchmark::kMillisecond);

} // namespace
