// Writing a whole buffer to a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kt {

// Writes all `size` bytes, going on after EINTR and short writes. False when a write fails:
// `error` then holds its errno, or EIO when the descriptor took nothing.
inline bool writeAll(int fd, const char* data, size_t size, int& error) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kt
