// The web console under load: the API's task list (one user's newest 50 of 100,000
// tasks) beside the library call that reads the same rows, with event streams held open;
// a login beside slow-header clients and idle streams; other users' reads while one user
// previews a feed in a loop; 100 and 1,000 event-stream clients. The console is the
// built `torvale web`, started here with a PAM service of the benchmark's own; the
// clients are plain sockets.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <sys/socket.h>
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
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A blocking loopback connection, closed with it.
struct Socket {
    int fd = -1;
    Socket() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval wait{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Socket() {
        if (fd != -1)
            close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    bool send(const std::string &text) const {
        return fd != -1 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(text.size());
    }
    // Whatever arrives next ("" at the end or on a timeout).
    std::string receive() const {
        char buffer[16384];
        ssize_t n = fd == -1 ? -1 : recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
};

struct Reply {
    int status = 0;
    std::string head, body;
};

// One request on `s` and its answer (a Content-Length body); status 0 when none came.
Reply exchange(const Socket &s, const std::string &method, const std::string &path,
               const std::string &headers = "", const std::string &body = "") {
    Reply r;
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    if (!s.send(text + "\r\n" + body))
        return r;
    std::string got;
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        std::string part = s.receive();
        if (part.empty())
            return r;
        got += part;
    }
    r.head = got.substr(0, end);
    r.body = got.substr(end + 4);
    size_t at = r.head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
    while (r.body.size() < length) {
        std::string part = s.receive();
        if (part.empty())
            return r;
        r.body += part;
    }
    r.status = std::atoi(r.head.c_str() + 9);
    return r;
}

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
                  "torvale-bench", "--max-streams-per-user", "1024", "--max-clients", "4096",
                  "--max-clients-per-address", "4096", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && cookie.empty(); ++i) {
            cookie = login(kUser);
            if (cookie.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Console() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::system(("rm -rf " + root).c_str());
    }
    // A new session's "Cookie: ..." header line, "" when the login failed.
    static std::string login(const std::string &user) {
        Socket s;
        Reply r =
            exchange(s, "POST", "/api/login", "", R"({"user":")" + user + R"(","password":"x"})");
        size_t at = r.head.find("tv_session=");
        return r.status == 200 && at != std::string::npos
                   ? "Cookie: " + r.head.substr(at, 75) + "\r\n"
                   : "";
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

// `n` event streams of `cookie`, open until they are released.
std::vector<std::unique_ptr<Socket>> open_streams(int n, const std::string &cookie) {
    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Socket>();
        if (s->send("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                    "\r\n" + cookie + "\r\n") &&
            s->receive().rfind("HTTP/1.1 200", 0) == 0)
            streams.push_back(std::move(s));
    }
    return streams;
}

// `n` clients that sent the start of a head and nothing more.
std::vector<std::unique_ptr<Socket>> open_slow_heads(int n) {
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < n; ++i) {
        slow.push_back(std::make_unique<Socket>());
        slow.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    return slow;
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
    auto streams = open_streams(static_cast<int>(state.range(0)), c.cookie);
    Socket s;
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Reply r = exchange(s, "GET", "/api/tasks?limit=50", c.cookie);
        ms.push_back(ms_since(t0));
        if (r.status != 200 || r.body.find("\"id\":100000") == std::string::npos)
            return state.SkipWithError("the list is not the user's newest tasks");
    }
    report_percentiles(state, ms);
    state.counters["streams"] = static_cast<double>(streams.size());
}
BENCHMARK(BM_WebTaskList)->Arg(0)->Arg(100)->UseRealTime();

// A page of 50 of the user's tasks sorted by name, filtered by state and a search, deep
// in the list: the queue page's own request.
void BM_WebTaskListSortedFiltered(benchmark::State &state) {
    fill(state);
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    Socket s;
    std::vector<double> ms;
    const std::string path = "/api/tasks?limit=50&offset=" + std::to_string(state.range(0)) +
                             "&sort=filename&order=asc&state=waiting&q=f";
    for (auto _ : state) {
        auto t0 = Clock::now();
        Reply r = exchange(s, "GET", path, c.cookie);
        ms.push_back(ms_since(t0));
        if (r.status != 200 || r.body.find("\"why\"") == std::string::npos)
            return state.SkipWithError("the page has no rows with their reasons");
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_WebTaskListSortedFiltered)->Arg(0)->Arg(50)->UseRealTime();

// A new client's login (a connection of its own each time) with nobody else, and beside
// 256 clients that send a head a byte at a time and 256 idle event streams.
void BM_WebLoginBesideAttackers(benchmark::State &state) {
    fill(state);
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    bool attacked = state.range(0) != 0;
    // Another account's streams: an account keeps its 20 newest sessions, so the logins
    // below end the older sessions of their own account (and the streams with them).
    auto streams = open_streams(attacked ? 256 : 0, attacked ? Console::login("webheavy") : "");
    auto slow = open_slow_heads(attacked ? 256 : 0);
    std::vector<double> ms;
    auto started = Clock::now();
    for (auto _ : state) {
        // The slow heads are dropped after 10 s: they come back, as an attacker's would.
        if (attacked && ms_since(started) > 8000) {
            state.PauseTiming();
            slow = open_slow_heads(256);
            started = Clock::now();
            state.ResumeTiming();
        }
        auto t0 = Clock::now();
        std::string cookie = Console::login(kUser);
        ms.push_back(ms_since(t0));
        if (cookie.empty())
            return state.SkipWithError("the login was not answered");
    }
    c.cookie = Console::login(kUser); // the console's own session was among those ended
    report_percentiles(state, ms);
    state.counters["streams"] = static_cast<double>(streams.size());
    state.counters["server_rss_MiB"] = c.status("VmRSS") / 1024;
    state.counters["server_threads"] = c.status("Threads");
}
BENCHMARK(BM_WebLoginBesideAttackers)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

// Another user's reads of the task list while one user previews pages of a feed of
// 200,000 items (the heaviest route: its last page) in a loop; beside the same reads
// alone (Arg 0).
void BM_WebReadsBesideHeavyUser(benchmark::State &state) {
    fill(state);
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    static int feed = 0;
    if (feed == 0) {
        bench::raw_exec(state, "DELETE FROM rss_item WHERE feed_id IN (SELECT id FROM rss_feed "
                               "WHERE username = 'webheavy')");
        bench::raw_exec(state, "DELETE FROM rss_feed WHERE username = 'webheavy'");
        PGresult *r = PQexec(bench::raw(), "INSERT INTO rss_feed (url, username, title) VALUES "
                                           "('http://feeds.test/heavy', 'webheavy', 'heavy') "
                                           "RETURNING id");
        feed = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
        PQclear(r);
        bench::raw_exec(state, "INSERT INTO rss_item (feed_id, title, url, link, date, size) "
                               "SELECT " +
                                   std::to_string(feed) +
                                   ", 'item ' || i, 'http://feeds.test/f' || i, '', i, 0 FROM "
                                   "generate_series(1, 200000) i");
        bench::raw_exec(state, "ANALYZE rss_item");
    }
    std::string heavy_cookie = Console::login("webheavy");
    std::atomic<bool> stop{false};
    std::atomic<int> previews{0};
    std::atomic<double> preview_ms{0};
    std::thread heavy;
    if (state.range(0) != 0)
        heavy = std::thread([&] {
            Socket s;
            while (!stop) {
                auto t0 = Clock::now();
                Reply r = exchange(s, "GET",
                                   "/api/feeds/" + std::to_string(feed) +
                                       "/preview?match=item&limit=200&offset=199800",
                                   heavy_cookie);
                if (r.status != 200)
                    break;
                preview_ms = preview_ms + ms_since(t0);
                ++previews;
            }
        });
    Socket s;
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Reply r = exchange(s, "GET", "/api/tasks?limit=50", c.cookie);
        ms.push_back(ms_since(t0));
        if (r.status != 200)
            break;
    }
    stop = true;
    if (heavy.joinable())
        heavy.join();
    report_percentiles(state, ms);
    state.counters["previews"] = previews.load();
    state.counters["preview_ms"] = previews > 0 ? preview_ms / previews : 0;
}
BENCHMARK(BM_WebReadsBesideHeavyUser)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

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
        auto streams = open_streams(kClients, c.cookie);
        std::atomic<int> done{0};
        std::atomic<bool> wrong{false};
        std::vector<std::thread> clients;
        for (auto &stream : streams)
            clients.emplace_back([&, s = stream.get()] {
                std::set<std::string> ids;
                std::string pending;
                while (ids.size() < static_cast<size_t>(kEvents)) {
                    std::string part = s->receive();
                    if (part.empty())
                        return;
                    pending += part;
                    for (size_t at; (at = pending.find("\n\n")) != std::string::npos;
                         pending.erase(0, at + 2)) {
                        std::string msg = pending.substr(0, at);
                        size_t id = msg.find("\"id\":");
                        if (msg.find("event: journal") == std::string::npos ||
                            id == std::string::npos)
                            continue;
                        if (!ids.insert(msg.substr(id, msg.find(',', id) - id)).second)
                            wrong = true; // the same event twice
                    }
                }
                ++done;
            });
        bench::raw_exec(state, "UPDATE download_queue SET status = 1 WHERE task_id = 1000");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i)
            DownloadTaskStatusSet(1000, i % 2 == 0 ? TASK_STATUS_PAUSED : TASK_STATUS_WAITING);
        for (int waited = 0; done < static_cast<int>(streams.size()) && waited < 60000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.PauseTiming();
        state.counters["clients_done"] = done.load();
        state.counters["server_rss_MiB"] = c.status("VmRSS") / 1024;
        state.counters["server_threads"] = c.status("Threads");
        for (auto &stream : streams)
            shutdown(stream->fd, SHUT_RDWR);
        for (auto &t : clients)
            t.join();
        if (done < kClients || wrong)
            state.SkipWithError("a client missed an event or got one twice");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WebStreamFanOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 event streams open on one process: what they cost it.
void BM_WebThousandStreams(benchmark::State &state) {
    Console &c = console();
    if (c.cookie.empty())
        return state.SkipWithError("the console did not start or log in");
    for (auto _ : state) {
        double before = c.status("VmRSS");
        auto streams = open_streams(1000, c.cookie);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["streams"] = static_cast<double>(streams.size());
        state.counters["server_rss_MiB"] = c.status("VmRSS") / 1024;
        state.counters["rss_growth_MiB"] = (c.status("VmRSS") - before) / 1024;
        state.counters["server_threads"] = c.status("Threads");
    }
}
BENCHMARK(BM_WebThousandStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
