#include "app/exit_watchdog.h"

#include <utility>

namespace kt {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds bound, std::function<void()> onExpiry)
    : bound_(bound), onExpiry_(std::move(onExpiry)) {}

ExitWatchdog::~ExitWatchdog() {
    disarm();
}

void ExitWatchdog::arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_ || disarmed_) {
        return;
    }
    armed_ = true;
    thread_ = std::thread([this] { watch(); });
}

void ExitWatchdog::disarm() {
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
        watcher = std::move(thread_);
    }
    condition_.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
}

void ExitWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (condition_.wait_for(lock, bound_, [this] { return disarmed_; })) {
        return;
    }
    lock.unlock();
    onExpiry_();
}

}  // namespace kt
