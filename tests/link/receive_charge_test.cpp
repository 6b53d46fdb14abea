// A received message's charge: taken for the whole frame before its body is read, reduced to the
// message once the compressed bytes are gone, carried along by moves, given back exactly once;
// a cancelled account takes nothing and ends a wait.
#include "link/receive_charge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

namespace kt {
namespace {

using namespace std::chrono_literals;

// 100 per connection, its first 10 its own, 50 shared by all.
constexpr ReceiveQueueBudget::Limits kLimits{100, 10, 50};

TEST(ReceiveCharge, TravelsWithItsMessageAndIsGivenBackOnce) {
    ReceiveQueueBudget budget(kLimits);
    ReceiveAccount account(budget);
    ReceiveCharge frame = account.charge(40);  // a frame: message and compressed bytes
    ASSERT_TRUE(frame);
    EXPECT_EQ(account.charged(), 40u);
    EXPECT_EQ(budget.sharedInUse(), 30u);
    frame.reduceTo(25);  // decompressed: the message's part stays
    EXPECT_EQ(account.charged(), 25u);
    frame.reduceTo(30);  // never grows
    EXPECT_EQ(frame.units(), 25u);

    ChargedMessage queued{Message::headerOnly(MSG_PONG), std::move(frame)};
    EXPECT_FALSE(frame);
    ChargedMessage taken = std::move(queued);
    EXPECT_EQ(account.charged(), 25u) << "a move gives nothing back";
    ReceiveCharge other = account.charge(5);
    taken.charge = std::move(other);  // the charge it held goes back, the new one stays
    EXPECT_EQ(account.charged(), 5u);
    taken.charge.release();
    taken.charge.release();
    EXPECT_EQ(account.charged(), 0u);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

TEST(ReceiveCharge, ACancelledAccountEndsTheWaitAndTakesNothing) {
    ReceiveQueueBudget budget(kLimits);
    ReceiveAccount others(budget);
    ReceiveCharge pool = others.charge(60);  // alone: taken, and the whole pool with it
    ReceiveAccount account(budget);
    auto waiting = std::async(std::launch::async, [&] { return account.charge(20); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "there is no room";
    account.cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(account.charge(1)) << "cancelled for good";
    EXPECT_EQ(account.charged(), 0u);
}

TEST(ReceiveCharge, AWaitForRoomEndsWhenAnotherConnectionsChargeGoesBack) {
    ReceiveQueueBudget budget(kLimits);
    ReceiveAccount others(budget);
    ReceiveCharge pool = others.charge(60);
    ReceiveAccount account(budget);
    auto waiting = std::async(std::launch::async, [&] { return account.charge(20); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    pool.release();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ReceiveCharge charge = waiting.get();
    EXPECT_EQ(charge.units(), 20u);
    EXPECT_EQ(account.charged(), 20u);
}

}  // namespace
}  // namespace kt
