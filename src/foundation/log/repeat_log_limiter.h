// Keeps a refusal that others can repeat at will (connections, attempts) from flooding the log:
// the first is logged at once, later ones at most once per interval (a minute by default), each
// line with how many came since the line before.
//
// Threads: not synchronised; one owner thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace kt {

class RepeatLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLogLimiter(Clock::duration interval = std::chrono::minutes(1))
        : interval_(interval) {}

    // Counts one event at `now`. Returns the count to log in a line now (this event and those
    // held back), or 0 while the last line is younger than the interval.
    uint64_t note(Clock::time_point now) {
        ++held_;
        return due(now);
    }

    // The events held back, once the interval since the last line has passed (for a line of
    // their own, so that none goes unreported); else 0. A non-zero result counts as a line.
    uint64_t due(Clock::time_point now) {
        if (held_ == 0 || (logged_ && now - lastLine_ < interval_)) {
            return 0;
        }
        logged_ = true;
        lastLine_ = now;
        return std::exchange(held_, 0);
    }

  private:
    Clock::duration interval_;
    uint64_t held_ = 0;
    bool logged_ = false;
    Clock::time_point lastLine_{};
};

}  // namespace kt
