// What the servers' messages may take while they wait in the queues between each connection's
// receiver thread and its protocol handler's dispatch thread, in bytes (a message's size plus
// kMessageOverhead for its bookkeeping): a QueueBudget whose units are bytes.
//
// A message alone in its queue fits whatever its size (the framing bounds it); with the default
// bounds the pool holds the largest message the framing lets through anyway.
//
// Waiting is the back-pressure: the receiver stops reading until its dispatch thread (or
// another connection's) has handled enough, and TCP makes the server wait in turn. Dispatch
// threads never wait for a receiver, so the wait always ends; cancel() ends it at once for a
// connection that closes.
//
// Threads: as QueueBudget. An Account belongs to one connection's queue: take() from its receiver
// thread, giveBack() from its dispatch thread (or the owner once that has ended), cancel() from
// the thread that closes the connection; it is closed after its receiver has ended.
#pragma once

#include <cstddef>

#include "foundation/queue_budget.h"

namespace kt {

class ReceiveQueueBudget : public QueueBudget {
  public:
    // The process's bounds: 32 MiB per connection, each queue's first 1 MiB its own, 128 MiB
    // shared by all: with the 64 servers found by lookups that may be connected at once, at most
    // 192 MiB in all, plus 1 MiB for each server of the user's own list.
    static constexpr Limits kDefaultLimits{size_t{32} << 20, size_t{1} << 20, size_t{128} << 20};
    // Charged for each queued message besides its bytes: its allocation and its queue entry.
    static constexpr size_t kMessageOverhead = 64;

    static ReceiveQueueBudget& shared();

    using QueueBudget::QueueBudget;

    // The charge for a message of `messageBytes`.
    static size_t charge(size_t messageBytes) { return messageBytes + kMessageOverhead; }
};

}  // namespace kt
