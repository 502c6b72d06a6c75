// The tests' HTTP server on loopback, one thread per connection: files served whole or by
// range, with an ETag, at a pace, with a name, or lying about ranges; redirects; any
// status; a body that stalls, or drips one byte at a time for ever; a request held
// without an answer. It counts the requests, and the body bytes it sent for each path,
// so a test can tell what was fetched twice. The query of a request plays no part.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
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

class HttpServer {
  public:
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
        size_t stall_after = 0; // with stall_times: the body stops there, the connection held
        int stall_times = 0;    // until the client hangs up
        std::string type;       // a Content-Type header, when set
        bool hang = false;      // the request is read and never answered
        int drip_ms = 0;        // a 200, then one byte every drip_ms milliseconds, for ever
    };

    // Listens on a free port of `address`, a loopback address (127.0.0.0/8).
    explicit HttpServer(const std::string &address = "127.0.0.1") : host_(address) {
        fd_ = loopback_listener(port_, 64, &host_);
        // The server's threads leave SIGCHLD to the test's own thread, as a program
        // whose children the library runs must (a handler that reaps in another thread
        // takes the library's children from under it).
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { accept_loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (Client &client : clients_)
            client.thread.join();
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
    // A feed: `body` as application/rss+xml.
    void put(const std::string &path, const std::string &body) {
        File f = plain(body);
        f.type = "application/rss+xml";
        put(path, f);
    }
    // Requests for `path` are read and never answered.
    void hang(const std::string &path) {
        File f;
        f.hang = true;
        put(path, f);
    }
    // Requests for `path` get a 200 and then one byte every `ms` milliseconds, for ever.
    void drip(const std::string &path, int ms) {
        File f;
        f.drip_ms = ms;
        put(path, f);
    }
    // The requests read so far.
    int requests() const { return requests_; }
    // Changes a served file while clients may be reading (pace, lies).
    template <typename F> void change(const std::string &path, F f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(files_[path]);
    }
    std::string url(const std::string &path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    long long sent(const std::string &path) {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_[path];
    }
    std::vector<std::string> ranges(const std::string &path) {
        std::lock_guard<std::mutex> lock(mu_);
        return ranges_[path];
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::lock_guard<std::mutex> lock(mu_);
            reap();
            auto done = std::make_shared<std::atomic<bool>>(false);
            clients_.push_back({std::thread([this, c, done] {
                                    serve(c);
                                    close(c);
                                    *done = true;
                                }),
                                done});
        }
    }

    // Joins the connections that ended, so that a long test holds no threads it is done
    // with (under mu_).
    void reap() {
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (*it->done) {
                it->thread.join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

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
        ++requests_;
        size_t start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        path = path.substr(0, path.find('?'));
        File file;
        bool known;
        {
            std::lock_guard<std::mutex> lock(mu_);
            known = files_.count(path) != 0;
            if (known) {
                file = files_[path];
                if (files_[path].fail_times > 0) {
                    files_[path].fail_times--;
                    file.status = file.fail_status;
                }
                if (files_[path].stall_times > 0)
                    files_[path].stall_times--;
                else
                    file.stall_after = 0;
            }
            ranges_[path].push_back(header(request, "Range"));
        }
        if (!known) {
            std::string r =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, r.data(), r.size());
            return;
        }
        if (file.hang) {
            hold(c);
            return;
        }
        if (file.drip_ms > 0) {
            drip_to(c, file.drip_ms);
            return;
        }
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
        bool partial =
            !range.empty() && !file.ignore_range && (if_range.empty() || if_range == file.etag);
        if (partial)
            from = std::stoul(range.substr(range.find('=') + 1));
        if (partial && file.range_shift != 0)
            from = static_cast<size_t>(static_cast<long>(from) + file.range_shift);
        if (from > file.body.size())
            from = file.body.size();
        std::string head =
            std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
            "Content-Length: " + std::to_string(file.body.size() - from) +
            "\r\nETag: " + file.etag + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n" +
            (file.type.empty() ? "" : "Content-Type: " + file.type + "\r\n") +
            (partial ? "Content-Range: bytes " + std::to_string(from) + "-" +
                           std::to_string(file.body.size() - 1) + "/" +
                           std::to_string(file.body.size()) + "\r\n"
                     : "") +
            (file.disposition.empty() ? "" : "Content-Disposition: " + file.disposition + "\r\n") +
            "\r\n";
        if (!send_all(c, head.data(), head.size()))
            return;
        size_t step = file.chunk > 0 ? file.chunk : file.body.size();
        size_t end = file.body.size();
        if (file.stall_after > from && file.stall_after < end)
            end = file.stall_after;
        for (size_t at = from; at < end && !stop_;) {
            size_t n = std::min(step, end - at);
            if (!send_all(c, file.body.data() + at, n))
                return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                sent_[path] += static_cast<long long>(n);
                file.pause_ms = files_[path].pause_ms; // the pace may change meanwhile
            }
            at += n;
            if (file.pause_ms > 0)
                usleep(static_cast<useconds_t>(file.pause_ms) * 1000);
        }
        if (end < file.body.size())
            hold(c);
    }

    void drip_to(int c, int ms) {
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n<";
        bool open = send_all(c, head.data(), head.size());
        for (int waited = 0; open && !stop_; waited += 10) {
            usleep(10000);
            if (waited >= ms) {
                open = send_all(c, "r", 1);
                waited = 0;
            }
        }
    }

    // Keeps a connection open, sending nothing, until the client goes.
    void hold(int c) {
        char buf[4096];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) < 0 || (p.revents != 0 && read(c, buf, sizeof buf) <= 0))
                return;
        }
    }

    std::string host_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::map<std::string, File> files_;
    std::map<std::string, long long> sent_;
    std::map<std::string, std::vector<std::string>> ranges_;
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Client> clients_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
