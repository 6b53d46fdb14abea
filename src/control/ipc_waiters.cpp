/*
 * Implements the one-shot waiters of commands that finish later and the list the event handlers
 * search. A ListenFor leaves Waiting for Done, Cancelled or TimedOut once, under its own mutex,
 * and await blocks the request thread until then. A DeviceInUse waiter needs two steps in either
 * order: the server's report and the bind attachment. A DeviceReleased or ListReverse waiter is
 * finished by one event. The list's mutex is held while waiters are completed, and once
 * closeAndCancelAll has run, every waiter added is cancelled on arrival.
 */
#include "control/ipc_waiters.h"

#include <algorithm>

namespace kt {

namespace {

bool waitsForDevice(const ListenFor& waiter, uint32_t address, uint16_t connectionId) {
    // Compared in 16 bits as events carry it, so a waiter made with id 65537 matches an event for
    // id 1.
    return waiter.address == address && static_cast<uint16_t>(waiter.connectionId) == connectionId;
}

}  // namespace

ListenFor::ListenFor(uint32_t address, int connectionId, int mode)
    : address(address), connectionId(connectionId), mode(mode), useAnswer(false) {}

ListenFor::ListenFor(const wxString& key)
    : address(0), connectionId(0), key(key), mode(0), useAnswer(true) {}

ListenFor::Kind ListenFor::kind() const {
    if (useAnswer) {
        return Kind::ListReverse;
    }
    // Mode 0 waits for use; any other mode waits for release.
    return mode == 0 ? Kind::DeviceInUse : Kind::DeviceReleased;
}

bool ListenFor::complete(const wxString& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first of complete and cancel wins; later calls return false and change nothing.
    if (state_ != State::Waiting) {
        return false;
    }
    answer_ = answer;
    state_ = State::Done;
    condition_.notify_all();
    return true;
}

bool ListenFor::noteUseStep(UseStep step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Waiting) {
            return false;
        }
        (step == UseStep::reported ? reported_ : attached_) = true;
        // Repeating the same step only sets its flag again and never completes the waiter.
        if (!reported_ || !attached_) {
            return false;
        }
    }
    // complete takes mutex_ itself, so it runs after the scope ends; a cancel in between makes it
    // return false.
    return complete();
}

bool ListenFor::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Waiting) {
        return false;
    }
    state_ = State::Cancelled;
    condition_.notify_all();
    return true;
}

wxString ListenFor::await(const wxString& interpreterReply, std::chrono::milliseconds step,
                          const wxString& cancelledReply) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (state_ == State::Waiting) {
        // A wake-up before the step ends goes back to the test; each wait is a whole step again.
        if (condition_.wait_for(lock, step) == std::cv_status::timeout &&
            state_ == State::Waiting) {
            state_ = State::TimedOut;
        }
    }
    switch (state_) {
        case State::Done:
            // A Done device waiter answers with the interpreter's reply; only ListReverse returns
            // the delivered text.
            return useAnswer ? answer_ : interpreterReply;
        case State::Cancelled:
            return cancelledReply;
        default:
            return defaultAnswer;
    }
}

bool ListenFor::isDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Done;
}

void IPCWaiterList::add(const std::shared_ptr<ListenFor>& waiter) {
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        if (!closed_) {
            waiters.push_back(waiter);
            return;
        }
    }
    // Cancelled outside the list lock and never stored, so no handler reaches it and await returns
    // cancelledReply at once.
    waiter->cancel();
}

void IPCWaiterList::remove(const std::shared_ptr<ListenFor>& waiter) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
}

int IPCWaiterList::completeForDevice(uint32_t address, uint16_t connectionId, bool usedByThisClient,
                                     bool inUse) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    int completed = 0;
    for (const auto& waiter : waiters) {
        if (!waitsForDevice(*waiter, address, connectionId)) {
            continue;
        }
        const ListenFor::Kind kind = waiter->kind();
        // A report of the device in use by another client does not count; a release waiter
        // completes on any report that the device is not in use.
        if (inUse && usedByThisClient && kind == ListenFor::Kind::DeviceInUse) {
            completed += waiter->noteUseStep(ListenFor::UseStep::reported) ? 1 : 0;
        } else if (!inUse && kind == ListenFor::Kind::DeviceReleased && waiter->complete()) {
            ++completed;
        }
    }
    return completed;
}

int IPCWaiterList::noteAttached(uint32_t address, uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    int completed = 0;
    for (const auto& waiter : waiters) {
        if (waitsForDevice(*waiter, address, connectionId) &&
            waiter->kind() == ListenFor::Kind::DeviceInUse) {
            completed += waiter->noteUseStep(ListenFor::UseStep::attached) ? 1 : 0;
        }
    }
    return completed;
}

int IPCWaiterList::completeForListReverse(const wxString& serial, const wxString& clients) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    int completed = 0;
    for (const auto& waiter : waiters) {
        if (waiter->kind() == ListenFor::Kind::ListReverse && waiter->key == serial &&
            waiter->complete(clients)) {
            ++completed;
        }
    }
    return completed;
}

void IPCWaiterList::closeAndCancelAll() {
    std::lock_guard<std::mutex> lock(waitersMutex);
    closed_ = true;
    // cancel affects only waiters still Waiting; finished ones keep their answer.
    for (const auto& waiter : waiters) {
        waiter->cancel();
    }
}

size_t IPCWaiterList::size() const {
    std::lock_guard<std::mutex> lock(waitersMutex);
    return waiters.size();
}

}  // namespace kt
