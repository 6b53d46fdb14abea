/*
 * Wraps fcntl and poll so the transport can switch a socket's blocking mode and wait on it against
 * a steady-clock deadline.
 */
#include "link/socket_helpers.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace kt {

bool setNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

void waitReady(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

int remainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    // Clamping to 0 keeps a passed deadline from becoming -1, which poll would take as no limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace kt
