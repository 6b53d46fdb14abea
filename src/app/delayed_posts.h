// Actions that run once after a delay: the application's delayed device uses (automatic use with
// a delay, the retry of a failed automatic use, the wait after a device was taken away) and the
// power-on half of a port's power cycle. One worker thread serves them all, so that a server that
// keeps reporting a device free cannot make the client start a thread per report, and the thread
// ends when the owner goes instead of outliving it.
//
// Threads: schedule, scheduleOnce, cancel and stop may be called from any thread. Actions run on
// the worker thread, one at a time, without any lock of this object held; they must be short and
// must not call back into this object's stop (posting an event is what they are for). The worker
// starts with the first schedule and ends in stop or the destructor; no action runs after stop
// returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/log/repeat_log_limiter.h"

namespace kt {

class DelayedPosts {
  public:
    using Action = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    DelayedPosts() = default;
    ~DelayedPosts();
    DelayedPosts(const DelayedPosts&) = delete;
    DelayedPosts& operator=(const DelayedPosts&) = delete;

    // Runs `action` once `delay` has passed. False (nothing scheduled) after stop, or when the
    // worker cannot be started (out of threads: logged, at most once a minute).
    bool schedule(std::chrono::milliseconds delay, Action action);
    // The same, but at most one action per `key` waits at a time: false, and nothing scheduled,
    // while an action of that key has not run yet (or after stop).
    bool scheduleOnce(uint64_t key, std::chrono::milliseconds delay, Action action);
    // True while an action of `key` waits.
    bool pending(uint64_t key);
    // Drops the waiting action of `key`; true when one waited (an action already running is not
    // stopped).
    bool cancel(uint64_t key);

    // Drops every waiting action and ends the worker; waits for an action that is running.
    // Idempotent.
    void stop();

  private:
    struct Entry {
        Action action;
        bool keyed = false;
        uint64_t key = 0;
    };

    bool add(Clock::time_point due, Entry entry);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Entry> due_;  // guarded by mutex_
    std::set<uint64_t> waitingKeys_;               // guarded by mutex_
    bool stopped_ = false;                         // guarded by mutex_
    std::thread worker_;                           // started under mutex_, joined by stop
    LimitedLogLine failedStarts_;                  // a worker that could not be started
};

// The key of a device's delayed use: its connection id and address.
inline uint64_t deviceKey(uint32_t address, uint16_t connectionId) {
    return (uint64_t{connectionId} << 32) | address;
}

}  // namespace kt
