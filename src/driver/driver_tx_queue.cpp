/*
 * A queue of messages for the transmit thread that charges each server message against its
 * connection's byte budget. put() checks and charges under the mutex and refuses rather than
 * waits, putOwn() appends charge-free commands, and take() blocks, pops the front entry and
 * returns its charge.
 */
#include "driver/driver_tx_queue.h"

namespace kt {

DriverTxQueue::PutResult DriverTxQueue::put(Message& message, uint16_t connectionId,
                                            QueueBudget::Kind kind) {
    PutResult result;
    const size_t size = message.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // try_emplace builds an account only for a connection without one, so while bytes are
        // queued the first put's kind stands and later kinds are ignored.
        QueueBudget::Account& account = accounts_.try_emplace(connectionId, kind).first->second;
        result.connectionBytes = budget_.queued(account);
        result.sharedBytes = budget_.sharedInUse();
        if (!budget_.takeNow(account, size)) {
            // A connection holding nothing is never over its share, so its refusal is reported as
            // noRoom.
            const bool overShare = result.connectionBytes > 0 &&
                                   result.connectionBytes + size > budget_.limits().perConnection;
            result.outcome = overShare ? Outcome::overShare : Outcome::noRoom;
            // The account may have been created just for this refused put; it must not outlive it,
            // while one still holding bytes stays.
            if (result.connectionBytes == 0) {
                accounts_.erase(connectionId);
            }
            return result;
        }
        entries_.push_back(DriverQueueEntry{std::move(message), connectionId, size});
    }
    // Outside the lock: the woken consumer does not have to wait for it again.
    condition_.notify_one();
    return result;
}

void DriverTxQueue::putOwn(Message message, uint16_t connectionId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A charge of 0 keeps take() from giving back bytes that no account lent.
        entries_.push_back(DriverQueueEntry{std::move(message), connectionId, 0});
    }
    condition_.notify_one();
}

DriverQueueEntry DriverTxQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups and against a notify that came before the
    // wait.
    condition_.wait(lock, [this] { return !entries_.empty(); });
    DriverQueueEntry entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.charge > 0) {
        auto found = accounts_.find(entry.connectionId);
        if (found != accounts_.end()) {
            budget_.giveBack(found->second, entry.charge);
            // Dropping an empty account lets the next put recreate it with that put's kind.
            if (budget_.queued(found->second) == 0) {
                accounts_.erase(found);
            }
        }
    }
    return entry;
}

size_t DriverTxQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t DriverTxQueue::queuedBytes(uint16_t connectionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = accounts_.find(connectionId);
    return found != accounts_.end() ? budget_.queued(found->second) : 0;
}

size_t DriverTxQueue::sharedBytes() const {
    return budget_.sharedInUse();
}

}  // namespace kt
