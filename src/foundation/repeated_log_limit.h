// Lets a refusal that others may repeat at will (connections, attempts) reach the log at most
// once per interval, with the number of refusals since the last line that reached it: a flood
// costs one line a minute, and the count says how large it was.
//
// Threads: any thread; count() takes the object's own mutex, held for a few instructions only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kt {

class RepeatedLogLimit {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);

    explicit RepeatedLogLimit(Clock::duration interval = kDefaultInterval) : interval_(interval) {}

    // Counts one refusal at `now`. Returns the number to log (this one and every one counted
    // since the last line) when a line is due: the first refusal, and the first one once the
    // interval has passed since the last line; 0 when the line must wait.
    uint64_t count(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;
        if (logged_ && now - lastLine_ < interval_) {
            return 0;
        }
        logged_ = true;
        lastLine_ = now;
        const uint64_t total = pending_;
        pending_ = 0;
        return total;
    }

  private:
    const Clock::duration interval_;
    std::mutex mutex_;
    bool logged_ = false;
    Clock::time_point lastLine_{};
    uint64_t pending_ = 0;
};

}  // namespace kt
