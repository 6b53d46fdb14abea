#include "link/receive_queue_budget.h"

namespace kt {

ReceiveQueueBudget& ReceiveQueueBudget::shared() {
    // Never destroyed: connections left behind at the exit may still hold accounts.
    static ReceiveQueueBudget* const budget = new ReceiveQueueBudget(kDefaultLimits);
    return *budget;
}

}  // namespace kt
