/*
 * Keeps the places of servers found by lookups in a PeerSlots, with each connection's host and
 * port in peers_ and the ids on their way out in closing_, closedEarly_ and streamEnded_. admit()
 * and settle() first call releaseEnded(), so ended streams give their places back before anything
 * is judged. admit() may close a server still logging in to make room for the newcomer, whose
 * place add() then takes. forget() removes an id from every record once it has closed. Decisions
 * fill a Verdict under the owner's lock, and report() later logs it through one of two limiters.
 */
#include "link/found_server_slots.h"

#include <algorithm>

#include "foundation/address_prefix.h"
#include "foundation/app_events.h"

namespace kt {

FoundServerSlots::FoundServerSlots(const Bounds& bounds,
                                   RepeatLogLimiter::Clock::duration lineInterval)
    : bounds_(bounds),
      slots_(PeerSlots::Limits{bounds.loggingIn, bounds.perPrefix, PeerSlots::kNoBound}),
      refusals_(lineInterval),
      slotLines_(lineInterval) {}

void FoundServerSlots::releaseEnded(const StreamEnded& ended) {
    for (const uint64_t held : slots_.ids()) {
        const auto id = static_cast<uint16_t>(held);
        // An id whose stream ended gives its place back and waits for its ping, queued behind
        // those that ended earlier.
        if (ended(id)) {
            slots_.remove(id);
            streamEnded_.push_back(id);
        }
    }
    // Those on their way out, disconnected or waiting for their ping, are as many as may log in
    // at most; a connection whose stream ended loses nothing by closing now.
    while (!streamEnded_.empty() && streamEnded_.size() + closing_.size() > bounds_.loggingIn) {
        const uint16_t id = streamEnded_.front();
        streamEnded_.pop_front();
        // It goes to closedEarly_, not closing_, so it no longer counts against the bound on those
        // on their way out.
        closedEarly_.insert(id);
        postAppEventInt(ID_CLOSE_CONNECTION, id);
    }
}

void FoundServerSlots::close(uint16_t id) {
    // Removing it from slots_ frees its place at once, while closing_ keeps it counted until
    // forget() sees it closed.
    slots_.remove(id);
    closing_.insert(id);
    postAppEventInt(ID_CLOSE_CONNECTION, id);
}

bool FoundServerSlots::admit(const wxString& host, int port, const StreamEnded& ended,
                             Verdict& verdict) {
    releaseEnded(ended);
    // Checked first: when every logged-in place is taken, the newcomer is refused without
    // displacing anyone still logging in.
    if (slots_.settledCount() >= bounds_.loggedIn) {
        verdict.line = Verdict::Line::loggedInFull;
        verdict.host = host;
        verdict.port = port;
        verdict.loggedIn = slots_.settledCount();
        return false;
    }
    // decision.end names a connection that is to give way, and decision.reached the bound that was
    // met, used in the line.
    const PeerSlots::Decision decision = slots_.decide(host);
    // Those being disconnected hold no place, but the connections waited for are bounded so.
    if (!decision.admit || (decision.end && closing_.size() >= bounds_.loggingIn)) {
        verdict.line = Verdict::Line::slots;
        verdict.level = wxLOG_Error;
        verdict.text = wxString::Format("Refused the server found at %s:%d: %s", host, port,
                                        boundText(decision.reached, host));
        return false;
    }
    if (decision.end) {
        const auto id = static_cast<uint16_t>(*decision.end);
        // Read before close(), which leaves peers_ untouched, so the entry stays until forget().
        const Peer& ended = peers_[id];
        verdict.line = Verdict::Line::slots;
        verdict.level = wxLOG_Message;
        verdict.text = wxString::Format(
            "Disconnected the server at %s:%d (connection %u), not logged in yet, for the server "
            "found at %s:%d: %s",
            ended.host, ended.port, static_cast<unsigned>(id), host, port,
            boundText(decision.reached, host));
        close(id);
    }
    // The newcomer holds no place yet; add() takes it once the connection exists.
    return true;
}

void FoundServerSlots::add(uint16_t id, const wxString& host, int port) {
    slots_.add(id, host);
    peers_[id] = Peer{host, port};
}

void FoundServerSlots::settle(uint16_t id, const StreamEnded& ended, Verdict& verdict) {
    releaseEnded(ended);
    // Unknown ids, ids that gave their place back in releaseEnded() above, and ids already logged
    // in are left alone.
    if (!slots_.contains(id) || slots_.isSettled(id)) {
        return;
    }
    if (slots_.settledCount() < bounds_.loggedIn) {
        slots_.settle(id);
        return;
    }
    // The refused server is closed, which also frees the logging-in place it held; its line goes
    // to the counting limiter.
    const Peer& refused = peers_[id];
    verdict.line = Verdict::Line::loggedInFull;
    verdict.host = refused.host;
    verdict.port = refused.port;
    verdict.loggedIn = slots_.settledCount();
    close(id);
}

void FoundServerSlots::forget(uint16_t id) {
    slots_.remove(id);
    peers_.erase(id);
    // An id may sit in any of these records, so each one is cleared and none keeps an id that has
    // closed.
    closing_.erase(id);
    closedEarly_.erase(id);
    streamEnded_.erase(std::remove(streamEnded_.begin(), streamEnded_.end(), id),
                       streamEnded_.end());
}

void FoundServerSlots::forgetAll() {
    // Each connection known here leaves slots_, then every record is emptied.
    for (const auto& peer : peers_) {
        slots_.remove(peer.first);
    }
    peers_.clear();
    closing_.clear();
    closedEarly_.clear();
    streamEnded_.clear();
}

wxString FoundServerSlots::boundText(PeerSlots::Bound bound, const wxString& host) const {
    if (bound == PeerSlots::Bound::perPrefix) {
        return wxString::Format(
            "%zu servers found by lookups at addresses in %s are connected or logging in, the "
            "most allowed for one address prefix",
            bounds_.perPrefix, addressPrefix(host));
    }
    return wxString::Format(
        "%zu servers found by lookups are logging in, the most allowed at once (each has %lld ms "
        "to log in)",
        bounds_.loggingIn, static_cast<long long>(bounds_.loginDeadline.count()));
}

void FoundServerSlots::report(const Verdict& verdict) {
    switch (verdict.line) {
        case Verdict::Line::none:
            return;
        case Verdict::Line::slots:
            slotLines_.log(verdict.level, verdict.text);
            return;
        case Verdict::Line::loggedInFull:
            // note() gives the count to log with this line; zero means the interval holds it back
            // and the refusal is counted for a later line or flush().
            if (const uint64_t refused = refusals_.note()) {
                wxLogError(
                    "Refused %llu server(s) found by lookups since the last report, the latest "
                    "%s:%d: %zu such servers are connected, the most allowed at once",
                    static_cast<unsigned long long>(refused), verdict.host, verdict.port,
                    verdict.loggedIn);
            }
            return;
    }
}

void FoundServerSlots::flush() {
    slotLines_.flush();
    // due() gives the held-back count once the interval has passed; zero means there is nothing to
    // log.
    if (const uint64_t refused = refusals_.due()) {
        wxLogError(
            "Refused %llu more server(s) found by lookups since the last report: the most allowed "
            "at once were connected",
            static_cast<unsigned long long>(refused));
    }
}

}  // namespace kt
