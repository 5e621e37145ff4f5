// An eventfd's count raised by one, so that it polls readable: the write that the background
// query's signal and the loop's wake share.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

inline void RaiseEventCount(int fd) {
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace platform
