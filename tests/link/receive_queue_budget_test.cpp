// The bytes that servers' messages may take while they wait for their dispatch threads: per
// connection, and over all connections through a shared pool beyond each queue's own part.
#include "link/receive_queue_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "link/message.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Account = ReceiveQueueBudget::Account;

// 10 per queue, its first 2 its own, 6 shared by all.
constexpr ReceiveQueueBudget::Limits kSmall{10, 2, 6};

// A take() on its own thread, so that a test can see whether it waits.
std::future<bool> takeLater(ReceiveQueueBudget& budget, Account& account, size_t bytes) {
    return std::async(std::launch::async,
                      [&budget, &account, bytes] { return budget.take(account, bytes); });
}

bool waits(std::future<bool>& pending) {
    return pending.wait_for(100ms) == std::future_status::timeout;
}

TEST(ReceiveQueueBudget, DefaultsHoldTheLargestFrameAndStayFarBelowAGigabyte) {
    const ReceiveQueueBudget::Limits& limits = ReceiveQueueBudget::kDefaultLimits;
    EXPECT_EQ(limits.perConnection, size_t{32} << 20);
    // The largest frame: a 50 MiB message and as many compressed bytes, read and decompressed
    // within what the servers found by lookups may take of the pool (so it never eats into the
    // room kept for the user's own servers).
    const size_t largest = ReceiveQueueBudget::frameCharge({MAX_MESSAGE_SIZE, MAX_MESSAGE_SIZE});
    EXPECT_EQ(largest, ReceiveQueueBudget::charge(MAX_MESSAGE_SIZE) + MAX_MESSAGE_SIZE);
    EXPECT_GE(limits.ownPart + limits.shared - limits.manualRoom, largest);
    // 64 servers found by lookups at once: all they may hold is their part of the pool and their
    // own parts; the user's own servers keep 64 MiB of the pool.
    EXPECT_EQ(limits.shared - limits.manualRoom + 64 * limits.ownPart, size_t{192} << 20);
    EXPECT_EQ(limits.manualRoom, size_t{64} << 20);
}

