// The TLS set-ups of sockets that servers opened towards the TLS reverse listener, run side by
// side so that peers which stall their handshake cannot keep a real server out.
//
// Each set-up (certificates, handshake, verification of the server's certificate) runs on a
// thread of its own while the listener goes on accepting. At most `maxAtOnce` run at once over
// all peers, `maxPerPrefix` for the addresses of one prefix (address_prefix.h) and
// `maxPerAddress` for one peer address. A peer beyond a bound takes the place of an unfinished
// set-up within that bound, whether its peer has sent anything or not: one of the address prefix,
// then the address, holding the most set-ups there, the new peer counted, never one of a prefix
// or address holding fewer than the new peer's own (peer_slots.h), so that a crowd reconnecting
// as fast as it is ended ends its own set-ups, not a real server's in the moment before it
// answers. That set-up is shut down, as a late one is. Only when none there may give way is the
// new peer closed at once.
// Set-ups being shut down no longer count against these bounds, but at most `maxAtOnce` of them
// are waited for at once: beyond that, new peers are closed at once too. Both kinds of line are
// logged at most once a minute with their count. A set-up that succeeds is reported from its own
// thread; one that fails closes its socket and is never reported. A peer can fail its set-up once
// per attempt, over and over: set-ups that fail, that run out of time or that cannot be started,
// and the set-up's own lines (the client certificate chosen, a key password wanted), are each
// logged at most once a minute with their count (the first at once), however many peers fail at
// once.
//
// The listener enforces the time limit: its sweep shuts a late set-up's socket down through a
// second descriptor of its own, which ends a handshake that waits for the network at once. A
// set-up that waits for the main thread instead (the password of a client key) cannot be ended
// that way, and the main thread may itself be waiting for the listener to stop. Such a set-up is
// given one second after the shut-down and then left to finish on its own: it then closes its
// socket and drops its transport. The destructor joins every set-up left behind; by then the
// application's shutdown has cancelled every password request.
//
// Threads: begin, sweep, msUntilSweep and stopAll on the listener thread only; the destructor
// after the listener has ended. `report` runs on a set-up's thread, never after stopAll began.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/log/repeat_log_limiter.h"
#include "foundation/peer_slots.h"
#include "link/tcp_transport.h"

namespace kt {

struct ReverseHandshakeLimits {
    int timeLimitMs = TCPTransport::kHandshakeLimitMs;  // one set-up, start to end
    size_t maxAtOnce = 16;                              // set-ups at once, over all peers
    size_t maxPerPrefix = 8;                            // for the addresses of one prefix
    size_t maxPerAddress = 4;                           // set-ups at once for one peer address
};

class ReverseHandshakes {
  public:
    // Hands a transport whose set-up succeeded on, with its peer's host text.
    using Report = std::function<void(std::shared_ptr<TCPTransport>, const wxString& host)>;

    ReverseHandshakes(const ReverseHandshakeLimits& limits, Report report);
    ~ReverseHandshakes();
    ReverseHandshakes(const ReverseHandshakes&) = delete;
    ReverseHandshakes& operator=(const ReverseHandshakes&) = delete;

    // Takes ownership of the connected socket `fd` and starts its TLS set-up, ending another
    // one when a bound is reached; unless none there may give way or the thread cannot start:
    // the socket is then closed at once.
    void begin(int fd, Application& app, const wxString& host, int port);

    // Shuts down set-ups past their time limit, leaves behind those that ignore it, joins the
    // finished ones and logs refusals and failures held back. Call at least every
    // msUntilSweep().
    void sweep();
    // Milliseconds until the next sweep is due, at most `atMost`.
    int msUntilSweep(int atMost);

    // Ends every set-up: shuts all down, waits up to one second for them, leaves the rest
    // behind. No report is made once it has begun.
    void stopAll();

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending;

    // Whether a new peer from `host` may begin, after ending an unfinished set-up if need be.
    bool makeRoom(const wxString& host, Clock::time_point now);
    size_t endingCount() const;
    wxString boundsText() const;
    void refuse(int fd, const wxString& host);
    void logRefusals(uint64_t count);
    void shutDown(Pending& pending, Clock::time_point now);
    void joinFinished();

    const ReverseHandshakeLimits limits_;
    const Report report_;
    std::vector<std::shared_ptr<Pending>> pending_;  // every set-up thread not yet joined
    PeerSlots slots_;                                // the set-ups not shut down
    uint64_t nextId_ = 1;
    RepeatLogLimiter refusals_;
    wxString lastRefused_;
    LimitedLogLine lateSetUps_;    // listener thread
    LimitedLogLine endedSetUps_;   // listener thread: unfinished ones ended to make room
    LimitedLogLine startErrors_;   // listener thread
    LimitedLogLine failedSetUps_;  // set-up threads; outlives them (the destructor joins them)
    LimitedLogLine setUpNotes_;    // the same: the client certificate chosen, a password wanted
};

}  // namespace kt
