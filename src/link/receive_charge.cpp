/*
 * Moves, trims and gives back charges against the receive budget: a charge holds its budget and
 * account and returns units through giveBack, and ReceiveAccount::charge yields the empty charge
 * when take fails.
 */
#include "link/receive_charge.h"

#include <utility>

namespace kt {

ReceiveCharge& ReceiveCharge::operator=(ReceiveCharge&& other) noexcept {
    // A self-move is skipped; releasing first would otherwise give the units back and lose the
    // charge.
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        account_ = std::exchange(other.account_, nullptr);
        units_ = std::exchange(other.units_, 0);
    }
    return *this;
}

void ReceiveCharge::reduceTo(size_t units) {
    if (account_ != nullptr && units < units_) {
        budget_->giveBack(*account_, units_ - units);
        units_ = units;
    }
}

void ReceiveCharge::release() {
    if (account_ != nullptr) {
        budget_->giveBack(*account_, units_);
        budget_ = nullptr;
        account_ = nullptr;
        units_ = 0;
    }
}

ReceiveCharge ReceiveAccount::charge(size_t units) {
    if (!budget_.take(account_, units)) {
        return ReceiveCharge();
    }
    return ReceiveCharge(budget_, account_, units);
}

}  // namespace kt
