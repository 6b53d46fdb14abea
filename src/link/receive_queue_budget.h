// What the servers' messages may take while they wait in the queues between each connection's
// receiver thread and its protocol handler's dispatch thread, in bytes (a message's size plus
// kMessageOverhead for its bookkeeping).
//
// - One connection's queue holds at most `perConnection` bytes; a message that would pass that
//   waits, unless the queue is empty (a message alone fits; the framing bounds its size).
// - Over all connections, what lies beyond each queue's first `ownPart` bytes comes out of one
//   shared pool of `shared` bytes; a message that does not fit waits until the pool has room.
//   Each queue's own part is what keeps one server going while others hold the pool.
// So all queues together hold at most `shared` plus `ownPart` per connection. (A message alone
// in its queue while the pool is unused is always taken, so that none can wait for good; with the
// default bounds the pool holds the largest message the framing lets through anyway.)
//
// Waiting is the back-pressure: the receiver stops reading until its dispatch thread (or
// another connection's) has handled enough, and TCP makes the server wait in turn. Dispatch
// threads never wait for a receiver, so the wait always ends; cancel() ends it at once for a
// connection that closes.
//
// Threads: any thread. An Account belongs to one connection's queue: take() from its receiver
// thread, giveBack() from its dispatch thread (or the owner once that has ended), cancel() from
// the thread that closes the connection. The budget outlives its accounts; an account is closed
// (close()) before it is destroyed, after its receiver has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kt {

class ReceiveQueueBudget {
  public:
    struct Limits {
        size_t perConnection;
        size_t ownPart;
        size_t shared;
    };

    // The process's bounds: 32 MiB per connection, each queue's first 1 MiB its own, 128 MiB
    // shared by all: with the 64 servers found by lookups that may be connected at once, at most
    // 192 MiB in all, plus 1 MiB for each server of the user's own list.
    static constexpr Limits kDefaultLimits{size_t{32} << 20, size_t{1} << 20, size_t{128} << 20};
    // Charged for each queued message besides its bytes: its allocation and its queue entry.
    static constexpr size_t kMessageOverhead = 64;

    static ReceiveQueueBudget& shared();

    explicit ReceiveQueueBudget(const Limits& limits) : limits_(limits) {}
    ReceiveQueueBudget(const ReceiveQueueBudget&) = delete;
    ReceiveQueueBudget& operator=(const ReceiveQueueBudget&) = delete;

    // One connection's queue. Its fields are the budget's (guarded by the budget's mutex).
    class Account {
      public:
        Account() = default;
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

      private:
        friend class ReceiveQueueBudget;
        size_t queued = 0;
        bool cancelled = false;
    };

    // The charge for a message of `messageBytes`.
    static size_t charge(size_t messageBytes) { return messageBytes + kMessageOverhead; }

    // Waits until `bytes` fit into `account`'s queue, then takes them: true. False, taking
    // nothing, once the account was cancelled (at once when it already was).
    bool take(Account& account, size_t bytes);
    // Gives back `bytes` taken before for `account` (a message left its queue).
    void giveBack(Account& account, size_t bytes);
    // Ends a wait in take() for `account`, now and for good.
    void cancel(Account& account);
    // Gives back whatever `account` still holds; it takes nothing more.
    void close(Account& account);

    // What `account`'s queue holds, and what all queues hold of the shared pool.
    size_t queued(const Account& account) const;
    size_t sharedInUse() const;
    const Limits& limits() const { return limits_; }

  private:
    // The part of a queue of `queued` bytes that comes out of the shared pool.
    size_t sharedPart(size_t queued) const {
        return queued > limits_.ownPart ? queued - limits_.ownPart : 0;
    }

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable roomCondition_;
    size_t sharedInUse_ = 0;
    size_t waiting_ = 0;  // take() calls waiting for room
};

}  // namespace kt
