#include "app/termination_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kt {

namespace {

// Process-wide, like the handler: [0] read by the watcher, [1] written by the handler.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 'T';
    // Non-blocking: with the pipe full, the requests already in it suffice.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Started with a standard descriptor closed, the pipe could get 0, 1 or 2, which the daemon
// later points at /dev/null: its ends are moved above them.
bool makeSignalPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    for (int& end : ends) {
        if (end <= STDERR_FILENO) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(end);
            end = moved;
        }
    }
    if (ends[0] < 0 || ends[1] < 0) {
        for (int end : ends) {
            if (end >= 0) {
                ::close(end);
            }
        }
        return false;
    }
    signalPipe[0] = ends[0];
    signalPipe[1] = ends[1];
    return true;
}

}  // namespace

bool TerminationSignal::install() {
    ::signal(SIGPIPE, SIG_IGN);
    if (signalPipe[0] < 0 && !makeSignalPipe()) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

TerminationSignal::~TerminationSignal() {
    stopWatching();
}

bool TerminationSignal::startWatching(std::function<void()> onSignal) {
    if (watcher_.joinable() || signalPipe[0] < 0) {
        return false;
    }
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid()) {
        return false;
    }
    onSignal_ = std::move(onSignal);
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
        stop_.reset();
        onSignal_ = nullptr;
        errno = error.code().value();  // what the caller reports
        return false;
    }
    return true;
}

void TerminationSignal::stopWatching() {
    if (!watcher_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    watcher_.join();
    stop_.reset();
}

void TerminationSignal::watch() {
    for (;;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        char bytes[16];
        const ssize_t n = ::read(signalPipe[0], bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return;  // the pipe is gone: nothing more will come, and polling it again would spin
        }
        for (ssize_t i = 0; i < n; ++i) {
            onSignal_();
        }
    }
}

}  // namespace kt
