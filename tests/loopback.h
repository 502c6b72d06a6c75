// A TCP listener on a loopback address at a port the kernel picks, for the loopback
// servers of the tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// The listening descriptor (close-on-exec), with its port in `port`. `address` must be in
// 127.0.0.0/8; any other is replaced by 127.0.0.1 (and `address` says so): a test never
// listens elsewhere.
inline int loopback_listener(int &port, int backlog = 64, std::string *address = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (address == nullptr || inet_pton(AF_INET, address->c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (address != nullptr)
            *address = "127.0.0.1";
    }
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    listen(fd, backlog);
    return fd;
}
