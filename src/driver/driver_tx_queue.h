// The queue towards the client driver's transmit thread: messages from the server link (bind,
// unbind and transfer acknowledgements) and the commands the driver queues to itself. Any number
// of producers, exactly one consumer; entries leave in the order they were put.
//
// What the servers may have queued is bounded: a bounded put is refused when it would take the
// bytes queued for its connection past `serverLimit` (unless nothing of that connection is
// queued: a lone message, whose size the framing bounds, is always taken) or the bytes queued for
// all connections together past `totalLimit` (unless the queue holds nothing at all). The
// driver's own commands are never refused.
//
// Ownership: a message belongs to the queue from a put that took it until take() hands it to the
// consumer. Messages still queued when the queue is destroyed are freed with it.
//
// Threads: put() from any thread; take() only on the transmit thread. The queue's mutex (the
// driver's queueMutex) is innermost: it may be taken while the bound-device lock is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "link/message.h"

namespace kt {

struct DriverQueueEntry {
    Message message;  // empty: tells the transmit thread to end
    uint16_t connectionId = 0;
};

class DriverTxQueue {
  public:
    // What one server's messages and all servers' messages together may take in the queue.
    static constexpr size_t kServerLimitBytes = size_t{32} << 20;
    static constexpr size_t kTotalLimitBytes = size_t{128} << 20;

    explicit DriverTxQueue(size_t serverLimit = kServerLimitBytes,
                           size_t totalLimit = kTotalLimitBytes)
        : serverLimit_(serverLimit), totalLimit_(totalLimit) {}

    // How a put went.
    struct PutResult {
        bool queued = false;
        size_t serverBytes = 0;  // what the connection had queued before it
        size_t totalBytes = 0;   // what all connections had queued before it
    };
    // Appends the entry and takes the message; a `bounded` put may be refused, and the message
    // then stays with the caller.
    PutResult put(Message& message, uint16_t connectionId, bool bounded);
    // Waits until an entry is there and removes the first one.
    DriverQueueEntry take();
    size_t size() const;
    // The bytes of the messages queued for one connection, and for all of them.
    size_t queuedBytes(uint16_t connectionId) const;
    size_t queuedBytes() const;

  private:
    const size_t serverLimit_;
    const size_t totalLimit_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<DriverQueueEntry> entries_;
    std::unordered_map<uint16_t, size_t> connectionBytes_;
    size_t totalBytes_ = 0;
};

}  // namespace kt
