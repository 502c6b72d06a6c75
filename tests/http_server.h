// A tiny HTTP server on loopback for fetch tests: serves given bodies by path, answers
// 404 to anything else, can hold a connection without ever answering, and can drip a
// body one byte at a time without ever ending it.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <map>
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
    HttpServer() {
        fd_ = loopback_listener(port_);
        // The server's threads leave SIGCHLD to the test's own thread, as a program
        // whose children the library runs must (a handler that reaps in another thread
        // takes the library's children from under it).
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { serve(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
        for (std::thread &t : drips_)
            t.join();
        close(fd_);
    }
    // Serves `body` at `path` (set before the fetch starts).
    void put(const std::string &path, const std::string &body) { bodies_[path] = body; }
    // Requests for `path` are read and never answered.
    void hang(const std::string &path) { hang_ = path; }
    // Requests for `path` get a 200 and then one byte every `ms` milliseconds, for ever.
    void drip(const std::string &path, int ms) {
        drip_ = path;
        drip_ms_ = ms;
    }
    // The requests read so far.
    int requests() const { return requests_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void serve() {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++requests_;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            size_t start = request.find(' ') + 1;
            std::string path = request.substr(start, request.find(' ', start) - start);
            path = path.substr(0, path.find('?')); // the query plays no part
            if (!hang_.empty() && path == hang_) {
                held.push_back(c);
                continue;
            }
            if (!drip_.empty() && path == drip_) {
                drips_.emplace_back([this, c] { drip_to(c); });
                continue;
            }
            auto it = bodies_.find(path);
            std::string reply =
                it != bodies_.end()
                    ? "HTTP/1.0 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
                          std::to_string(it->second.size()) + "\r\n\r\n" + it->second
                    : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
        for (int c : held)
            close(c);
    }

    void drip_to(int c) {
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n<";
        // MSG_NOSIGNAL: the fetcher hangs up on us, which must not end the test.
        bool open = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        for (int waited = 0; open && !stop_; waited += 10) {
            usleep(10000);
            if (waited >= drip_ms_) {
                open = send(c, "r", 1, MSG_NOSIGNAL) == 1;
                waited = 0;
            }
        }
        close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::map<std::string, std::string> bodies_;
    std::string hang_, drip_;
    int drip_ms_ = 1000;
    std::vector<std::thread> drips_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
