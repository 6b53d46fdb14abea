// The queue towards the client driver's transmit thread: messages from the server link (bind,
// unbind and transfer acknowledgements) and the commands the driver queues to itself. Any number
// of producers, exactly one consumer; entries leave in the order they were put.
//
// What the servers may have queued is bounded by a QueueBudget in bytes, each connection with a
// share of its own: one connection's messages take at most `perConnection` bytes (a message
// alone always fits), each connection's first `ownPart` bytes are its own, and what lies beyond
// comes out of a pool of `shared` bytes, of which `manualRoom` are kept for the servers of the
// user's own list. A server's put that does not fit is refused, never waited for: as over its
// share when its connection holds something and the message would take it past
// `perConnection`, else as finding no room in the pool (others hold it). The driver's own
// commands are never refused and count against no share.
//
// Ownership: a message belongs to the queue from a put that took it until take() hands it to the
// consumer. Messages still queued when the queue is destroyed are freed with it.
//
// Threads: put() from any thread; take() only on the transmit thread. The queue's mutex (the
// driver's queueMutex) is innermost but for the budget's own: it may be taken while the
// bound-device lock is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/queue_budget.h"
#include "link/message.h"

namespace kt {

struct DriverQueueEntry {
    Message message;  // empty: tells the transmit thread to end
    uint16_t connectionId = 0;
    size_t charge = 0;  // the bytes taken from the connection's share (0: the driver's own)
};

class DriverTxQueue {
  public:
    // 32 MiB per connection, the first 1 MiB of each its own (a bind acknowledgement always
    // fits), 128 MiB shared, 32 MiB of them kept for the user's own servers. All servers
    // together hold at most 128 MiB plus 1 MiB each; the 64 servers found by lookups that may be
    // connected at once at most 96 MiB of the pool and 64 MiB of own parts.
    static constexpr QueueBudget::Limits kDefaultLimits{size_t{32} << 20, size_t{1} << 20,
                                                        size_t{128} << 20, size_t{32} << 20};

    explicit DriverTxQueue(const QueueBudget::Limits& limits = kDefaultLimits) : budget_(limits) {}
    DriverTxQueue(const DriverTxQueue&) = delete;
    DriverTxQueue& operator=(const DriverTxQueue&) = delete;

    enum class Outcome { queued, overShare, noRoom };
    // How a put went.
    struct PutResult {
        Outcome outcome = Outcome::queued;
        size_t connectionBytes = 0;  // what the connection had queued before it
        size_t sharedBytes = 0;      // what all connections held of the pool before it
        bool queued() const { return outcome == Outcome::queued; }
    };
    // A server's message: appended and taken when the connection's share (a server of `kind`)
    // has room for it; else refused, and the message stays with the caller.
    PutResult put(Message& message, uint16_t connectionId, QueueBudget::Kind kind);
    // The driver's own entry: always appended (the empty message included).
    void putOwn(Message message, uint16_t connectionId);
    // Waits until an entry is there and removes the first one.
    DriverQueueEntry take();
    size_t size() const;
    // The bytes of the messages queued for one connection, and what all of them hold of the pool.
    size_t queuedBytes(uint16_t connectionId) const;
    size_t sharedBytes() const;
    const QueueBudget::Limits& limits() const { return budget_.limits(); }

  private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<DriverQueueEntry> entries_;
    QueueBudget budget_;
    // The connections with messages queued; an account goes once its connection holds nothing.
    std::map<uint16_t, QueueBudget::Account> accounts_;
};

}  // namespace kt
