// What the servers' messages may take from the moment their frame's header is read until their
// handler on the dispatch thread is done, in bytes (a message's size plus kMessageOverhead for its
// bookkeeping, and a compressed frame's bytes while they are read and decompressed): a
// QueueBudget whose units are bytes. ReceiveAccount and ReceiveCharge (receive_charge.h) take and
// give back its units.
//
// A frame alone in its connection's account fits whatever its size (the framing bounds it); with
// the default bounds the part of the pool the found servers may use holds the largest frame.
//
// Waiting is the back-pressure: the receiver reads no frame's body until its dispatch thread (or
// another connection's) has handled enough, and TCP makes the server wait in turn. Dispatch
// threads never wait for a receiver, and a receiver holding a charge waits only for its own
// server's bytes (ended by the ping timeout or a close), so the wait always ends; cancel() ends
// it at once for a connection that closes.
//
// Threads: as QueueBudget. An Account belongs to one connection: charges are taken on its
// receiver thread and given back on its receiver or dispatch thread (or the owner once those have
// ended); it is closed after both have ended.
#pragma once

#include <cstddef>

#include "foundation/queue_budget.h"
#include "link/message.h"

namespace kt {

class ReceiveQueueBudget : public QueueBudget {
  public:
    // The process's bounds: 32 MiB per connection, each connection's first 1 MiB its own, 192 MiB
    // shared by all, of which the servers found by lookups take at most 128 MiB: so at most
    // 192 MiB for the 64 that may be logged in at once, 64 MiB of the pool kept for the servers of
    // the user's own list, and 1 MiB more for each of these. The found servers' part of the pool
    // holds the largest frame (a 50 MiB message and its 50 MiB of compressed bytes).
    static constexpr Limits kDefaultLimits{size_t{32} << 20, size_t{1} << 20, size_t{192} << 20,
                                           size_t{64} << 20};
    // Charged for each message besides its bytes: its allocation and its queue entry.
    static constexpr size_t kMessageOverhead = 64;

    static ReceiveQueueBudget& shared();

    using QueueBudget::QueueBudget;

    // The charge for a message of `messageBytes`.
    static size_t charge(size_t messageBytes) { return messageBytes + kMessageOverhead; }
    // The charge for reading the frame `frame` announces: its message, and its compressed bytes
    // until they are decompressed.
    static size_t frameCharge(const FrameHeader& frame) {
        return charge(frame.uncompressedSize) + frame.compressedSize;
    }
};

}  // namespace kt
