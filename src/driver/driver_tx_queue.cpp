#include "driver/driver_tx_queue.h"

namespace kt {

DriverTxQueue::PutResult DriverTxQueue::put(Message& message, uint16_t connectionId, bool bounded) {
    PutResult result;
    const size_t size = message.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = connectionBytes_.find(connectionId);
        result.serverBytes = found != connectionBytes_.end() ? found->second : 0;
        result.totalBytes = totalBytes_;
        if (bounded && size > 0 &&
            ((result.serverBytes > 0 && result.serverBytes + size > serverLimit_) ||
             (result.totalBytes > 0 && result.totalBytes + size > totalLimit_))) {
            return result;
        }
        if (size > 0) {
            connectionBytes_[connectionId] += size;
            totalBytes_ += size;
        }
        entries_.push_back(DriverQueueEntry{std::move(message), connectionId});
        result.queued = true;
    }
    // Outside the lock: the woken consumer does not have to wait for it again.
    condition_.notify_one();
    return result;
}

DriverQueueEntry DriverTxQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return !entries_.empty(); });
    DriverQueueEntry entry = std::move(entries_.front());
    entries_.pop_front();
    const size_t size = entry.message.size();
    if (size > 0) {
        auto found = connectionBytes_.find(entry.connectionId);
        if (found != connectionBytes_.end() && (found->second -= size) == 0) {
            connectionBytes_.erase(found);
        }
        totalBytes_ -= size;
    }
    return entry;
}

size_t DriverTxQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t DriverTxQueue::queuedBytes(uint16_t connectionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connectionBytes_.find(connectionId);
    return found != connectionBytes_.end() ? found->second : 0;
}

size_t DriverTxQueue::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalBytes_;
}

}  // namespace kt
