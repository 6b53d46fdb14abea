/*
 * Runs the TLS set-up of each accepted reverse connection on a thread of its own, within the
 * bounds that PeerSlots decides and a per-set-up deadline. The listener thread calls begin for
 * each accepted socket, sweep after each wait (timed by msUntilSweep) and stopAll at the end; the
 * destructor joins every thread still held. A Pending record is shared through a shared_ptr
 * between the listener and the set-up thread, and its mutex guards done, cancelled and
 * cancelHandle. A set-up is ended by shutting down a duplicate descriptor of its socket; after a
 * one-second grace it is left behind but stays in pending_ until its thread finishes.
 */
#include "discovery/reverse_lookup_service_handshake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "foundation/unique_fd.h"

namespace kt {

namespace {

// How long a set-up may go on after its socket was shut down before it is left behind.
constexpr auto kGraceAfterShutdown = std::chrono::seconds(1);
// stopAll checks the set-up threads this often during its one-second grace.
constexpr auto kStopWaitStep = std::chrono::milliseconds(10);

}  // namespace

struct ReverseHandshakes::Pending {
    uint64_t id = 0;
    wxString host;
    int port = 0;
    Clock::time_point deadline;
    // Set by shutDown to the shut-down time plus kGraceAfterShutdown; once it passes, sweep marks
    // the set-up left behind and msUntilSweep stops waking for it.
    Clock::time_point giveUpAt;  // once shut down
    std::thread thread;
    // Listener thread only.
    bool shutDown = false;
    bool leftBehind = false;

    // Shared with the set-up's thread.
    std::mutex mutex;
    bool done = false;
    // Set under the mutex by shutDown; the thread reads it under the same lock after setting done,
    // so a set-up ended before it could report never reports.
    bool cancelled = false;  // shut down or left behind: the set-up reports nothing
    // A second descriptor of the socket: shutting it down ends the handshake, and as long as it
    // is open the socket's number cannot be reused under the shut-down.
    UniqueFd cancelHandle;
};

ReverseHandshakes::ReverseHandshakes(const ReverseHandshakeLimits& limits, Report report)
    : limits_(limits),
      report_(std::move(report)),
      slots_(PeerSlots::Limits{limits.maxAtOnce, limits.maxPerPrefix, limits.maxPerAddress}) {}

// Blocks until every set-up thread has returned, including those left behind by stopAll.
ReverseHandshakes::~ReverseHandshakes() {
    for (auto& pending : pending_) {
        pending->thread.join();
    }
}

// Set-ups shut down but not yet joined: they have left slots_ yet still hold a thread.
size_t ReverseHandshakes::endingCount() const {
    return static_cast<size_t>(
        std::count_if(pending_.begin(), pending_.end(),
                      [](const std::shared_ptr<Pending>& p) { return p->shutDown; }));
}

wxString ReverseHandshakes::boundsText() const {
    return wxString::Format(
        "TLS set-ups are limited to %zu at once, %zu per address prefix and %zu per address",
        limits_.maxAtOnce, limits_.maxPerPrefix, limits_.maxPerAddress);
}

// A refused decision returns false. An empty end admits at once, and otherwise it names the set-up
// that must give way.
bool ReverseHandshakes::makeRoom(const wxString& host, Clock::time_point now) {
    const PeerSlots::Decision decision = slots_.decide(host);
    if (!decision.admit) {
        return false;
    }
    if (!decision.end) {
        return true;
    }
    // Ending ones are not counted any more; the threads still waited for are bounded so.
    if (endingCount() >= limits_.maxAtOnce) {
        // Refuse rather than let shut-down threads still running reach maxAtOnce.
        return false;
    }
    for (auto& pending : pending_) {
        if (pending->id == *decision.end) {
            endedSetUps_.log(wxLOG_Message,
                             wxString::Format("Ended the unfinished SSL reverse set-up from %s:%d "
                                              "for a peer from %s: %s",
                                              pending->host, pending->port, host, boundsText()),
                             now);
            shutDown(*pending, now);
        }
    }
    return true;
}

// Owns `fd`: every path that does not start the thread closes it here. Finished set-ups are joined
// first so that their slots are free before the decision.
void ReverseHandshakes::begin(int fd, Application& app, const wxString& host, int port) {
    joinFinished();
    if (!makeRoom(host, Clock::now())) {
        refuse(fd, host);
        return;
    }
    int error = 0;
    try {
        auto pending = std::make_shared<Pending>();
        pending->id = nextId_++;
        pending->host = host;
        pending->port = port;
        pending->deadline = Clock::now() + std::chrono::milliseconds(limits_.timeLimitMs);
        // Fails with, for example, EMFILE, which leads to the error path below that closes `fd`.
        pending->cancelHandle.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!pending->cancelHandle.valid()) {
            error = errno;
        } else {
            Application* application = &app;
            const Report report = report_;
            LimitedLogLine* failures = &failedSetUps_;
            LimitedLogLine* notes = &setUpNotes_;
            // Once the thread runs, nothing here may throw any more: it owns the socket.
            pending_.reserve(pending_.size() + 1);
            // Constructing std::thread can throw std::system_error; the thread has not started
            // then, so the catch below closes `fd`. The reserve above keeps the push_back below
            // from throwing once the thread runs.
            pending->thread =
                std::thread([pending, fd, application, host, port, report, failures, notes] {
                    std::shared_ptr<TCPTransport> transport;
                    try {
                        transport = std::make_shared<TCPTransport>(fd, *application, host, port,
                                                                   true, notes);
                    } catch (const std::exception&) {
                        // Out of memory before the transport owned the socket: a failed set-up.
                        ::close(fd);
                    }
                    // Failures are logged before taking the lock, through the once-a-minute line.
                    if (transport && transport->setupFailed()) {
                        failures->log(wxLOG_Message, transport->setupError());
                    }
                    std::lock_guard<std::mutex> lock(pending->mutex);
                    pending->done = true;
                    // Closed under the lock that shutDown takes, so shutDown never shuts down a
                    // closed or reused descriptor number.
                    pending->cancelHandle.reset();
                    // The report runs while pending->mutex is held.
                    if (transport && !pending->cancelled && !transport->setupFailed()) {
                        report(std::move(transport), host);
                    }
                    // Otherwise the transport goes here, closing its socket.
                });
            slots_.add(pending->id, host);
            pending_.push_back(std::move(pending));
            return;
        }
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    } catch (const std::exception&) {
        error = ENOMEM;
    }
    ::close(fd);
    startErrors_.log(
        wxLOG_Error,
        wxString::Format("Error %d setting up the SSL reverse connection from %s:%d, %s", error,
                         host, port, std::strerror(error)));
}

