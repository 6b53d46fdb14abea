// The FIFO channel of PosixIPCServer: the pipe thread, one request at a time.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "control/owner_only_paths.h"
#include "control/posix_ipc_server.h"

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaderRetryMs = 5;
constexpr char kReplyEnd = '\x01';

}  // namespace

void PosixIPCServer::connectionThreadRoutine() {
    SigpipeBlock noSigpipe;
    UniqueFd request = std::move(requestFd_);
    while (request.valid() && !stopRequested) {
        std::string line;
        int error = 0;
        const PipeRead result = readPipeRequest(request.get(), line, error);
        const Clock::time_point readAt = Clock::now();
        if (result == PipeRead::Line) {
            // The request runs now, whether or not its writer has closed.
            dropWhatFollows(request.get());
        } else if (result == PipeRead::TooLong) {
            discardRest(request.get());
        }
        // No one can write a request until this one is answered; whatever the writer of this
        // one still sends is lost.
        request.reset();
        if (stopRequested || result == PipeRead::Woken) {
            break;
        }
        UniqueFd response;
        if (result == PipeRead::Line) {
            const std::string reply = processRequestBytes(line);
            // Also while stopping: "EXIT" is answered too, and a request cut short by the stop
            // learns why instead of waiting out its time.
            response = openResponsePipe(readAt);
            if (response.valid()) {
                writeReply(response.get(), reply);
            }
            if (stopRequested) {
                break;
            }
        } else {
            logPipeReadFailure(result, error);
        }
        // A reader before the reply is closed: the requester sees the end of its reply only
        // once the next invocation can write.
        request.reset(openOwnedFifo(paths_.requestPipe, O_RDONLY | O_NONBLOCK));
        const int openError = errno;
        response.reset();
        if (!request.valid() && !stopRequested) {
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)",
                       static_cast<unsigned long>(openError), errorText(openError).c_str());
        }
    }
    ::unlink(paths_.requestPipe.c_str());
    ::unlink(paths_.responsePipe.c_str());
}

PosixIPCServer::PipeRead PosixIPCServer::readPipeRequest(int fd, std::string& line, int& error) {
    char chunk[4096];
    for (;;) {
        // Nothing read yet: wait for a writer as long as it takes. A begun request must go on.
        const int limit = line.empty() ? -1 : limits_.requestIdleMs;
        switch (waitForFd(fd, POLLIN, wake_.fd(), limit)) {
            case WaitResult::Ready:
                break;
            case WaitResult::TimedOut:
                return PipeRead::Idle;
            case WaitResult::Woken:
                return PipeRead::Woken;
            case WaitResult::Failed:
                error = errno;
                return PipeRead::Failed;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            error = errno;
            return PipeRead::Failed;
        }
        if (n == 0) {
            // The writer closed: the line ends here, or there was none.
            return line.empty() ? PipeRead::Empty : PipeRead::Line;
        }
        const std::string_view got(chunk, static_cast<size_t>(n));
        const size_t end = got.find('\n');
        line.append(got.substr(0, end == std::string_view::npos ? got.size() : end + 1));
        if (line.size() > limits_.pipeRequestLimit) {
            return PipeRead::TooLong;
        }
        if (end != std::string_view::npos) {
            return PipeRead::Line;
        }
    }
}

void PosixIPCServer::dropWhatFollows(int fd) {
    // What the writer sent after the line (a second line, say) is already in the pipe: read it
    // away so that it does not stay there for the next reader. Nothing is waited for, and a
    // writer that keeps sending is not read for longer than one request.
    char chunk[4096];
    size_t dropped = 0;
    while (dropped <= limits_.pipeRequestLimit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return;
        }
        dropped += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

void PosixIPCServer::discardRest(int fd) {
    // The rest of a request too long is dropped up to the writer's close; closing earlier would
    // hand it to the next reader as a request of its own, cut.
    char chunk[4096];
    while (waitForFd(fd, POLLIN, wake_.fd(), limits_.requestIdleMs) == WaitResult::Ready) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

void PosixIPCServer::logPipeReadFailure(PipeRead result, int error) {
    switch (result) {
        case PipeRead::Empty:
        case PipeRead::Failed:
            wxLogInfo("IPC Server fgets failed, error %lu (%s)", static_cast<unsigned long>(error),
                      errorText(error).c_str());
            break;
        case PipeRead::TooLong:
            wxLogInfo("IPC Server dropped a request longer than %lu bytes",
                      static_cast<unsigned long>(limits_.pipeRequestLimit));
            break;
        case PipeRead::Idle:
            wxLogInfo("IPC Server dropped a request whose writer went silent for %d ms",
                      limits_.requestIdleMs);
            break;
        default:
            break;
    }
}

UniqueFd PosixIPCServer::openResponsePipe(Clock::time_point requestReadAt) {
    // The requester opens the response FIFO just after its request; one that is gone (its wait
    // ended) never comes back, and its reply is dropped. A stop does not shorten the wait: the
    // reply to "EXIT" exists when the stop comes, and its requester, still waiting, may be slow
    // to open on a busy machine.
    const Clock::time_point deadline =
        requestReadAt + std::chrono::milliseconds(limits_.replyWaitMs);
    for (;;) {
        UniqueFd fd(openOwnedFifo(paths_.responsePipe, O_WRONLY | O_NONBLOCK));
        if (fd.valid()) {
            return fd;
        }
        const int error = errno;
        if (error != ENXIO || Clock::now() >= deadline) {
            if (!stopRequested) {
                wxLogInfo("IPC Server failed to open client pipe, error %lu (%s)",
                          static_cast<unsigned long>(error), errorText(error).c_str());
            }
            return UniqueFd();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReaderRetryMs));
    }
}

void PosixIPCServer::writeReply(int fd, const std::string& reply) {
    // The end mark is written on its own: appended, it would copy a reply of megabytes. A stop
    // does not cut a reply short either: the stall bound ends a reader that takes nothing.
    int error = 0;
    size_t written = writeAllWithin(fd, reply.data(), reply.size(), -1, limits_.stallMs, error);
    if (error == 0) {
        written += writeAllWithin(fd, &kReplyEnd, 1, -1, limits_.stallMs, error);
    }
    const size_t expected = reply.size() + 1;
    if (written != expected && !stopRequested) {
        wxLogInfo("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                  static_cast<int>(written), static_cast<int>(expected),
                  static_cast<unsigned long>(error), errorText(error).c_str());
    }
}

bool PosixIPCServer::pauseUnlessStopped(int ms) {
    pollfd wake{wake_.fd(), POLLIN, 0};
    return ::poll(&wake, 1, ms) == 0 && !stopRequested;
}

}  // namespace kt
