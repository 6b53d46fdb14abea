#include "link/receive_queue_budget.h"

namespace kt {

ReceiveQueueBudget& ReceiveQueueBudget::shared() {
    // Never destroyed: connections left behind at the exit may still hold accounts.
    static ReceiveQueueBudget* const budget = new ReceiveQueueBudget(kDefaultLimits);
    return *budget;
}

bool ReceiveQueueBudget::take(Account& account, size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto fits = [&] {
        const size_t after = account.queued + bytes;
        if (account.queued == 0 && sharedInUse_ == 0) {
            return true;  // so that no message waits for good (the default bounds hold any)
        }
        const bool fitsQueue = account.queued == 0 || after <= limits_.perConnection;
        const size_t more = sharedPart(after) - sharedPart(account.queued);
        return fitsQueue && sharedInUse_ + more <= limits_.shared;
    };
    if (!account.cancelled && !fits()) {
        ++waiting_;
        roomCondition_.wait(lock, [&] { return account.cancelled || fits(); });
        --waiting_;
    }
    if (account.cancelled) {
        return false;
    }
    sharedInUse_ += sharedPart(account.queued + bytes) - sharedPart(account.queued);
    account.queued += bytes;
    return true;
}

void ReceiveQueueBudget::giveBack(Account& account, size_t bytes) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t left = bytes <= account.queued ? account.queued - bytes : 0;
        sharedInUse_ -= sharedPart(account.queued) - sharedPart(left);
        account.queued = left;
        wake = waiting_ > 0;
    }
    if (wake) {
        roomCondition_.notify_all();
    }
}

void ReceiveQueueBudget::cancel(Account& account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        account.cancelled = true;
    }
    roomCondition_.notify_all();
}

void ReceiveQueueBudget::close(Account& account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        account.cancelled = true;
        sharedInUse_ -= sharedPart(account.queued);
        account.queued = 0;
    }
    roomCondition_.notify_all();
}

size_t ReceiveQueueBudget::queued(const Account& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return account.queued;
}

size_t ReceiveQueueBudget::sharedInUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedInUse_;
}

}  // namespace kt
