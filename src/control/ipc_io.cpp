/*
 * Implements the descriptor helpers: an eventfd that a stop writes to, a poll loop that watches
 * one descriptor and that eventfd against a single deadline, a scoped SIGPIPE block, and a write
 * loop. writeAllWithin calls waitForFd each time a non-blocking write would block. So the stall
 * limit starts again after every accepted chunk, and a signalled WakeEvent ends the write with
 * ECANCELED.
 */
#include "control/ipc_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and clamps a passed deadline to 0, so poll then returns at
// once.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The counter is never read back, so once written the fd stays readable and every later wait on it
// returns Woken.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() {
    const uint64_t one = 1;
    // Only a full counter can refuse, and then the event is set already.
    [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
}

WaitResult waitForFd(int fd, short events, int wakeFd, int timeoutMs) {
    // Fixed once, so a wait restarted after EINTR only gets the time that is left; with timeoutMs
    // -1 it is not used.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // With wakeFd -1 only the first entry is polled.
        const int count = wakeFd >= 0 ? 2 : 1;
        const int result = ::poll(fds, count, timeoutMs < 0 ? -1 : millisecondsLeft(deadline));
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        // Checked before the timeout and readiness, so a stop wins even when `fd` is ready in the
        // same poll.
        if (count == 2 && fds[1].revents != 0) {
            return WaitResult::Woken;
        }
        if (result == 0) {
            return WaitResult::TimedOut;
        }
        // A hang-up or error in revents counts as Ready, and the following read or write reports
        // it; only POLLNVAL, a descriptor that is not open, gives Failed.
        return (fds[0].revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
    }
}

SigpipeBlock::SigpipeBlock() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

SigpipeBlock::~SigpipeBlock() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    const timespec now{0, 0};
    // A zero timeout takes a pending SIGPIPE without ever waiting; without this, restoring the
    // mask would deliver it.
    while (::sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

size_t writeAllWithin(int fd, const char* data, size_t size, int wakeFd, int stallMs, int& error) {
    size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A zero return or EAGAIN falls through to a wait for room.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            error = errno;
            return done;
        }
        switch (waitForFd(fd, POLLOUT, wakeFd, stallMs)) {
            case WaitResult::Ready:
                break;
            case WaitResult::TimedOut:
                error = ETIMEDOUT;
                return done;
            case WaitResult::Woken:
                error = ECANCELED;
                return done;
            case WaitResult::Failed:
                error = errno;
                return done;
        }
    }
    return done;
}

std::string errorText(int error) {
    return std::strerror(error);
}

}  // namespace kt
