/*
 * Bounds the exit with a watch thread. arm starts the thread once. disarm sets the flag, wakes the
 * thread and joins it. The thread runs the expiry action only when the bound passes before disarm.
 * One mutex guards the flags and the thread handle.
 */
#include "app/exit_watchdog.h"

#include <wx/log.h>

#include <string>
#include <system_error>
#include <utility>

namespace kt {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds bound, std::function<void()> onExpiry)
    : bound_(bound), onExpiry_(std::move(onExpiry)) {}

ExitWatchdog::~ExitWatchdog() {
    disarm();
}

void ExitWatchdog::arm() {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ || disarmed_) {
            return;
        }
        try {
            thread_ = std::thread([this] { watch(); });
            armed_ = true;
            return;
        } catch (const std::system_error& error) {
            failure = error.what();  // out of threads: a later request tries again
        }
    }
    wxLogError("The exit has no time bound: its watch thread could not be started (%s)", failure);
}

void ExitWatchdog::disarm() {
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
        // The thread is moved out under the lock and joined outside it, because watch needs the
        // mutex to see the flag and return.
        watcher = std::move(thread_);
    }
    condition_.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
}

void ExitWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also catches a disarm made before the wait began. True means disarmed.
    if (condition_.wait_for(lock, bound_, [this] { return disarmed_; })) {
        return;
    }
    // The lock is released before the action, so arm and disarm can take the mutex while the
    // action runs.
    lock.unlock();
    onExpiry_();
}

}  // namespace kt
