#include "discovery/reverse_lookup_service_handshake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "foundation/unique_fd.h"

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWaitStep = std::chrono::milliseconds(50);
// How long a set-up may go on after its socket was shut down before it is left behind.
constexpr auto kGraceAfterShutdown = std::chrono::seconds(1);

}  // namespace

struct ReverseHandshakes::Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // the listener no longer waits: the helper drops what it made
    std::shared_ptr<TCPTransport> transport;
    // A second descriptor of the socket: shutting it down ends the handshake, and as long as it
    // is open the socket's number cannot be reused under the shut-down.
    UniqueFd cancelHandle;
};

ReverseHandshakes::~ReverseHandshakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : leftBehind_) {
        entry.first.join();
    }
}

std::shared_ptr<TCPTransport> ReverseHandshakes::run(int fd, Application& app, const wxString& host,
                                                     int port, int limitMs,
                                                     const std::function<bool()>& stopAsked) {
    auto pending = std::make_shared<Pending>();
    pending->cancelHandle.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    std::thread helper;
    int error = errno;
    if (pending->cancelHandle.valid()) {
        Application* application = &app;
        try {
            helper = std::thread([pending, fd, application, host, port] {
                auto transport = std::make_shared<TCPTransport>(fd, *application, host, port, true);
                std::lock_guard<std::mutex> lock(pending->mutex);
                pending->done = true;
                if (pending->abandoned) {
                    pending->cancelHandle.reset();
                    return;  // the transport goes here, closing its socket
                }
                pending->transport = std::move(transport);
                pending->finished.notify_all();
            });
        } catch (const std::system_error& failure) {
            error = failure.code().value();
        }
    }
    if (!helper.joinable()) {
        ::close(fd);
        wxLogError("Error %d setting up the SSL reverse connection from %s:%d, %s", error, host,
                   port, std::strerror(error));
        return nullptr;
    }

    bool shutDown = false;
    bool giveUp = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    Clock::time_point giveUpAt;
    {
        std::unique_lock<std::mutex> lock(pending->mutex);
        while (!pending->done) {
            const auto now = Clock::now();
            if (!shutDown && (stopAsked() || now >= deadline)) {
                if (now >= deadline) {
                    wxLogMessage(
                        "SSL reverse connection from %s:%d not set up within %d ms, closed", host,
                        port, limitMs);
                }
                ::shutdown(pending->cancelHandle.get(), SHUT_RDWR);
                shutDown = true;
                giveUpAt = now + kGraceAfterShutdown;
            } else if (shutDown && now >= giveUpAt) {
                pending->abandoned = true;
                giveUp = true;
                break;
            }
            pending->finished.wait_for(lock, kWaitStep);
        }
    }
    if (giveUp) {
        leaveBehind(std::move(helper), std::move(pending));
        return nullptr;
    }
    helper.join();
    std::shared_ptr<TCPTransport> transport = std::move(pending->transport);
    if (shutDown || !transport || transport->setupFailed()) {
        return nullptr;  // dropping the transport closes whatever it still holds
    }
    return transport;
}

void ReverseHandshakes::leaveBehind(std::thread helper, std::shared_ptr<Pending> pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = leftBehind_.begin(); it != leftBehind_.end();) {
        bool done;
        {
            std::lock_guard<std::mutex> entryLock(it->second->mutex);
            done = it->second->done;
        }
        if (done) {
            it->first.join();
            it = leftBehind_.erase(it);
        } else {
            ++it;
        }
    }
    leftBehind_.emplace_back(std::move(helper), std::move(pending));
}

}  // namespace kt
