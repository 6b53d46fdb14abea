/*
 * Tracks the units each queue holds and the shared pool's use, all under one mutex. take waits on
 * roomCondition_ until fits allows the units, while takeNow and hasRoom check only once, and
 * takeLocked books them. giveBack, close and setKind move units back out of sharedInUse_ and
 * foundInUse_. Each change that may free room or end a wait notifies the waiting takers.
 */
#include "foundation/queue_budget.h"

namespace kt {

bool QueueBudget::fits(const Account& account, size_t units) const {
    const size_t after = account.queued + units;
    // An empty queue takes any amount while the pool is unused, even past every limit.
    if (account.queued == 0 && sharedInUse_ == 0) {
        return true;  // so that no item waits for good
    }
    const bool fitsQueue = account.queued == 0 || after <= limits_.perConnection;
    // Only growth beyond ownPart draws on the pool: with ownPart 4, queued 3 and units 5, after is
    // 8 and more is 4 - 0 = 4.
    const size_t more = sharedPart(after) - sharedPart(account.queued);
    if (!fitsQueue || sharedInUse_ + more > limits_.shared) {
        return false;
    }
    // Manual queues, and items that leave the pool untouched, skip the cap on found queues.
    return account.kind == Kind::manual || more == 0 || foundInUse_ + more <= foundPool();
}

void QueueBudget::countFound(const Account& account, size_t part, bool add) {
    if (account.kind == Kind::found) {
        foundInUse_ = add ? foundInUse_ + part : foundInUse_ - part;
    }
}

void QueueBudget::takeLocked(Account& account, size_t units) {
    const size_t more = sharedPart(account.queued + units) - sharedPart(account.queued);
    sharedInUse_ += more;
    countFound(account, more, true);
    account.queued += units;
}

bool QueueBudget::take(Account& account, size_t units) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [&] { return account.cancelled || !open_; };
    if (!ended() && !fits(account, units)) {
        // Counted so that giveBack knows whether anyone needs waking.
        ++waiting_;
        roomCondition_.wait(lock, [&] { return ended() || fits(account, units); });
        --waiting_;
    }
    // Checked before taking, so a wait ended by cancel or close returns false even if room also
    // appeared.
    if (ended()) {
        return false;
    }
    takeLocked(account, units);
    return true;
}

bool QueueBudget::takeNow(Account& account, size_t units) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !fits(account, units)) {
        return false;
    }
    takeLocked(account, units);
    return true;
}

bool QueueBudget::hasRoom(const Account& account, size_t units) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && fits(account, units);
}

void QueueBudget::giveBack(Account& account, size_t units) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Giving back more than is queued empties the queue instead of wrapping below zero. The
        // pool share is computed from the old count before that count is replaced.
        const size_t left = units <= account.queued ? account.queued - units : 0;
        const size_t less = sharedPart(account.queued) - sharedPart(left);
        sharedInUse_ -= less;
        countFound(account, less, false);
        account.queued = left;
        wake = waiting_ > 0;
    }
    if (wake) {
        roomCondition_.notify_all();
    }
}

void QueueBudget::cancel(Account& account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        account.cancelled = true;
    }
    roomCondition_.notify_all();
}

void QueueBudget::close(Account& account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        account.cancelled = true;
        // The pool share is released before queued is zeroed, because the share is derived from
        // queued.
        sharedInUse_ -= sharedPart(account.queued);
        countFound(account, sharedPart(account.queued), false);
        account.queued = 0;
    }
    roomCondition_.notify_all();
}

void QueueBudget::setKind(Account& account, Kind kind) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // countFound acts only on found accounts, so this moves the held share out of foundInUse_
        // under the old kind and back in under the new one.
        countFound(account, sharedPart(account.queued), false);
        account.kind = kind;
        countFound(account, sharedPart(account.queued), true);
    }
    roomCondition_.notify_all();
}

void QueueBudget::setOpen(bool open) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
    }
    roomCondition_.notify_all();
}

size_t QueueBudget::queued(const Account& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return account.queued;
}

size_t QueueBudget::sharedInUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedInUse_;
}

}  // namespace kt
