// The daemon's transfer process against a loopback HTTP server: how close it comes to a
// paced server's rate, and how well it holds a rate limit. The process is the built
// `torvale daemon` in its transfer role, driven over its socket as the root part drives
// it; the bytes are counted on disk.
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

// Serves one endless-looking file to each client, at `pace` bytes per second (0: as
// fast as it can), kept to a schedule rather than to sleeps per chunk.
class PacedServer {
  public:
    explicit PacedServer(double pace) : pace_(pace) {
        fd_ = loopback_listener(port_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

  private:
    void serve() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        const long long size = 64LL << 30;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                            "\r\nConnection: close\r\n\r\n";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::vector<char> chunk(64 * 1024, 'x');
        auto start = Clock::now();
        long long sent = 0;
        while (!stop_ && sent < size) {
            ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
            if (pace_ > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / pace_)));
        }
        close(c);
    }

    double pace_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A transfer process with its own directory, fetching task 1.
class TransferProcess {
  public:
    TransferProcess() {
        char tmpl[] = "/tmp/torvale-bench-rate.XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        for (const char *task : {"/1", "/2"})
            mkdir((dir_ + task).c_str(), 0700);
        int pair[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
        sock_ = pair[0];
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            std::string fd = std::to_string(pair[1]);
            execl(TORVALE_CLI, "torvale", "daemon", "--transfer-fd", fd.c_str(), "--transfer-dir",
                  dir_.c_str(), "--stall", "60", "--attempts", "1", nullptr);
            _exit(127);
        }
        close(pair[1]);
        // Progress reports are read and dropped, so that the process never blocks on them.
        drain_ = std::thread([this] {
            char buf[4096];
            while (recv(sock_, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    ~TransferProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        shutdown(sock_, SHUT_RDWR);
        drain_.join();
        close(sock_);
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0)
            std::abort();
    }
    void send_line(const std::string &message) {
        send(sock_, message.data(), message.size(), MSG_NOSIGNAL);
    }
    long long on_disk(int task = 1) const {
        struct stat st {};
        std::string data = dir_ + "/" + std::to_string(task) + "/data";
        return stat(data.c_str(), &st) == 0 ? st.st_size : 0;
    }

  private:
    std::string dir_;
    int sock_ = -1;
    pid_t pid_ = -1;
    std::thread drain_;
};

// Bytes per second over `measure` seconds after `warm` seconds of a transfer limited
// to `limit` bytes per second (0: none) from a server paced at `pace`.
double measured_rate(double pace, long long limit, double warm, double measure) {
    PacedServer server(pace);
    TransferProcess transfer;
    transfer.send_line("rate\t" + std::to_string(limit));
    transfer.send_line("start\t1\t" + server.url());
    auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int>(warm * 1000)));
    long long from = transfer.on_disk();
    auto t1 = Clock::now();
    std::this_thread::sleep_until(t1 + std::chrono::milliseconds(static_cast<int>(measure * 1000)));
    long long to = transfer.on_disk();
    double seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    transfer.send_line("stop\t1");
    return static_cast<double>(to - from) / seconds;
}

// `curl -o` fetching from the same kind of server in the same run: what this machine
// gives a plain client at the moment, beside the daemon's figure.
double curl_rate(double pace, double warm, double measure) {
    PacedServer server(pace);
    char tmpl[] = "/tmp/torvale-bench-curl.XXXXXX";
    std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::string out = dir + "/data";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/curl", "curl", "-s", "-o", out.c_str(), server.url().c_str(), nullptr);
        _exit(127);
    }
    auto size = [&] {
        struct stat st {};
        return stat(out.c_str(), &st) == 0 ? st.st_size : 0;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(warm * 1000)));
    long long from = size();
    auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(measure * 1000)));
    long long to = size();
    double seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::abort();
    return static_cast<double>(to - from) / seconds;
}

void BM_CurlRate_PacedServer100MiB(benchmark::State &state) {
    const double pace = 100 * kMiB;
    double rate = 0;
    for (auto _ : state)
        rate = curl_rate(pace, 1.0, 4.0);
    state.counters["MiB/s"] = rate / kMiB;
    state.counters["of_pace"] = rate / pace;
}
BENCHMARK(BM_CurlRate_PacedServer100MiB)->Iterations(1)->Unit(benchmark::kSecond);

// A server paced at 100 MiB/s, no limit: the share of the pace that arrives.
void BM_DaemonRate_PacedServer100MiB(benchmark::State &state) {
    const double pace = 100 * kMiB;
    double rate = 0;
    for (auto _ : state)
        rate = measured_rate(pace, 0, 1.0, 4.0);
    state.counters["MiB/s"] = rate / kMiB;
    state.counters["of_pace"] = rate / pace;
}
BENCHMARK(BM_DaemonRate_PacedServer100MiB)->Iterations(1)->Unit(benchmark::kSecond);

// A limit of 8 MiB/s against the same server, measured over 10 s after 5 s.
void BM_DaemonRate_Limit8MiB(benchmark::State &state) {
    const long long limit = 8 * 1024 * 1024;
    double rate = 0;
    for (auto _ : state)
        rate = measured_rate(100 * kMiB, limit, 5.0, 10.0);
    state.counters["MiB/s"] = rate / kMiB;
    state.counters["of_limit"] = rate / static_cast<double>(limit);
}
BENCHMARK(BM_DaemonRate_Limit8MiB)->Iterations(1)->Unit(benchmark::kSecond);

// Two transfers under a global 8 MiB/s, one of them held to 1 MiB/s by its own limit:
// the other gets what the first leaves, so that together they still make 8 MiB/s.
void BM_DaemonRate_TaskLimitLeavesTheRest(benchmark::State &state) {
    const long long limit = 8 * 1024 * 1024, own = 1024 * 1024;
    double slow = 0, fast = 0;
    for (auto _ : state) {
        PacedServer first(100 * kMiB), second(100 * kMiB);
        TransferProcess transfer;
        transfer.send_line("rate\t" + std::to_string(limit));
        transfer.send_line("start\t1\t" + first.url());
        transfer.send_line("start\t2\t" + second.url());
        transfer.send_line("limit\t1\t" + std::to_string(own));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        long long from1 = transfer.on_disk(1), from2 = transfer.on_disk(2);
        auto t1 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double seconds = std::chrono::duration<double>(Clock::now() - t1).count();
        slow = static_cast<double>(transfer.on_disk(1) - from1) / seconds;
        fast = static_cast<double>(transfer.on_disk(2) - from2) / seconds;
    }
    state.counters["limited_MiB/s"] = slow / kMiB;
    state.counters["other_MiB/s"] = fast / kMiB;
    state.counters["of_own_limit"] = slow / static_cast<double>(own);
    state.counters["sum_of_limit"] = (slow + fast) / static_cast<double>(limit);
}
BENCHMARK(BM_DaemonRate_TaskLimitLeavesTheRest)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
