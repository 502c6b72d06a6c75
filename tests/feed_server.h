// A loopback HTTP server for the parallel updater: it answers on 127.0.0.1 and on
// further loopback addresses (each its own host to the fetcher), through a handler that
// decides each answer, and counts the connections it serves at once per Host header.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FeedServer {
  public:
    // The request line's path and four headers, as received; a header that is absent is "".
    struct Request {
        std::string host, path, if_none_match, if_modified_since, authorization;
    };
    // With `hang` set, the reply waits until the server stops; with `endless` set, Content-Length
    // is left out and filler is streamed after the body.
    struct Reply {
        int status = 200;
        std::string headers; // extra lines, each ending in "\r\n"
        std::string body;
        int delay_ms = 0;
        bool endless = false; // a body that never ends
        bool hang = false;    // never answer
        bool raw = false;     // the body alone, without status line or headers (HTTP/0.9)
    };
    using Handler = std::function<Reply(const Request &)>;

    // Listens on 127.0.0.1 and on 127.0.0.2 to 127.0.0.(`hosts`).
    explicit FeedServer(Handler handler, int hosts = 1) : handler_(std::move(handler)) {
        // `port_` starts at 0, so the first bind takes an ephemeral port and every later address
        // binds that same port, which makes the hosts differ only by address. An address that
        // fails to bind is skipped, which is why listeners() may be less than `hosts`.
        for (int i = 1; i <= hosts; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(0x7f000000u + static_cast<unsigned>(i));
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                close(fd);
                continue;
            }
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            port_ = ntohs(addr.sin_port);
            listen(fd, 256);
            fds_.push_back(fd);
        }
        // Only SIGCHLD is blocked for the server thread here; the sends in answer() rely on
        // MSG_NOSIGNAL against SIGPIPE.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { serve(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // The accept thread is joined first, because it alone appends to `workers_`. Workers end once
    // `stop_` interrupts their delay, hang or endless body, and the listeners are closed only
    // after that.
    ~FeedServer() {
        stop_ = true;
        thread_.join();
        for (std::thread &t : workers_)
            t.join();
        for (int fd : fds_)
            close(fd);
    }
    int listeners() const { return static_cast<int>(fds_.size()); }
    // The address of `path` on host 127.0.0.`host`.
    std::string url(const std::string &path, int host = 1) const {
        return "http://127.0.0." + std::to_string(host) + ":" + std::to_string(port_) + path;
    }
    // The most connections served at once for one Host header, and for all.
    int most_at_once(const std::string &host) {
        std::lock_guard<std::mutex> g(m_);
        return most_[host];
    }
    int most_at_once() {
        std::lock_guard<std::mutex> g(m_);
        return most_all_;
    }
    // Atomic, so it can be read without the lock; it counts every accepted connection, including
    // one whose request came incomplete.
    int requests() const { return requests_; }
    int port() const { return port_; }
    std::vector<Request> log() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }

  private:
    // Unlike the file server's lookup, the name must match exactly, case included, at the start of
    // a line, with the colon right after it.
    static std::string header(const std::string &request, const char *name) {
        for (size_t at = request.find("\r\n"); at != std::string::npos;
             at = request.find("\r\n", at + 2)) {
            size_t start = at + 2, n = std::strlen(name);
            if (request.compare(start, n, name) == 0 && request[start + n] == ':') {
                size_t value = request.find_first_not_of(' ', start + n + 1);
                return request.substr(value, request.find("\r\n", value) - value);
            }
        }
        return "";
    }

    // The pollfd list is rebuilt on each turn from `fds_`, which is not changed after
    // construction; the 50 ms timeout lets the loop see `stop_`.
    void serve() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_)
                p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (const pollfd &one : p) {
                if ((one.revents & POLLIN) == 0)
                    continue;
                int c = accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    workers_.emplace_back([this, c] { answer(c); });
            }
        }
    }

    void answer(int c) {
        std::string request;
        char buf[4096];
        // Reading stops at the blank line, or earlier if the client closes or fails, and whatever
        // arrived is parsed as it is.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        Request r;
        size_t start = request.find(' ') + 1;
        r.path = request.substr(start, request.find(' ', start) - start);
        r.host = header(request, "Host");
        r.if_none_match = header(request, "If-None-Match");
        r.if_modified_since = header(request, "If-Modified-Since");
        r.authorization = header(request, "Authorization");
        ++requests_;
        {
            std::lock_guard<std::mutex> g(m_);
            log_.push_back(r);
            most_[r.host] = std::max(most_[r.host], ++now_[r.host]);
            most_all_ = std::max(most_all_, ++now_all_);
        }
        // The handler runs outside the lock, so it may be called from several workers at once and
        // has to guard its own state.
        Reply reply = handler_(r);
        for (int waited = 0; (reply.hang || waited < reply.delay_ms) && !stop_; waited += 10)
            usleep(10000);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n" +
                           reply.headers + "Connection: close\r\n";
        if (!reply.endless)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "\r\n";
        // For a raw reply the client sees only the body, ended by the close.
        if (reply.raw)
            head.clear();
        // `open` turns false as soon as a send fails. For an endless reply, 64 KiB blocks of 'x'
        // are then sent until the client goes away or the server stops.
        bool open =
            (head.empty() || send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0) &&
            (reply.body.empty() || send(c, reply.body.data(), reply.body.size(), MSG_NOSIGNAL) > 0);
        std::string chunk(65536, 'x');
        while (reply.endless && open && !stop_)
            open = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
        {
            std::lock_guard<std::mutex> g(m_);
            --now_[r.host];
            --now_all_;
        }
        close(c);
    }

    Handler handler_;
    std::vector<int> fds_;
    int port_ = 0;
    std::mutex m_;
    std::map<std::string, int> now_, most_;
    int now_all_ = 0, most_all_ = 0;
    std::vector<Request> log_;
    std::atomic<int> requests_{0};
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A feed whose merge is slow: 40,000 undated items, the first with a link of random
// letters that no compression shortens below the server's index limit (about 2.7 KB), so
// that the batch insert fails and the rows go in one by one.
inline std::string slow_merge_feed() {
    std::string noise;
    unsigned seed = 3;
    // A linear congruential step seeded with 3, so the 6000 letters are the same on every run.
    while (noise.size() < 6000)
        noise += static_cast<char>('a' + (seed = seed * 1103515245 + 12345) / 65536 % 26);
    std::string feed = "<rss><channel><title>h</title><item><title>x</title><link>http://e.org/" +
                       noise + "</link></item>";
    // The titles and links are all distinct, so none of the 40,000 items collapses into another.
    for (int i = 0; i < 40000; ++i)
        feed += "<item><title>h" + std::to_string(i) + "</title><link>http://e.org/h/" +
                std::to_string(i) + "</link></item>";
    return feed + "</channel></rss>";
}
