// What a transport's framing reads of the connection that owns it: the connection's id (for log
// texts) and the flags that stop or silence reading and sending. The connection owns this state
// and outlives every use of it by its transport.
//
// Thread-safety: the flags are written by one thread each and read by others, hence atomic.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>

namespace kt {

class LimitedLogLine;

// Where a link's lines go when they are bounded by more than a limiter (link_log.h).
class LinkLineSink {
  public:
    virtual ~LinkLineSink() = default;
    virtual void log(wxLogLevel level, const wxString& text) = 0;
};

struct ConnectionLinkState {
    uint16_t connectionId = 0;
    std::atomic<bool> stopReceiver{false};   // set to end a read in progress
    std::atomic<bool> receiverEnded{false};  // the receiver thread is done: sends stop logging
    std::atomic<bool> senderEnded{false};    // the sender thread is done: reads stop logging
    std::atomic<bool> failed{false};         // the link failed (for example a message too big)
    // While the server was found by a lookup and has not logged in: the limiter the link's lines
    // go through (see link_log.h). The limiter outlives the link.
    std::atomic<LimitedLogLine*> limitedLog{nullptr};
    // Otherwise, for a server found by a lookup: its connection's share of what all servers may
    // log. Null for the user's own servers: their lines are logged at once. It outlives the link.
    std::atomic<LinkLineSink*> budgetedLog{nullptr};
};

}  // namespace kt
