// Keeps a refusal that others can repeat at will (connections, attempts) from flooding the log:
// the first is logged at once, later ones at most once per interval (a minute by default), each
// line with how many came since the line before. A flood costs one line a minute, and the count
// says how large it was.
//
// Threads: any thread; note() and due() take the object's own mutex, held for a few instructions
// only. The clock is the caller's, so that tests need not wait a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kt {

class RepeatLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);

    explicit RepeatLogLimiter(Clock::duration interval = kDefaultInterval) : interval_(interval) {}
    RepeatLogLimiter(const RepeatLogLimiter&) = delete;
    RepeatLogLimiter& operator=(const RepeatLogLimiter&) = delete;

    // Counts one event at `now`. Returns the count to log in a line now (this event and those
    // held back since the last line), or 0 while the last line is younger than the interval.
    uint64_t note(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++held_;
        return dueLocked(now);
    }

    // The events held back, once the interval since the last line has passed (for a line of
    // their own, so that none goes unreported when the flood stops); else 0. A non-zero result
    // counts as a line.
    uint64_t due(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return dueLocked(now);
    }

  private:
    uint64_t dueLocked(Clock::time_point now) {
        if (held_ == 0 || (logged_ && now - lastLine_ < interval_)) {
            return 0;
        }
        logged_ = true;
        lastLine_ = now;
        return std::exchange(held_, 0);
    }

    const Clock::duration interval_;
    std::mutex mutex_;
    uint64_t held_ = 0;
    bool logged_ = false;
    Clock::time_point lastLine_{};
};

}  // namespace kt
