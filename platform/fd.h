// A file descriptor closed on every path.
#pragma once

#include <unistd.h>

namespace torvale::platform {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }
};

} // namespace torvale::platform
