// Waits on a thread of its own until a condition holds or a time has passed, then runs the next
// step there. The exit uses it to give the servers a moment to release the devices in use without
// holding up the main thread, which meanwhile handles their answers.
//
// Threads: start() and cancel() on the owner's thread (the main thread); `done` and `then` run
// on the wait thread and must not wait for the owner's thread. cancel() joins the wait thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kt {

class BoundedWait {
  public:
    BoundedWait() = default;
    ~BoundedWait();
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

    // Checks `done` at once and then every `interval`; when it holds, or once `patience` has
    // passed, calls `then` with whether it held. Once per object; false when already started,
    // or when its thread cannot be started (out of threads), and then `then` is never called.
    bool start(std::function<bool()> done, std::chrono::milliseconds patience,
               std::chrono::milliseconds interval, std::function<void(bool)> then);
    // Ends the wait; `then` is not called unless it has been already.
    void cancel();

  private:
    void run(std::chrono::milliseconds patience, std::chrono::milliseconds interval);

    std::function<bool()> done_;
    std::function<void(bool)> then_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace kt
