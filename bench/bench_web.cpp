// The web console under load: the API's task list (one user's newest 50 of 100,000
// tasks) beside the library call that reads the same rows, and 100 event-stream clients
// held open while 1,000 events are written. The console is the built `torvale web`,
// started here with a PAM service of the benchmark's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/raw.h"
#include "torvale/torvale.h"

namespace {

constexpr char kUser[] = "webbench";
constexpr int kPort = 18097;

// The console process, its scratch root and a logged-in session.
struct Console {
    pid_t pid = -1;
    std::string root, cookie;

    Console() {
        char tmpl[] = "/tmp/torvale-webbench.XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/etc/pam.d").c_str(), 0755);
        std::ofstream(root + "/etc/pam.d/torvale-bench")
            << "auth required pam_permit.so\naccount required pam_permit.so\n";
        pid = fork();
        if (pid == 0) {
            setenv("TORVALE_ROOT", root.c_str(), 1);
            std::string listen = "127.0.0.1:" + std::to_string(kPort);
            execl(TORVALE_CLI, TORVALE_CLI, "web", "--listen", listen.c_str(), "--pam-service",
                  "torvale-bench", static_cast<char *>(nullptr));
            _exit(127);
        }
        httplib::Client c("127.0.0.1", kPort);
        for (int i = 0; i < 100 && cookie.empty(); ++i) {
            auto res =
                c.Post("/api/login", R"({"user":"webbench","password":"x"})", "application/json");
            if (res && res->status == 200)
                cookie = res->get_header_value("Set-Cookie").substr(0, 75);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Console() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::system(("rm -rf " + root).c_str());
    }
    // A line of /proc/PID/status ("VmRSS", "Threads") as a number.
    double status(const std::string &key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + ":", 0) == 0)
                return std::atof(line.c_str() + key.size() + 1);
        return 0;
    }
};

Console &console() {
    static Console c;
    return c;
}

// 100,000 tasks of 1,000 users; the benchmark's user has 100 of them.
void fill(benchmark::State &state) {
    static bool filled = false;
    if (filled)
        return;
    bench::raw_exec(state, "TRUNCATE download_queue, download_event RESTART IDENTITY");
    bench::raw_exec(state,
                    "INSERT INTO download_queue (username, pid, url, filename, created_time, "
                    "started_time, status, total_size, current_size, current_rate) SELECT "
                    "CASE WHEN i % 1000 = 0 THEN 'webbench' ELSE 'user' || i % 1000 END, -1, "
                    "'http://host' || i % 200 || '/f' || i, 'f' || i, 1700000000 + i, 0, 1, "
                    "1 << 30, i, 0 FROM generate_series(1, 100000) i");
    bench::raw_exec(state, "ANALYZE download_queue");
    filled = true;
}

void report_percentiles(benchmark::State &state, std::vector<double> &ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_WebTaskList(benchmark::State &state) {
    fill(state);
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    httplib::Client client("127.0.0.1", kPort);
    client.set_keep_alive(true);
    httplib::Headers headers{{"Cookie", c.cookie}};
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto res = client.Get("/api/tasks?limit=50", headers);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!res || res->status != 200 || res->body.find("\"id\":100000") == std::string::npos)
            return state.SkipWithError("the list is not the user's newest tasks");
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_WebTaskList)->UseRealTime();

// The library's own reading of the same 50 rows, as the console calls it.
void BM_WebTaskList_Library(benchmark::State &state) {
    fill(state);
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        DownloadQueueHandle *h =
            DownloadQueueOpenCondition("lower(username) = lower('webbench')", 50, 0, "task_id", 0);
        int rows = 0;
        while (h != nullptr && DownloadQueueGet(h) != nullptr)
            ++rows;
        DownloadQueueClose(h);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (rows != 50)
            return state.SkipWithError("not 50 rows");
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_WebTaskList_Library)->UseRealTime();

// 100 clients on /api/stream; 1,000 status changes of the user's task (one event each).
// Each client must receive each event exactly once.
void BM_WebStreamFanOut(benchmark::State &state) {
    fill(state);
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    constexpr int kClients = 100, kEvents = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        std::atomic<int> done{0}, connected{0};
        std::atomic<bool> wrong{false};
        std::vector<std::thread> clients;
        std::vector<std::unique_ptr<httplib::Client>> conns;
        for (int i = 0; i < kClients; ++i) {
            conns.push_back(std::make_unique<httplib::Client>("127.0.0.1", kPort));
            httplib::Client *cl = conns.back().get();
            cl->set_read_timeout(60);
            clients.emplace_back([&, cl] {
                std::set<std::string> ids;
                std::string pending;
                bool counted = false;
                cl->Get("/api/stream", {{"Cookie", c.cookie}}, [&](const char *data, size_t n) {
                    if (!counted && (counted = true))
                        ++connected;
                    pending.append(data, n);
                    for (size_t at; (at = pending.find("\n\n")) != std::string::npos;
                         pending.erase(0, at + 2)) {
                        std::string msg = pending.substr(0, at);
                        size_t id = msg.find("\"id\":");
                        if (msg.rfind("event: journal", 0) != 0 || id == std::string::npos)
                            continue;
                        std::string key = msg.substr(id, msg.find(',', id) - id);
                        if (!ids.insert(key).second)
                            wrong = true; // the same event twice
                    }
                    if (ids.size() >= static_cast<size_t>(kEvents)) {
                        ++done;
                        return false;
                    }
                    return true;
                });
            });
        }
        // The first message comes with the first event: wait for the subscriptions.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        bench::raw_exec(state, "UPDATE download_queue SET status = 1 WHERE task_id = 1000");
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i)
            DownloadTaskStatusSet(1000, i % 2 == 0 ? TASK_STATUS_PAUSED : TASK_STATUS_WAITING);
        for (int waited = 0; done < kClients && waited < 60000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.PauseTiming();
        state.counters["clients_done"] = done.load();
        state.counters["server_rss_MiB"] = c.status("VmRSS") / 1024;
        state.counters["server_threads"] = c.status("Threads");
        for (auto &cl : conns)
            cl->stop();
        for (auto &t : clients)
            t.join();
        if (done < kClients || wrong)
            state.SkipWithError("a client missed an event or got one twice");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WebStreamFanOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
