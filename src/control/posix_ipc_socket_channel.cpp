// The local socket channel of PosixIPCServer: the acceptor and one thread per connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "control/owner_only_paths.h"
#include "control/posix_ipc_server.h"

namespace kt {

namespace {

// At most 5 pending connections queue before accept; a failing accept retries after 100 ms; byte
// 0x04 ends a socket request.
constexpr int kListenBacklog = 5;
constexpr int kAcceptRetryMs = 100;
constexpr char kRequestEnd = '\x04';

// The format must take the error number as %lu and then its text as %s, in that order.
void logSocketFailure(const char* format, int error) {
    wxLogError(format, static_cast<unsigned long>(error), errorText(error).c_str());
}

// This user or root.
bool peerAllowed(int fd, uid_t& peerUid) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // A failed lookup, or a reply shorter than ucred, refuses the peer and reports its uid as -1.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        peerUid = static_cast<uid_t>(-1);
        return false;
    }
    peerUid = peer.uid;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

}  // namespace

// The steps run in order: create the socket, check the path length, make the 0700 directory,
// remove a stale socket file, set the modes, bind, then listen. Each failure after the directory
// exists calls removeSocketFiles.
int PosixIPCServer::setUpLocalSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        const int error = errno;
        logSocketFailure("IPC Server AF_UNIX socket create failed, error %lu (%s)", error);
        return error;
    }
    const std::string path = paths_.socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, so a path exactly as long as sun_path is
    // refused.
    if (path.size() >= sizeof address.sun_path) {
        logSocketFailure("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", ENAMETOOLONG);
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (const int error = makeOwnerOnlyDirectory(paths_.socketDirectory); error != 0) {
        logSocketFailure("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", error);
        return error;
    }
    // The flag is set before any later step can fail, so removeSocketFiles also takes away the
    // directory.
    socketDirectoryMade_ = true;
    ::unlink(path.c_str());
    // The socket file takes the socket's own modes (less the umask) when bind makes it. The
    // directory already keeps others out; the file's modes say the same.
    if (::fchmod(fd.get(), 0600) != 0) {
        const int error = errno;
        wxLogInfo("IPC Server could not set the modes of its local socket, error %lu (%s)",
                  static_cast<unsigned long>(error), errorText(error).c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        logSocketFailure("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", error);
        removeSocketFiles();
        return error;
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        const int error = errno;
        logSocketFailure("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", error);
        removeSocketFiles();
        return error;
    }
    // The descriptor is published only after listen succeeds, so socketAvailable reports only a
    // listening socket.
    socketListenFd = std::move(fd);
    return 0;
}

void PosixIPCServer::removeSocketFiles() {
    // Only files this server made are removed. Clearing the flag makes a second call do nothing.
    if (!socketDirectoryMade_) {
        return;
    }
    ::unlink(paths_.socketPath().c_str());
    ::rmdir(paths_.socketDirectory.c_str());
    socketDirectoryMade_ = false;
}

void PosixIPCServer::afLocalConnectionThreadRoutine() {
    while (!stopRequested) {
        // accept blocks here; the shutdown in stop makes it fail, and the stopRequested check then
        // ends the loop.
        UniqueFd fd(::accept4(socketListenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            const int error = errno;
            if (stopRequested) {
                break;
            }
            // EINTR and ECONNABORTED are retried at once without logging.
            if (error != EINTR && error != ECONNABORTED) {
                wxLogInfo("IPC Server accept AF_LOCAL socket failed, error %lu (%s)",
                          static_cast<unsigned long>(error), errorText(error).c_str());
                // Out of descriptors, say: give the system a moment instead of spinning.
                pauseUnlessStopped(kAcceptRetryMs);
            }
            continue;
        }
        uid_t peerUid = 0;
        // A refused peer's descriptor is closed when fd leaves scope at continue.
        if (!peerAllowed(fd.get(), peerUid)) {
            wxLogInfo("IPC Server refused a local connection from uid %ld",
                      static_cast<long>(static_cast<int>(peerUid)));
            continue;
        }
        // Finished handlers are joined before a new one is added, so the list does not keep
        // growing with dead threads.
        reapFinishedHandlers();
        startSocketHandler(std::move(fd));
    }
}

void PosixIPCServer::startSocketHandler(UniqueFd fd) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    // After stopSocketHandlers has run, a new connection is dropped and closes with the fd
    // parameter.
    if (handlersClosed_) {
        return;
    }
    auto handler = std::make_unique<SocketHandler>();
    handler->fd = std::move(fd);
    // The raw pointer stays valid because handlers_ owns the handler until its thread is joined.
    // If the thread cannot start, the handler and its descriptor are destroyed at return.
    SocketHandler* raw = handler.get();
    try {
        raw->thread = std::thread([this, raw] { afSocketHandlerThreadRoutine(raw); });
    } catch (const std::system_error& failure) {
        wxLogInfo("IPC Server could not start a local connection's thread, %s", failure.what());
        return;
    }
    handlers_.push_back(std::move(handler));
}

void PosixIPCServer::reapFinishedHandlers() {
    std::list<std::unique_ptr<SocketHandler>> finished;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if ((*it)->finished) {
                // Finished nodes are moved out under the lock. They are joined outside it, so the
                // acceptor never holds the mutex while waiting on a thread.
                finished.splice(finished.end(), handlers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& handler : finished) {
        handler->thread.join();
    }
}

void PosixIPCServer::stopSocketHandlers() {
    std::list<std::unique_ptr<SocketHandler>> all;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        // The list is closed and taken in one critical section, so startSocketHandler can add
        // nothing after the swap.
        handlersClosed_ = true;
        all.swap(handlers_);
    }
    // Their requests were released by IPCServer::stop; this ends their reads. A reply already
    // made still goes out, within the stall bound of any reply.
    for (auto& handler : all) {
        ::shutdown(handler->fd.get(), SHUT_RD);
    }
    for (auto& handler : all) {
        handler->thread.join();
    }
}

namespace {

enum class SocketRead { Request, Closed, Idle, TooLong, Woken };

// Only the bytes before the first 0x04 are kept, and anything after it in the same chunk is
// discarded. The limit is checked after each append. With a limit of 10, 8 bytes already held and
// a chunk of "abc\x04", the append gives 11 bytes and the result is TooLong even though the
// terminator arrived.
SocketRead readSocketRequest(int fd, int wakeFd, int idleMs, size_t limit, std::string& request) {
    char chunk[4096];
    for (;;) {
        switch (waitForFd(fd, POLLIN, wakeFd, idleMs)) {
            case WaitResult::Ready:
                break;
            case WaitResult::TimedOut:
                return SocketRead::Idle;
            case WaitResult::Woken:
                return SocketRead::Woken;
            case WaitResult::Failed:
                return SocketRead::Closed;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // EAGAIN (poll reported readiness but recv found nothing) and EINTR go back to the wait; 0
        // means the peer closed.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return SocketRead::Closed;
        }
        const std::string_view got(chunk, static_cast<size_t>(n));
        const size_t end = got.find(kRequestEnd);
        request.append(got.substr(0, end));
        if (request.size() > limit) {
            return SocketRead::TooLong;
        }
        if (end != std::string_view::npos) {
            return SocketRead::Request;
        }
    }
}

}  // namespace

void PosixIPCServer::afSocketHandlerThreadRoutine(SocketHandler* handler) {
    SigpipeBlock noSigpipe;
    const int fd = handler->fd.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string request;
    // A peer that ends, stalls or floods before its 0x04 gets no answer and runs nothing.
    if (readSocketRequest(fd, wake_.fd(), limits_.requestIdleMs, limits_.socketRequestLimit,
                          request) == SocketRead::Request) {
        const std::string reply = processRequestBytes(request);
        int error = 0;
        const size_t sent =
            writeAllWithin(fd, reply.data(), reply.size(), -1, limits_.stallMs, error);
        // A short write during stop is expected, since the peer may be shut down, so only other
        // failures are logged.
        if (sent != reply.size() && !stopRequested) {
            wxLogInfo("Failed to write ipc local response, %lu (%s)",
                      static_cast<unsigned long>(error), errorText(error).c_str());
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    handler->finished = true;
}

}  // namespace kt
