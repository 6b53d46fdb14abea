#include "driver/driver_tx_queue.h"

namespace kt {

void DriverTxQueue::put(Message message, uint16_t connectionId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(DriverQueueEntry{std::move(message), connectionId});
    }
    // Outside the lock: the woken consumer does not have to wait for it again.
    condition_.notify_one();
}

DriverQueueEntry DriverTxQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return !entries_.empty(); });
    DriverQueueEntry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

size_t DriverTxQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace kt
