// What the queues of several producers (one per server connection) may hold for their consumers,
// in units the owner chooses (bytes, or a charge per item).
//
// - One producer's queue holds at most `perConnection` units; an item that would pass that waits,
//   unless the queue is empty (an item alone fits).
// - Over all queues, what lies beyond each queue's first `ownPart` units comes out of one shared
//   pool of `shared` units; an item that does not fit waits until the pool has room. Each queue's
//   own part is what keeps one producer going while others hold the pool.
// So all queues together hold at most `shared` plus `ownPart` per queue. (An item alone in its
// queue while the pool is unused is always taken, so that none can wait for good.)
// - `manualRoom` units of the pool are kept for the queues of the user's own servers (accounts of
//   Kind::manual): the queues of servers found by lookups together take at most
//   `shared - manualRoom` of it, so a crowd of found servers never fills what the user's own list
//   needs. What the manual queues take beyond their room narrows the found queues' part.
//
// Waiting is the back-pressure: the producer stops until the consumer has handled enough.
// cancel() ends a queue's wait at once and for good (its producer is going); while the budget is
// closed (setOpen(false): the consumer is gone) nothing waits and nothing is taken.
//
// Threads: any thread. An Account belongs to one queue: take() and takeNow() from its producer,
// giveBack() from whoever handled the item, cancel() from the thread that ends the producer. The
// budget outlives its accounts; an account is closed (close()) or holds nothing when destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kt {

class QueueBudget {
  public:
    struct Limits {
        size_t perConnection;
        size_t ownPart;
        size_t shared;
        size_t manualRoom = 0;
    };
    // Whose queue an account is: a server's found by a lookup, or one of the user's own list.
    enum class Kind { found, manual };

    explicit QueueBudget(const Limits& limits) : limits_(limits) {}
    QueueBudget(const QueueBudget&) = delete;
    QueueBudget& operator=(const QueueBudget&) = delete;

    // One queue. Its fields are the budget's (guarded by the budget's mutex).
    class Account {
      public:
        Account() = default;
        explicit Account(Kind kind) : kind(kind) {}
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

      private:
        friend class QueueBudget;
        Kind kind = Kind::found;
        size_t queued = 0;
        bool cancelled = false;
    };

    // Waits until `units` fit into `account`'s queue, then takes them: true. False, taking
    // nothing, once the account was cancelled or the budget closed (at once when it already was).
    bool take(Account& account, size_t units);
    // Takes `units` when they fit now, cancelled account or not: true. Never waits; false, taking
    // nothing, when they do not fit or the budget is closed.
    bool takeNow(Account& account, size_t units);
    // Whether takeNow(account, units) would take them now.
    bool hasRoom(const Account& account, size_t units) const;
    // Gives back `units` taken before for `account` (an item left its queue).
    void giveBack(Account& account, size_t units);
    // Ends a wait in take() for `account`, now and for good.
    void cancel(Account& account);
    // Gives back whatever `account` still holds; it takes nothing more.
    void close(Account& account);
    // Makes `account` a queue of the given kind from now on (what it holds stays taken). Wakes
    // waits, so that room it may now take is seen.
    void setKind(Account& account, Kind kind);
    // Closed, no take() waits or takes (every wait ends at once); open again, they do. Opened at
    // construction.
    void setOpen(bool open);

    // What `account`'s queue holds, and what all queues hold of the shared pool.
    size_t queued(const Account& account) const;
    size_t sharedInUse() const;
    const Limits& limits() const { return limits_; }

  private:
    // The part of a queue of `queued` units that comes out of the shared pool.
    size_t sharedPart(size_t queued) const {
        return queued > limits_.ownPart ? queued - limits_.ownPart : 0;
    }
    // What the found queues together may take of the pool.
    size_t foundPool() const {
        return limits_.shared > limits_.manualRoom ? limits_.shared - limits_.manualRoom : 0;
    }
    // Moves `account`'s part of the pool in or out of foundInUse_. Under mutex_.
    void countFound(const Account& account, size_t sharedPart, bool add);
    // Whether `units` more fit into `account`'s queue now. Under mutex_.
    bool fits(const Account& account, size_t units) const;
    // Takes them. Under mutex_.
    void takeLocked(Account& account, size_t units);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable roomCondition_;
    size_t sharedInUse_ = 0;
    size_t foundInUse_ = 0;  // the part of sharedInUse_ that found queues hold
    size_t waiting_ = 0;     // take() calls waiting for room
    bool open_ = true;
};

}  // namespace kt
