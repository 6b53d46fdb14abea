// When a server whose device reports were dropped for want of room is asked for its device list
// again (the message a server answers with its list, MSG_CLIENT_READY): once room has come free,
// and at most once an interval, so that room freed over and over (a crowd's devices coming and
// going) cannot make the client ask, nor the server answer, without end. A server whose reports
// all found room is never asked again.
//
// Threads: one at a time (the connection's dispatch thread).
#pragma once

#include <chrono>
#include <functional>

namespace kt {

class DeviceListReask {
  public:
    using Clock = std::chrono::steady_clock;

    // `askedAt`: when the list was last asked for (at the login).
    DeviceListReask(Clock::duration interval, Clock::time_point askedAt)
        : interval_(interval), askedAt_(askedAt) {}

    // A report of a new device was dropped for want of room.
    void noteDropped() { dropped_ = true; }
    // Whether dropped reports wait to be asked for.
    bool pending() const { return dropped_; }

    // True when the list is to be asked for now: reports were dropped, the interval since the
    // last ask is over and `hasRoom` (asked only then) says room has come free. The ask is then
    // counted as made at `now`, and the drops as asked for (a later drop is noted again).
    bool askNow(Clock::time_point now, const std::function<bool()>& hasRoom);

  private:
    const Clock::duration interval_;
    Clock::time_point askedAt_;
    bool dropped_ = false;
};

}  // namespace kt
