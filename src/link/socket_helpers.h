// Small socket helpers shared by the plain and the TLS paths of the transport.
#pragma once

#include <chrono>

namespace kt {

using SteadyClock = std::chrono::steady_clock;

// Switches O_NONBLOCK on or off; false when the descriptor's flags cannot be read or set.
bool setNonBlocking(int fd, bool nonBlocking);

// Waits until `fd` is ready for `events` (poll flags), `timeoutMs` passes (-1: no limit), or the
// socket is shut down. Interrupted waits go on.
void waitReady(int fd, short events, int timeoutMs);

// Whole milliseconds until `deadline`, 0 once it has passed.
int remainingMs(SteadyClock::time_point deadline);

}  // namespace kt
