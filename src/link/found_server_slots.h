// The places of servers found by lookups (multicast DNS answers, servers connecting back): who may
// connect, who gives way to whom, who is refused, and the lines that say so. The connection manager
// asks it about every found server and tells it what became of each; the user's own servers never
// come here.
//
// Bounds: at most `loggedIn` servers logged in at once; before that, each has `loginDeadline` to
// log in (the connection keeps that time), at most `loggingIn` log in at once, and at most
// `perPrefix` are connected or logging in from one address prefix (address_prefix.h). A newcomer
// beyond the bound of logins or of its prefix takes the place of one still logging in within that
// bound, who is disconnected: of the prefix, then the address, holding the most places there, never
// one of a prefix or address holding fewer than the newcomer's own (peer_slots.h). So a crowd only
// ever pushes out its own members, and a server alone on its prefix keeps its place until its login
// deadline, however long its hello takes on the way. The newcomer is refused only when none there
// may give way, or while `loggingIn` servers are still being disconnected. A server that logs in
// when every logged-in place is taken is disconnected then.
//
// A connection whose stream has ended (its receiver is done; its next ping closes it) holds no
// place any more: it gives its place back before a newcomer is judged or a login takes a logged-in
// place. Connections on their way out, those being disconnected and those waiting for their ping,
// are at most `loggingIn`; past that, the one whose stream ended first is closed at once (it loses
// nothing), so that servers which come and go cost a bounded number of connections.
//
// Lines: refusals at the bounds of logins and prefixes and servers disconnected to make room share
// one limiter; servers refused past the logged-in bound another, which counts them. Each is logged
// at most once per interval, the count of those held back with the next line or at flush().
//
// Threads: none of its own and no lock. Every call but report() and flush() comes under the
// owner's lock (the manager's mutex); those two log, from any thread, outside it.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "foundation/log/repeat_log_limiter.h"
#include "foundation/peer_slots.h"

namespace kt {

class FoundServerSlots {
  public:
    // Servers logged in at once: far above any real site, and low enough that a flood of answers
    // or of connections costs a bounded number of threads and buffers.
    static constexpr size_t kMaxLoggedIn = 64;
    // Servers connected but not yet logged in, at once; as many again may be on their way out.
    static constexpr size_t kMaxLoggingIn = 64;
    // Servers at addresses of one prefix, logged in or not: a party with many addresses of one
    // network takes half the logged-in places at most.
    static constexpr size_t kMaxPerPrefix = 32;
    // How long a server has to log in once connected (a real one takes a fraction of a second).
    static constexpr std::chrono::milliseconds kLoginDeadline{5000};

    struct Bounds {
        size_t loggedIn = kMaxLoggedIn;
        size_t loggingIn = kMaxLoggingIn;
        size_t perPrefix = kMaxPerPrefix;
        std::chrono::milliseconds loginDeadline = kLoginDeadline;
    };

    // Whether the stream of the connection with that id has ended.
    using StreamEnded = std::function<bool(uint16_t)>;

    // What became of a server, for report().
    struct Verdict {
        enum class Line { none, slots, loggedInFull };
        Line line = Line::none;
        wxLogLevel level = wxLOG_Message;
        wxString text;  // Line::slots
        // Line::loggedInFull: the refused server and how many were logged in.
        wxString host;
        int port = 0;
        size_t loggedIn = 0;
    };

    FoundServerSlots(const Bounds& bounds, RepeatLogLimiter::Clock::duration lineInterval);

    const Bounds& bounds() const { return bounds_; }

    // A found server at `host`:`port` wants to connect: true when it may (its place is taken with
    // add() once its connection exists). A server it takes the place of is asked to close here.
    // `verdict` gets the line to report.
    bool admit(const wxString& host, int port, const StreamEnded& ended, Verdict& verdict);
    // The connection made for a server admitted just before.
    void add(uint16_t id, const wxString& host, int port);
    // The server of `id` has logged in: it takes a logged-in place, or is asked to close when all
    // are taken (`verdict` then says so). Ids holding no place (unknown, already logged in, or
    // whose stream has ended) are left as they are.
    void settle(uint16_t id, const StreamEnded& ended, Verdict& verdict);
    // The connection has closed; unknown ids are ignored.
    void forget(uint16_t id);
    void forgetAll();

    // Servers holding a logged-in place, and those holding a place while they log in.
    size_t loggedInCount() const { return slots_.settledCount(); }
    size_t loggingInCount() const { return slots_.unsettledCount(); }

    // Logs what `verdict` says, through its limiter. Outside the owner's lock.
    void report(const Verdict& verdict);
    // Logs the counts of lines held back once they are due (call now and then).
    void flush();

  private:
    // Connections whose stream has ended give their places back; the longest-ended of those that
    // wait for their ping are asked to close now while more than `loggingIn` are on their way out.
    void releaseEnded(const StreamEnded& ended);
    // Asks the connection to close; it holds no place from now on, and counts as being
    // disconnected until it has closed.
    void close(uint16_t id);
    wxString boundText(PeerSlots::Bound bound, const wxString& host) const;

    struct Peer {
        wxString host;
        int port = 0;
    };

    const Bounds bounds_;
    PeerSlots slots_;                   // logging in, or logged in (settled)
    std::map<uint16_t, Peer> peers_;    // every connection known here until it has closed
    std::set<uint16_t> closing_;        // asked to close (for another, or past the bound)
    std::set<uint16_t> closedEarly_;    // stream ended, asked to close before its ping
    std::deque<uint16_t> streamEnded_;  // waiting for their ping, the longest-ended first
    RepeatLogLimiter refusals_;         // refused past the logged-in bound
    LimitedLogLine slotLines_;          // refused at or ended for the bounds of logins and prefixes
};

}  // namespace kt
