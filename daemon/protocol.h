// The messages between the daemon's root part and its transfer process: one datagram
// each on a SOCK_SEQPACKET pair, fields separated by tabs, free text last.
//
//   root -> transfer:  start ID URL | stop ID | rate BYTES_PER_SECOND (0: no limit) |
//                      limit ID BYTES_PER_SECOND (one task's own limit, 0: none)
//   transfer -> root:  progress ID BYTES TOTAL RATE | done ID NAME | fail ID REASON |
//                      full ID volume|quota | stopped ID
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <vector>

namespace torvale::daemon {

// Seconds on the monotonic clock: what the daemon's processes time their ticks by.
inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The daemon's processes take `wanted` (SIGTERM and SIGINT at least) from a descriptor
// they poll, never in a handler, and write to a gone peer without dying of SIGPIPE.
inline int signal_descriptor(std::initializer_list<int> wanted) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : wanted)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    return fd;
}

// Where a task's partial data lives inside its temporary directory, and its state.
inline constexpr char kDataFile[] = "data";         // bytes as they arrive
inline constexpr char kCheckpointFile[] = "resume"; // synced length, ETag, Last-Modified
inline constexpr char kCompleteFile[] = "complete"; // the whole file, awaiting the finish
inline constexpr char kNameFile[] = "name";         // the name the server gave it

inline std::vector<std::string> fields(const std::string &message, size_t max_fields) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < max_fields) {
        size_t tab = message.find('\t', at);
        if (tab == std::string::npos)
            break;
        out.push_back(message.substr(at, tab - at));
        at = tab + 1;
    }
    out.push_back(message.substr(at));
    return out;
}

// Hands each waiting message to `take`, without blocking. False when the other side
// has hung up.
template <class Take> bool receive_each(int fd, Take take) {
    char buf[65536];
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        take(std::string(buf, static_cast<size_t>(n)));
    }
}

// Sends one message; false when the other side has gone.
inline bool send_message(int fd, const std::string &message) {
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

} // namespace torvale::daemon
