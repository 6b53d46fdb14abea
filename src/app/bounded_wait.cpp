/*
 * Runs a BoundedWait's single wait thread. start stores the two callbacks and launches run. run
 * calls done_ with the mutex released, then sleeps on the condition variable until the next check,
 * the deadline or a cancel. At the end it calls then_ unless cancelled. cancel sets the flag under
 * the mutex, wakes the thread and joins it, and the destructor calls cancel, so the thread never
 * outlives the object.
 */
#include "app/bounded_wait.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kt {

BoundedWait::~BoundedWait() {
    cancel();
}

bool BoundedWait::start(std::function<bool()> done, std::chrono::milliseconds patience,
                        std::chrono::milliseconds interval, std::function<void(bool)> then) {
    // A second start, even after the first wait has ended, is refused: the thread stays joinable
    // until cancel joins it.
    if (thread_.joinable()) {
        return false;
    }
    done_ = std::move(done);
    then_ = std::move(then);
    try {
        thread_ = std::thread([this, patience, interval] { run(patience, interval); });
    } catch (const std::system_error&) {
        done_ = nullptr;  // out of threads (a task limit): the caller goes on without the wait
        then_ = nullptr;
        return false;
    }
    return true;
}

void BoundedWait::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    condition_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BoundedWait::run(std::chrono::milliseconds patience, std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> lock(mutex_);
    bool held = false;
    for (;;) {
        if (cancelled_) {
            return;
        }
        // done_ runs unlocked so that cancel can set the flag and notify while a check is under
        // way.
        lock.unlock();
        held = done_();
        lock.lock();
        if (held || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // The sleep never passes the deadline. For example, with patience 500 ms and interval 200
        // ms, checks fall at about 0, 200, 400 and 500 ms.
        condition_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + interval),
                              [this] { return cancelled_; });
    }
    // A cancel during the last check still suppresses then_.
    if (cancelled_) {
        return;
    }
    lock.unlock();
    then_(held);
}

}  // namespace kt
