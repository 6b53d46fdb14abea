// The queue towards the client driver's transmit thread: messages from the server link (bind,
// unbind and transfer acknowledgements) and the commands the driver queues to itself. Any number
// of producers, exactly one consumer; entries leave in the order they were put.
//
// Ownership: a message belongs to the queue from put() until take() hands it to the consumer.
// Messages still queued when the queue is destroyed are freed with it.
//
// Threads: put() from any thread; take() only on the transmit thread. The queue's mutex (the
// driver's queueMutex) is innermost: it may be taken while the bound-device lock is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "link/message.h"

namespace kt {

struct DriverQueueEntry {
    Message message;  // empty: tells the transmit thread to end
    uint16_t connectionId = 0;
};

class DriverTxQueue {
  public:
    void put(Message message, uint16_t connectionId);
    // Waits until an entry is there and removes the first one.
    DriverQueueEntry take();
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<DriverQueueEntry> entries_;
};

}  // namespace kt
