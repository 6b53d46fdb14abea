// The time bound of the orderly exit. Armed when the exit begins; when the exit has not finished
// within the bound (a hook that never returns on the main thread, a connection whose threads never
// end), it runs its expiry action on a thread of its own, which ends the process.
//
// Ownership and threads: the application owns it. arm() may be called from any thread (the
// termination-signal watcher arms it before the main thread has seen the request); later calls do
// nothing, so a second request does not restart the count. disarm() is called on the main thread
// once the exit is done, and joins the watch thread; after it, arm() does nothing. The expiry
// action runs on the watch thread and must not wait for the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kt {

class ExitWatchdog {
  public:
    ExitWatchdog(std::chrono::milliseconds bound, std::function<void()> onExpiry);
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // Starts the count once. Out of threads it logs that the exit has no bound, and a later call
    // tries again.
    void arm();
    // The exit finished (or the owner goes): no expiry any more.
    void disarm();

    std::chrono::milliseconds bound() const { return bound_; }

  private:
    void watch();

    const std::chrono::milliseconds bound_;
    const std::function<void()> onExpiry_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool armed_ = false;
    bool disarmed_ = false;
    std::thread thread_;
};

}  // namespace kt
