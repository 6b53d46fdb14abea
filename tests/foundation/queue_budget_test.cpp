// The room a shared pool keeps for the queues of the user's own servers, whatever a crowd of found
// servers' queues take.
#include "foundation/queue_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace kt {
namespace {

using namespace std::chrono_literals;
using Account = QueueBudget::Account;
using Kind = QueueBudget::Kind;

// 10 per queue, its first 2 its own, a pool of 12 whose last 4 only manual queues take.
constexpr QueueBudget::Limits kLimits{10, 2, 12, 4};

TEST(QueueBudgetManualRoom, ACrowdOfFoundQueuesLeavesTheManualRoomAndTheirOwnParts) {
    QueueBudget budget(kLimits);
    std::vector<std::unique_ptr<Account>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<Account>());
    }
    size_t taken = 0;
    for (auto& account : crowd) {
        while (budget.takeNow(*account, 1)) {
            ++taken;
        }
    }
    // 8 own parts of 2, and the pool less the manual room.
    EXPECT_EQ(taken, 8u * 2 + 8);
    EXPECT_EQ(budget.sharedInUse(), 8u);

    Account manual(Kind::manual);
    size_t manualTaken = 0;
    while (budget.takeNow(manual, 1)) {
        ++manualTaken;
    }
    EXPECT_EQ(manualTaken, 2u + 4) << "its own part and the whole manual room";
    for (auto& account : crowd) {
        budget.close(*account);
    }
    budget.close(manual);
}

TEST(QueueBudgetManualRoom, AFoundQueueWaitsAtTheRoomWhileAManualOneTakesIt) {
    QueueBudget budget(kLimits);
    Account found;
    Account manual(Kind::manual);
    ASSERT_TRUE(budget.take(found, 10));  // 8 of the pool: all a found queue may see
    auto pending = std::async(std::launch::async, [&] {
        Account another;
        const bool took = budget.take(another, 3);  // its own 2 and 1 of the pool
        budget.close(another);
        return took;
    });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(budget.takeNow(manual, 6)) << "2 its own, 4 of the room";
    EXPECT_EQ(budget.sharedInUse(), 12u);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    budget.giveBack(found, 1);  // the manual queue's room does not narrow the found queues' part
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    budget.close(found);
    budget.close(manual);
}

TEST(QueueBudgetManualRoom, AQueueWithinItsOwnPartTakesWhateverTheManualQueuesHold) {
    QueueBudget budget(kLimits);
    Account manual(Kind::manual);
    Account found;
    ASSERT_TRUE(budget.takeNow(manual, 10));
    Account manual2(Kind::manual);
    ASSERT_TRUE(budget.takeNow(manual2, 6));  // the pool is full: 8 + 4
    EXPECT_TRUE(budget.takeNow(found, 2)) << "a queue's own part never comes out of the pool";
    EXPECT_FALSE(budget.takeNow(found, 1));
    budget.close(manual);
    budget.close(manual2);
    budget.close(found);
}

TEST(QueueBudgetManualRoom, AQueueMadeManualLaterSeesTheRoomAtOnce) {
    QueueBudget budget(kLimits);
    Account first;
    ASSERT_TRUE(budget.take(first, 10));
    Account later;
    auto pending = std::async(std::launch::async, [&] { return budget.take(later, 3); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    budget.setKind(later, Kind::manual);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    budget.close(first);
    budget.close(later);
}

}  // namespace
}  // namespace kt
