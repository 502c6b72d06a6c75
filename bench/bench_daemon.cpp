// The download daemon: a real `torvale daemon` in a scratch host layout under
// TORVALE_BENCH_SCRATCH (default /dev/shm, a tmpfs), fetching from loopback servers,
// each figure beside its raw counterpart in the same run. Needs root (the daemon's
// finish) and the account torvale; the database named by PGHOST/PGPORT is emptied.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/raw.h"
#include "tests/http_server.h"
#include "torvale/torvale.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool sql(const std::string &statement) {
    PGresult *r = PQexec(bench::raw(), statement.c_str());
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

int shell(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The host layout, the user "nobody" with the share "bench", and a running daemon;
// everything goes with the object.
class Scratch {
  public:
    Scratch() {
        const char *base = std::getenv("TORVALE_BENCH_SCRATCH");
        char tmpl[4096];
        std::snprintf(tmpl, sizeof tmpl, "%s/torvale-bench.XXXXXX", base ? base : "/dev/shm");
        root_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        chmod(root_.c_str(), 0755);
        setenv("TORVALE_ROOT", root_.c_str(), 1);
        shell("mkdir -p '" + root_ + "/proc' '" + root_ + "/var/services' '" + root_ +
              "/etc/torvale' '" + tmp() + "' '" + share() + "'");
        std::ofstream(root_ + "/proc/mounts") << "tmpfs " << root_ << "/volume1 tmpfs rw 0 0\n";
        symlink(tmp().c_str(), (root_ + "/var/services/download").c_str());
        std::ofstream(root_ + "/etc/torvale/shares") << "bench\t" << share() << "\t0\n";
        chown(share().c_str(), 65534, 65534);
        sql("TRUNCATE download_queue, user_setting RESTART IDENTITY CASCADE");
        ok_ = sql("INSERT INTO user_setting(username, uid, share_folder) VALUES "
                  "('nobody', 65534, 'bench')");
        DownloadConf conf;
        std::memset(&conf, 0, sizeof conf);
        DownloadConfSet(&conf);
        DownloadDaemonConf daemon{0, 0, 0};
        DownloadDaemonConfSet(&daemon);
        DownloadConfRules rules{0, 0, 0};
        DownloadConfRulesSet(&rules);
    }
    ~Scratch() {
        stop();
        sql("TRUNCATE download_queue RESTART IDENTITY CASCADE");
        if (!root_.empty())
            shell("rm -rf '" + root_ + "'");
    }
    bool ok() const { return ok_ && !root_.empty(); }
    std::string tmp() const { return root_ + "/volume1/@download"; }
    std::string share() const { return root_ + "/volume1/bench"; }
    std::string partial(int id) const {
        return tmp() + "/.transfer/" + std::to_string(id) + "/data";
    }
    const std::string &root() const { return root_; }

    // Starts the daemon; false, with the benchmark skipped, when it cannot.
    bool start(benchmark::State &state) {
        if (ok() && start())
            return true;
        state.SkipWithError("the daemon could not start (root, account torvale, database?)");
        return false;
    }
    // The queue emptied and the share's files matching `pattern` removed, between runs.
    void empty(const std::string &pattern) {
        sql("DELETE FROM download_queue");
        shell("rm -f '" + share() + "'/" + pattern);
    }
    // Deletes a task and waits until its transfer has had time to stop.
    void drop(int id) {
        DownloadTaskDelete(id);
        NAVODownloadTrigger();
        usleep(200000);
    }

    bool start() {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(TORVALE_CLI, "torvale", "daemon", "--foreground", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (file_size(tmp() + "/.transfer") >= 0 && transfer_pid() > 0)
                return true;
            usleep(10000);
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // The daemon's transfer process: its one child.
    pid_t transfer_pid() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
        pid_t child = -1;
        in >> child;
        return child;
    }

    int add(const std::string &url) {
        if (DownloadTaskAddWithDst("nobody", url.c_str(), "bench") != 0)
            return -1;
        int id = DownloadLastTaskIDGet("nobody");
        NAVODownloadTrigger();
        return id;
    }
    int status(int id) {
        char cond[64];
        std::snprintf(cond, sizeof cond, "task_id=%d", id);
        DownloadQueueHandle *h = DownloadQueueOpen(cond);
        if (h == nullptr)
            return -1;
        const DownloadTaskInfo *t = DownloadQueueGet(h);
        int s = t != nullptr ? t->status : -1;
        DownloadQueueClose(h);
        return s;
    }
    bool wait_finished(const std::vector<int> &ids, double limit = 600) {
        auto start = Clock::now();
        for (int id : ids)
            while (status(id) != TASK_STATUS_FINISHED) {
                if (status(id) >= 100 || seconds_since(start) > limit)
                    return false;
                usleep(2000);
            }
        return true;
    }

  private:
    std::string root_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

} // namespace

namespace {

std::string body_of(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
}

// The resident memory of a process and its children, KiB.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// CPU seconds a process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t at = text.rfind(')');
    if (at == std::string::npos)
        return 0;
    std::vector<std::string> f;
    std::string word;
    for (size_t i = at + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            f.push_back(word);
            word.clear();
        } else {
            word += text[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line; f starts at field 3.
    return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK) : 0;
}

// 2 GiB from a loopback server into a file: the daemon (add to finished) against
// `curl -o` of the same link, in turn, in one run.
void BM_Daemon2GiBAgainstCurl(benchmark::State &state) {
    const size_t size = 2ULL << 30;
    Scratch scratch;
    HttpServer server;
    server.put("/big", HttpServer::plain(body_of(size)));
    if (!scratch.start(state))
        return;
    std::string curl_out = scratch.root() + "/curl.out";
    double ours_s = 0, curl_s = 0;
    int n = 0;
    bool failed = false;
    bench::paired(
        state,
        [&] {
            scratch.empty("big*");
            unlink(curl_out.c_str());
        },
        [&] {
            auto t = Clock::now();
            int id = scratch.add(server.url("/big"));
            failed = failed || !scratch.wait_finished({id});
            ours_s += seconds_since(t);
            ++n;
        },
        [&] {
            auto t = Clock::now();
            failed =
                failed || shell("curl -s -o '" + curl_out + "' '" + server.url("/big") + "'") != 0;
            curl_s += seconds_since(t);
        });
    if (failed)
        state.SkipWithError("a fetch failed");
    if (n > 0) {
        state.counters["daemon_MiB_s"] = n * (size >> 20) / ours_s;
        state.counters["curl_MiB_s"] = n * (size >> 20) / curl_s;
        state.counters["throughput_vs_curl"] = curl_s / ours_s;
    }
    shell("rm -f '" + curl_out + "'");
}
BENCHMARK(BM_Daemon2GiBAgainstCurl)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// 100 transfers at once from 20 loopback hosts (127.0.0.1-20) against one transfer of
// the same size, total throughput over single throughput; the daemon's memory with both
// of its processes.
void BM_Daemon100TransfersFrom20Hosts(benchmark::State &state) {
    const size_t size = 16ULL << 20;
    Scratch scratch;
    std::string body = body_of(size);
    std::vector<std::unique_ptr<HttpServer>> hosts;
    for (int h = 1; h <= 20; ++h) {
        hosts.push_back(std::make_unique<HttpServer>("127.0.0." + std::to_string(h)));
        for (int f = 0; f < 5; ++f)
            hosts.back()->put("/f" + std::to_string(f), HttpServer::plain(body));
    }
    if (!scratch.start(state))
        return;
    double one_s = 0, many_s = 0;
    long rss = 0;
    bool failed = false;
    bench::paired(
        state, [&] { scratch.empty("f*"); },
        [&] {
            auto t = Clock::now();
            std::vector<int> ids;
            for (auto &host : hosts)
                for (int f = 0; f < 5; ++f)
                    ids.push_back(scratch.add(host->url("/f" + std::to_string(f))));
            // The memory while all run, sampled once they are under way.
            usleep(300000);
            rss = std::max(rss, rss_kib(scratch.pid()) + rss_kib(scratch.transfer_pid()));
            failed = failed || !scratch.wait_finished(ids);
            many_s += seconds_since(t) / 100;
        },
        [&] {
            auto t = Clock::now();
            failed = failed || !scratch.wait_finished({scratch.add(hosts[0]->url("/f0"))});
            one_s += seconds_since(t);
        });
    if (failed)
        state.SkipWithError("a fetch failed");
    state.counters["total_vs_one"] = one_s / many_s;
    state.counters["daemon_rss_MiB"] = static_cast<double>(rss) / 1024;
}
BENCHMARK(BM_Daemon100TransfersFrom20Hosts)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// From `task add` to the first byte in the task's temporary file, beside the raw time of
// one loopback request's first byte through curl.
void BM_DaemonAddToFirstByte(benchmark::State &state) {
    Scratch scratch;
    HttpServer server;
    HttpServer::File slow = HttpServer::plain(body_of(64 << 20));
    slow.chunk = 64 << 10;
    slow.pause_ms = 5;
    server.put("/slow", slow);
    if (!scratch.start(state))
        return;
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        int id = scratch.add(server.url("/slow"));
        while (file_size(scratch.partial(id)) <= 0 && seconds_since(t) < 10)
            usleep(500);
        double s = seconds_since(t);
        state.SetIterationTime(s);
        worst = std::max(worst, s);
        total += s;
        ++n;
        state.PauseTiming();
        scratch.drop(id);
        state.ResumeTiming();
    }
    state.counters["mean_ms"] = 1000 * total / n;
    state.counters["worst_ms"] = 1000 * worst;
}
BENCHMARK(BM_DaemonAddToFirstByte)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// From a pause to the last byte that arrives after it, and how many bytes still came.
void BM_DaemonPauseToNoMoreBytes(benchmark::State &state) {
    Scratch scratch;
    HttpServer server;
    HttpServer::File paced = HttpServer::plain(body_of(256 << 20));
    paced.chunk = 64 << 10;
    paced.pause_ms = 2; // about 30 MiB/s
    server.put("/paced", paced);
    if (!scratch.start(state))
        return;
    double worst = 0;
    long long most_after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sql("DELETE FROM download_queue");
        int id = scratch.add(server.url("/paced"));
        while (file_size(scratch.partial(id)) < (4 << 20))
            usleep(1000);
        state.ResumeTiming();
        auto t = Clock::now();
        long long at_pause = file_size(scratch.partial(id));
        DownloadTaskPause(id);
        NAVODownloadTrigger();
        // The last change of size, once nothing changed for 500 ms.
        long long last = at_pause;
        double last_change = 0;
        while (seconds_since(t) - last_change < 0.5 && seconds_since(t) < 5) {
            long long now_size = file_size(scratch.partial(id));
            if (now_size != last) {
                last = now_size;
                last_change = seconds_since(t);
            }
            usleep(1000);
        }
        state.SetIterationTime(last_change);
        worst = std::max(worst, last_change);
        most_after = std::max(most_after, last - at_pause);
        state.PauseTiming();
        scratch.drop(id);
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = 1000 * worst;
    state.counters["most_KiB_after"] = static_cast<double>(most_after) / 1024;
}
BENCHMARK(BM_DaemonPauseToNoMoreBytes)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The daemon idle over 10 s with 10,000 waiting tasks and every queue rule on (each
// user at its cap, each host at its cap, a free-space margin no volume meets), as the
// share of one core its two processes use.
void BM_DaemonIdleWith10000Waiting(benchmark::State &state) {
    Scratch scratch;
    sql("INSERT INTO download_queue(username, url, status, pid, created_time) SELECT 'user' || "
        "(i % 100), 'http://127.0.0.1:9/f' || i, 1, -1, extract(epoch from now())::int FROM "
        "generate_series(1, 10000) i");
    DownloadConfRules rules{1, 1, 100};
    DownloadConfRulesSet(&rules);
    DownloadDaemonConf daemon{3, 1024, 512};
    DownloadDaemonConfSet(&daemon);
    if (!scratch.start(state))
        return;
    sleep(3); // its first look at the queue is behind it
    double share = 0;
    for (auto _ : state) {
        double before = cpu_seconds(scratch.pid()) + cpu_seconds(scratch.transfer_pid());
        auto t = Clock::now();
        sleep(10);
        double used = cpu_seconds(scratch.pid()) + cpu_seconds(scratch.transfer_pid()) - before;
        share = 100 * used / seconds_since(t);
    }
    state.counters["core_percent"] = share;
    PGresult *r = PQexec(bench::raw(), "SELECT count(*) FROM download_queue WHERE status=2");
    state.counters["started"] =
        PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
}
BENCHMARK(BM_DaemonIdleWith10000Waiting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
