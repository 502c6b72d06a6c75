// A file descriptor closed on every path, and whole writes to one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

namespace torvale::platform {

struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int owned) : fd(owned) {}
    Fd(Fd &&other) noexcept : fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }
};

// Writes all `length` bytes; false on an error or a short write (a full disk).
inline bool write_all(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool write_all(int fd, const std::string &text) {
    return write_all(fd, text.data(), text.size());
}

} // namespace torvale::platform