// 64 found servers each reading the largest frame they may send: together they stop at their part
// of the pool, and a server of the user's own list still reads a 50 MiB message at once.
TEST(ReceiveQueueBudget, AFoundCrowdLeavesTheRoomOfTheUsersOwnServers) {
    ReceiveQueueBudget budget(ReceiveQueueBudget::kDefaultLimits);
    const ReceiveQueueBudget::Limits& limits = budget.limits();
    const size_t bomb = ReceiveQueueBudget::frameCharge({200000, MAX_MESSAGE_SIZE});
    std::vector<Account> crowd(64);
    int reading = 0;
    for (Account& account : crowd) {
        reading += budget.takeNow(account, bomb) ? 1 : 0;
    }
    EXPECT_EQ(reading, 2);
    EXPECT_LE(budget.sharedInUse(), limits.shared - limits.manualRoom);
    Account own(QueueBudget::Kind::manual);
    EXPECT_TRUE(budget.takeNow(own, ReceiveQueueBudget::frameCharge({200000, MAX_MESSAGE_SIZE})));
    for (Account& account : crowd) {
        budget.close(account);
    }
    budget.close(own);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

// One queue: up to its bound, a message alone always; beyond, the taker waits for a give-back.
TEST(ReceiveQueueBudget, OneQueueWaitsAtItsBoundUntilItsDispatchGivesBack) {
    ReceiveQueueBudget budget({10, 10, 100});
    Account account;
    EXPECT_TRUE(budget.take(account, 6));
    EXPECT_TRUE(budget.take(account, 4));
    EXPECT_EQ(budget.queued(account), 10u);
    auto pending = takeLater(budget, account, 1);
    EXPECT_TRUE(waits(pending));
    budget.giveBack(account, 6);
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(budget.queued(account), 5u);
    budget.giveBack(account, 5);
    EXPECT_TRUE(budget.take(account, 40)) << "a message alone fits whatever its size";
    budget.close(account);
}

// Over all queues: beyond its own part each draws on the shared pool; a queue within its own
// part goes on while the pool is taken by others.
TEST(ReceiveQueueBudget, SharedPoolBoundsAllQueuesTogetherAndOwnPartsStayFree) {
    ReceiveQueueBudget budget(kSmall);
    Account a;
    Account b;
    Account c;
    EXPECT_TRUE(budget.take(a, 5));  // 2 own, 3 shared
    EXPECT_TRUE(budget.take(b, 5));  // 2 own, 3 shared: the pool is full
    EXPECT_EQ(budget.sharedInUse(), 6u);
    EXPECT_TRUE(budget.take(c, 2)) << "within its own part";
    auto pending = takeLater(budget, c, 1);
    EXPECT_TRUE(waits(pending));
    budget.giveBack(a, 1);  // one shared byte free
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(budget.sharedInUse(), 6u);
    EXPECT_EQ(budget.queued(a) + budget.queued(b) + budget.queued(c), 12u);  // 6 + 3 × 2
    budget.close(a);
    budget.close(b);
    budget.close(c);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

// A cancelled account's wait ends at once and later takes fail; close gives everything back and
// wakes those who waited for the pool.
TEST(ReceiveQueueBudget, CancelEndsTheWaitAndCloseGivesBack) {
    ReceiveQueueBudget budget(kSmall);
    Account holder;
    Account waiter;
    EXPECT_TRUE(budget.take(holder, 8));  // 2 own, the whole pool
    EXPECT_TRUE(budget.take(waiter, 2));
    auto cancelled = takeLater(budget, waiter, 3);
    EXPECT_TRUE(waits(cancelled));
    budget.cancel(waiter);
    ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());
    EXPECT_FALSE(budget.take(waiter, 1));
    EXPECT_EQ(budget.queued(waiter), 2u);

    Account other;
    EXPECT_TRUE(budget.take(other, 2));
    auto pending = takeLater(budget, other, 5);
    EXPECT_TRUE(waits(pending));
    budget.close(holder);
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    budget.close(waiter);
    budget.close(other);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

// Receivers and dispatchers of several queues at once (run under TSan): the bounds hold at every
// moment, and everything taken is given back.
TEST(ReceiveQueueBudget, ManyQueuesAtOnceNeverPassTheBounds) {
    constexpr ReceiveQueueBudget::Limits kLimits{64, 8, 96};
    ReceiveQueueBudget budget(kLimits);
    constexpr int kQueues = 6;
    struct Queue {
        Account account;
        std::mutex mutex;
        std::deque<size_t> sizes;
        bool done = false;
    };
    std::vector<Queue> queues(kQueues);
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int q = 0; q < kQueues; ++q) {
        threads.emplace_back([&, q] {  // the receiver
            std::mt19937 random(q);
            Queue& queue = queues[q];
            for (int i = 0; i < 3000; ++i) {
                const size_t bytes = 1 + random() % 20;
                if (!budget.take(queue.account, bytes) ||
                    budget.queued(queue.account) > kLimits.perConnection ||
                    budget.sharedInUse() > kLimits.shared) {
                    broken = true;
                }
                std::lock_guard<std::mutex> lock(queue.mutex);
                queue.sizes.push_back(bytes);
            }
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.done = true;
        });
        threads.emplace_back([&, q] {  // the dispatcher
            Queue& queue = queues[q];
            for (;;) {
                size_t bytes = 0;
                {
                    std::lock_guard<std::mutex> lock(queue.mutex);
                    if (queue.sizes.empty()) {
                        if (queue.done) {
                            return;
                        }
                    } else {
                        bytes = queue.sizes.front();
                        queue.sizes.pop_front();
                    }
                }
                if (bytes == 0) {
                    std::this_thread::yield();
                    continue;
                }
                budget.giveBack(queue.account, bytes);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

}  // namespace
}  // namespace kt