void ReverseHandshakes::refuse(int fd, const wxString& host) {
    ::close(fd);
    lastRefused_ = host;
    logRefusals(refusals_.note(Clock::now()));
}

// A zero count means nothing is due for logging yet.
void ReverseHandshakes::logRefusals(uint64_t count) {
    if (count == 0) {
        return;
    }
    wxLogMessage(
        "Refused %llu SSL reverse connection(s), the last from %s: %s, and none of the set-ups "
        "in its way gives way to it (such refusals are logged at most once a minute)",
        static_cast<unsigned long long>(count), lastRefused_, boundsText());
}

// The lock orders this against the thread's reset of cancelHandle. The shutdown makes the blocked
// handshake's reads and writes fail, so the thread ends soon after.
void ReverseHandshakes::shutDown(Pending& pending, Clock::time_point now) {
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        pending.cancelled = true;
        if (pending.cancelHandle.valid()) {
            ::shutdown(pending.cancelHandle.get(), SHUT_RDWR);
        }
    }
    pending.shutDown = true;
    pending.giveUpAt = now + kGraceAfterShutdown;
    slots_.remove(pending.id);
}

// Only set-ups whose thread set done are joined, so the join waits just for the thread's last
// steps (dropping an unreported transport). Each joined set-up's slot is then released.
void ReverseHandshakes::joinFinished() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        bool done;
        {
            std::lock_guard<std::mutex> lock((*it)->mutex);
            done = (*it)->done;
        }
        if (done) {
            (*it)->thread.join();
            slots_.remove((*it)->id);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Example: with timeLimitMs 5000 and begin at t=0, the first sweep at or after 5 s shuts the
// set-up down. The first sweep at or after that plus 1 s marks it left behind.
void ReverseHandshakes::sweep() {
    joinFinished();
    const auto now = Clock::now();
    for (auto& pending : pending_) {
        if (!pending->shutDown && now >= pending->deadline) {
            lateSetUps_.log(wxLOG_Message,
                            wxString::Format(
                                "SSL reverse connection from %s:%d not set up within %d ms, closed",
                                pending->host, pending->port, limits_.timeLimitMs),
                            now);
            shutDown(*pending, now);
        } else if (pending->shutDown && !pending->leftBehind && now >= pending->giveUpAt) {
            pending->leftBehind = true;  // joined once it has ended, at the latest on destruction
        }
    }
    logRefusals(refusals_.due(now));
    lateSetUps_.flush(now);
    endedSetUps_.flush(now);
    startErrors_.flush(now);
    failedSetUps_.flush(now);
    setUpNotes_.flush(now);
}

// The wait ends at the earliest of now+atMost, a running set-up's deadline, and a shut-down
// set-up's giveUpAt. Example: atMost 1000 with a deadline 300 ms away gives 300; a deadline
// already past gives 0.
int ReverseHandshakes::msUntilSweep(int atMost) {
    auto next = Clock::now() + std::chrono::milliseconds(atMost);
    for (const auto& pending : pending_) {
        if (!pending->shutDown) {
            next = std::min(next, pending->deadline);
        } else if (!pending->leftBehind) {
            next = std::min(next, pending->giveUpAt);
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Shuts every set-up down, then joins finished threads every 10 ms for up to one second. Whatever
// is still running is marked left behind and joined in the destructor.
void ReverseHandshakes::stopAll() {
    const auto now = Clock::now();
    for (auto& pending : pending_) {
        if (!pending->shutDown) {
            shutDown(*pending, now);
        }
    }
    const auto giveUpAt = now + kGraceAfterShutdown;
    for (;;) {
        joinFinished();
        const bool onlyLeftBehind =
            std::all_of(pending_.begin(), pending_.end(),
                        [](const std::shared_ptr<Pending>& p) { return p->leftBehind; });
        if (onlyLeftBehind || Clock::now() >= giveUpAt) {
            break;
        }
        std::this_thread::sleep_for(kStopWaitStep);
    }
    for (auto& pending : pending_) {
        pending->leftBehind = true;
    }
}

}  // namespace kt
