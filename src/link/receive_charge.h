// What a connection's received messages are charged against the receive budget, from the moment
// their frame's header is read until their handler is done.
//
// The framing knows a message's size from its frame before the body arrives: the receiver takes
// the charge for the whole frame (ReceiveQueueBudget::frameCharge: the message, and the
// compressed bytes while they are read and decompressed) before anything is allocated, waiting for
// room meanwhile; that wait is the back-pressure on the server. The charge then travels with the
// message (ChargedMessage) through the receive queue to the dispatch thread and is given back when
// the message's handler has returned, or at once when the message is dropped.
//
// Threads: a ReceiveAccount belongs to one connection. charge() from its receiver thread (and the
// tests that stand in for it); cancel() from any thread; setKind() before the receiver starts.
// A ReceiveCharge is used by one thread at a time and must not outlive its account: the account's
// owner destroys it only after every charge is gone (the connection, after its threads and its
// protocol handler).
#pragma once

#include <cstddef>

#include "foundation/queue_budget.h"
#include "link/message.h"
#include "link/receive_queue_budget.h"

namespace kt {

class ReceiveCharge {
  public:
    ReceiveCharge() = default;
    ~ReceiveCharge() { release(); }
    ReceiveCharge(ReceiveCharge&& other) noexcept { *this = std::move(other); }
    ReceiveCharge& operator=(ReceiveCharge&& other) noexcept;
    ReceiveCharge(const ReceiveCharge&) = delete;
    ReceiveCharge& operator=(const ReceiveCharge&) = delete;

    // Whether a charge is held (the empty charge: none was taken).
    explicit operator bool() const { return account_ != nullptr; }
    size_t units() const { return units_; }
    // Gives back what lies above `units` (the compressed bytes, once decompressed and freed).
    void reduceTo(size_t units);
    // Gives back the whole charge.
    void release();

  private:
    friend class ReceiveAccount;
    ReceiveCharge(QueueBudget& budget, QueueBudget::Account& account, size_t units)
        : budget_(&budget), account_(&account), units_(units) {}

    QueueBudget* budget_ = nullptr;
    QueueBudget::Account* account_ = nullptr;
    size_t units_ = 0;
};

// A message and the charge it carries.
struct ChargedMessage {
    Message message;
    ReceiveCharge charge;
};

class ReceiveAccount {
  public:
    explicit ReceiveAccount(ReceiveQueueBudget& budget = ReceiveQueueBudget::shared())
        : budget_(budget) {}
    // Gives back whatever is still charged (no charge may outlive the account).
    ~ReceiveAccount() { budget_.close(account_); }
    ReceiveAccount(const ReceiveAccount&) = delete;
    ReceiveAccount& operator=(const ReceiveAccount&) = delete;

    // Waits until `units` fit, then takes them. The empty charge once cancel() was called.
    ReceiveCharge charge(size_t units);
    // Ends a wait in charge() now and for good (the connection is closing).
    void cancel() { budget_.cancel(account_); }
    // Whose connection this is: a server of the user's own list, or one found by a lookup.
    void setKind(QueueBudget::Kind kind) { budget_.setKind(account_, kind); }
    // What the account's charges hold now.
    size_t charged() const { return budget_.queued(account_); }
    ReceiveQueueBudget& budget() const { return budget_; }

  private:
    ReceiveQueueBudget& budget_;
    QueueBudget::Account account_;
};

}  // namespace kt
