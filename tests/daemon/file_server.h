// A loopback HTTP server for the daemon's tests: files served whole or by range, with an
// ETag, at a pace, with a name, or lying about ranges; redirects; any status. It counts
// the body bytes it sent for each path, so a test can tell what was fetched twice.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/loopback.h"

// Every request is answered by its own thread and then closed, so a test can have several
// connections open on one path at once, for example an interrupted transfer and its resumption;
// `mu_` guards the three maps and the thread list, while `stop_` is read without it.
class FileServer {
  public:
    // Each request works on a copy of its File taken under the lock. Only `fail_times` is written
    // back, and only `pause_ms` is read again while the body is being sent.
    struct File {
        std::string body;
        std::string etag = "\"v1\"";
        std::string disposition; // a Content-Disposition header, when set
        int status = 200;        // another status answers with an empty body
        std::string location;    // a 302 to here, when set
        size_t chunk = 0;        // with pause_ms: bytes per step of the pace
        int pause_ms = 0;
        bool ignore_range = false; // a 200 with the whole body to a ranged request
        long range_shift = 0;      // a 206 that starts this many bytes off the asked start
        int retry_after = -1;      // a Retry-After header on a failure
        int fail_status = 0;       // answered first, `fail_times` times, then the file
        int fail_times = 0;
    };

