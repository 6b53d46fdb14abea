/*
 * Holds delayed actions in a multimap ordered by due time. One worker sleeps until the earliest
 * entry is due, removes it, and runs it with the lock released. Keyed entries also put their key
 * in waitingKeys_, which scheduleOnce, pending and cancel consult. A key leaves that set when its
 * entry is taken to run or cancelled, so the same key can be scheduled again while its action
 * still runs. stop() clears both containers and moves the worker out under the lock before joining
 * it.
 */
#include "app/delayed_posts.h"

#include <string>
#include <system_error>
#include <utility>

namespace kt {

DelayedPosts::~DelayedPosts() {
    stop();
}

bool DelayedPosts::schedule(std::chrono::milliseconds delay, Action action) {
    return add(Clock::now() + delay, Entry{std::move(action), false, 0});
}

bool DelayedPosts::scheduleOnce(uint64_t key, std::chrono::milliseconds delay, Action action) {
    return add(Clock::now() + delay, Entry{std::move(action), true, key});
}

bool DelayedPosts::pending(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingKeys_.count(key) != 0;
}

bool DelayedPosts::cancel(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set answers whether a key waits. The search then removes its single entry, since add
    // admits at most one waiting entry per key.
    if (waitingKeys_.erase(key) == 0) {
        return false;
    }
    for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second.keyed && it->second.key == key) {
            due_.erase(it);
            break;
        }
    }
    // The worker may still wake at the dropped action's time; it then waits for the next one.
    return true;
}

bool DelayedPosts::add(Clock::time_point due, Entry entry) {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return false;
        }
        // A keyed duplicate is refused before any thread is started.
        if (entry.keyed && waitingKeys_.count(entry.key) != 0) {
            return false;
        }
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error& error) {
                failure = error.what();  // out of threads (a task limit): the next one tries again
            }
        }
        if (failure.empty()) {
            if (entry.keyed) {
                waitingKeys_.insert(entry.key);
            }
            due_.emplace(due, std::move(entry));
            wake_.notify_one();
            return true;
        }
    }
    // The failure is logged after the lock is released, so logging never runs under mutex_.
    failedStarts_.log(wxLOG_Error,
                      wxString::Format("A delayed action was dropped: its thread could not be "
                                       "started (%s)",
                                       failure));
    return false;
}

void DelayedPosts::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        due_.clear();
        waitingKeys_.clear();
        worker = std::move(worker_);
        wake_.notify_all();
    }
    // An action that calls stop runs on the worker itself, which cannot join itself, so the worker
    // is detached instead.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
        worker.join();
    } else if (worker.joinable()) {
        worker.detach();  // stop from an action: the worker ends right after it
    }
}

void DelayedPosts::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        if (due_.empty()) {
            // No predicate is given here: the loop re-checks stopped_ and due_ after every wake,
            // spurious or not.
            wake_.wait(lock);
            continue;
        }
        const auto first = due_.begin();
        // A copy: the wait reads the time again after waking, when stop may have freed the entry.
        const Clock::time_point due = first->first;
        if (Clock::now() < due) {
            // An earlier entry added meanwhile wakes this wait through notify_one, and the loop
            // then takes the new first entry.
            wake_.wait_until(lock, due);
            continue;
        }
        Entry entry = std::move(first->second);
        due_.erase(first);
        if (entry.keyed) {
            waitingKeys_.erase(entry.key);
        }
        lock.unlock();
        // The action runs unlocked, so it may schedule or cancel without deadlocking on mutex_.
        entry.action();
        lock.lock();
    }
}

}  // namespace kt