    // The listener thread inherits the calling thread's signal mask, so blocking SIGCHLD and
    // SIGPIPE just around its creation keeps both signals away from the server's threads.
    // Restoring the old mask at once leaves the test's own thread as it was.
    FileServer() {
        fd_ = loopback_listener(port_);
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { accept_loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Setting `stop_` ends the accept loop within one 50 ms poll, and it is joined first so that
    // no client thread is added while the others are joined. Client threads give up at their next
    // poll or chunk once `stop_` is set.
    ~FileServer() {
        stop_ = true;
        thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (std::thread &t : clients_)
            t.join();
        close(fd_);
    }
    // A file served whole, at once.
    static File plain(const std::string &body) {
        File f;
        f.body = body;
        return f;
    }
    void put(const std::string &path, const File &file) {
        std::lock_guard<std::mutex> lock(mu_);
        files_[path] = file;
    }
    // Changes a served file while clients may be reading (pace, lies).
    template <typename F> void change(const std::string &path, F f) {
        // `operator[]` creates a default File when the path is unknown, so `f` always receives a
        // stored entry, and it edits it in place under the lock.
        std::lock_guard<std::mutex> lock(mu_);
        f(files_[path]);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Total body bytes sent for the path over all connections, counted only after each successful
    // send; a path never served gives 0.
    long long sent(const std::string &path) {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_[path];
    }
    // One entry per request, in the order they arrived, including requests answered 404 or with a
    // failure status; an entry is empty when the request had no Range header.
    std::vector<std::string> ranges(const std::string &path) {
        std::lock_guard<std::mutex> lock(mu_);
        return ranges_[path];
    }

  private:
    // The 50 ms poll timeout is what lets the loop notice `stop_`; a failed accept is just
    // retried.
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::lock_guard<std::mutex> lock(mu_);
            clients_.emplace_back([this, c] {
                serve(c);
                close(c);
            });
        }
    }

    // The key starts with CRLF, so only a header line matches, never the request line, and the
    // comparison ignores case. The value runs to the next CRLF with its leading spaces dropped,
    // and an absent header gives "".
    static std::string header(const std::string &request, const char *name) {
        std::string key = std::string("\r\n") + name + ":";
        auto it = std::search(request.begin(), request.end(), key.begin(), key.end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        if (it == request.end())
            return "";
        size_t at = static_cast<size_t>(it - request.begin()) + key.size();
        std::string v = request.substr(at, request.find("\r\n", at) - at);
        return v.substr(v.find_first_not_of(' '));
    }

    // MSG_NOSIGNAL turns a peer that has gone away into a failed send rather than a SIGPIPE. Short
    // writes are resumed, and an error or a zero-byte write returns false.
    bool send_all(int c, const char *data, size_t n) {
        while (n > 0) {
            ssize_t w = send(c, data, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string request;
        char buf[4096];
        // The headers are read until the blank line, polling in 100 ms steps so that `stop_` is
        // seen even when the client sends nothing.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (stop_ || poll(&p, 1, 100) < 0)
                return;
            if (p.revents == 0)
                continue;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        size_t start = request.find(' ') + 1;
        // The path is the text between the first two spaces of the request line, query string
        // included.
        std::string path = request.substr(start, request.find(' ', start) - start);
        File file;
        bool known;
        {
            std::lock_guard<std::mutex> lock(mu_);
            known = files_.count(path) != 0;
            if (known) {
                file = files_[path];
                // The countdown is kept in the stored entry, so successive requests see it drop.
                // With fail_status 503 and fail_times 2, the first two requests get 503 and the
                // third gets the file.
                if (files_[path].fail_times > 0) {
                    files_[path].fail_times--;
                    file.status = file.fail_status;
                }
            }
            ranges_[path].push_back(header(request, "Range"));
        }
        if (!known) {
            std::string r =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, r.data(), r.size());
            return;
        }
        // A redirect takes precedence over any status, so `location` alone decides the answer.
        if (!file.location.empty()) {
            std::string r = "HTTP/1.1 302 Found\r\nLocation: " + file.location +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, r.data(), r.size());
            return;
        }
        if (file.status != 200) {
            std::string r =
                "HTTP/1.1 " + std::to_string(file.status) + " Nope\r\n" +
                (file.retry_after >= 0 ? "Retry-After: " + std::to_string(file.retry_after) + "\r\n"
                                       : "") +
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, r.data(), r.size());
            return;
        }
        size_t from = 0;
        std::string range = header(request, "Range"), if_range = header(request, "If-Range");
        // The answer is partial only when a Range was asked for, the file does not ignore ranges,
        // and If-Range is either absent or equal to the current ETag. A stale If-Range gets a 200
        // with the whole body.
        bool partial =
            !range.empty() && !file.ignore_range && (if_range.empty() || if_range == file.etag);
        if (partial)
            from = std::stoul(range.substr(range.find('=') + 1));
        if (partial && file.range_shift != 0)
            from = static_cast<size_t>(static_cast<long>(from) + file.range_shift);
        // A start past the end is clamped to the body size, which yields Content-Length 0.
        if (from > file.body.size())
            from = file.body.size();
        std::string head =
            std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
            "Content-Length: " + std::to_string(file.body.size() - from) +
            "\r\nETag: " + file.etag + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n" +
            (partial ? "Content-Range: bytes " + std::to_string(from) + "-" +
                           std::to_string(file.body.size() - 1) + "/" +
                           std::to_string(file.body.size()) + "\r\n"
                     : "") +
            (file.disposition.empty() ? "" : "Content-Disposition: " + file.disposition + "\r\n") +
            "\r\n";
        if (!send_all(c, head.data(), head.size()))
            return;
        // Without a chunk size, the rest of the body goes out in one step with no pause. With the
        // fixture's 32 KiB chunks and 12 ms pauses, the rate is at most about 2.7 MB/s.
        size_t step = file.chunk > 0 ? file.chunk : file.body.size();
        for (size_t at = from; at < file.body.size() && !stop_;) {
            size_t n = std::min(step, file.body.size() - at);
            if (!send_all(c, file.body.data() + at, n))
                return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                sent_[path] += static_cast<long long>(n);
                // `chunk` stays as it was in the snapshot; only the pause is read again each step,
                // so a test can stall or release a running transfer through change().
                file.pause_ms = files_[path].pause_ms; // the pace may change meanwhile
            }
            at += n;
            if (file.pause_ms > 0)
                usleep(static_cast<useconds_t>(file.pause_ms) * 1000);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::map<std::string, File> files_;
    std::map<std::string, long long> sent_;
    std::map<std::string, std::vector<std::string>> ranges_;
    std::vector<std::thread> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
