// The one worker behind the application's delayed actions: order, one waiting action per key,
// and a stop that returns at once and runs nothing more.
#include "app/delayed_posts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kt {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds.
template <class Done>
bool waitFor(Done done, milliseconds bound = milliseconds(3000)) {
    // The deadline is fixed once, before the first check. A condition that never holds therefore
    // returns false after about `bound` instead of looping forever. Because `done` is tested
    // before the deadline, a condition that already holds returns true even with a zero bound.
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // Polls every 5 ms. The callers' conditions either read atomics or take the test's mutex
        // themselves, so this loop holds no lock.
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

TEST(DelayedPosts, ActionsRunOnceEachInTheOrderTheyFallDue) {
    DelayedPosts posts;
    std::mutex mutex;
    std::vector<int> ran;
    const auto record = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(n);
        };
    };
    // The actions are scheduled out of order (900, 0 and 450 ms), so a recorded order of 1, 2, 3
    // can only come from their due times.
    ASSERT_TRUE(posts.schedule(milliseconds(900), record(3)));
    ASSERT_TRUE(posts.schedule(milliseconds(0), record(1)));
    ASSERT_TRUE(posts.schedule(milliseconds(450), record(2)));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size() == 3;
    }));
    // Leaves time for a second run of any action to show up, since the vector must still hold
    // exactly three entries.
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(DelayedPosts, OneActionPerKeyWaitsAtATime) {
    DelayedPosts posts;
    std::atomic<int> runs{0};
    ASSERT_TRUE(posts.scheduleOnce(7, milliseconds(50), [&] { ++runs; }));
    // Key 7 already has an action waiting, so this one is refused and its +100 never counts. Key 8
    // is independent and is accepted.
    EXPECT_FALSE(posts.scheduleOnce(7, milliseconds(0), [&] { runs += 100; }));
    EXPECT_TRUE(posts.scheduleOnce(8, milliseconds(0), [] {}));
    EXPECT_TRUE(posts.pending(7));
    ASSERT_TRUE(waitFor([&] { return !posts.pending(7); }));
    EXPECT_TRUE(waitFor([&] { return runs == 1; }));
    // Once it ran, the key may wait again.
    EXPECT_TRUE(posts.scheduleOnce(7, milliseconds(0), [&] { ++runs; }));
    EXPECT_TRUE(waitFor([&] { return runs == 2; }));
}

TEST(DelayedPosts, CancelDropsOnlyTheWaitingActionOfItsKey) {
    DelayedPosts posts;
    std::atomic<int> runs{0};
    ASSERT_TRUE(posts.scheduleOnce(7, milliseconds(100), [&] { runs += 100; }));
    ASSERT_TRUE(posts.scheduleOnce(8, milliseconds(200), [&] { ++runs; }));
    EXPECT_TRUE(posts.cancel(7));
    EXPECT_FALSE(posts.pending(7));
    EXPECT_FALSE(posts.cancel(7)) << "nothing waits for it any more";
    EXPECT_FALSE(posts.cancel(9));
    // The key may wait again at once; the dropped action never runs.
    ASSERT_TRUE(posts.scheduleOnce(7, milliseconds(150), [&] { runs += 10; }));
    // 11 is the new key-7 action (+10) plus the key-8 action (+1). If the cancelled action had
    // run, the total would be 111.
    ASSERT_TRUE(waitFor([&] { return runs == 11; }));
    // Waits past every remaining due time, so a late run of the dropped action would still change
    // the count.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(runs, 11);
}

TEST(DelayedPosts, StopWhileAnActionWaitsReturnsAtOnceAndRunsNothing) {
    std::atomic<bool> ran{false};
    const auto started = Clock::now();
    {
        DelayedPosts posts;
        // Had stop waited for this 10 s due time, the 2 s check below would fail.
        ASSERT_TRUE(posts.schedule(milliseconds(10000), [&] { ran = true; }));
        std::this_thread::sleep_for(milliseconds(30));  // the worker waits for the action now
        posts.stop();
        EXPECT_FALSE(posts.schedule(milliseconds(0), [&] { ran = true; }));
        EXPECT_FALSE(posts.scheduleOnce(1, milliseconds(0), [&] { ran = true; }));
    }
    // The destructor ran at the closing brace, so the measured time covers both stop and
    // destruction.
    EXPECT_LT(Clock::now() - started, milliseconds(2000));
    EXPECT_FALSE(ran);
}

TEST(DelayedPosts, StopWaitsForTheActionThatRuns) {
    std::atomic<bool> finished{false};
    std::atomic<bool> running{false};
    DelayedPosts posts;
    ASSERT_TRUE(posts.schedule(milliseconds(0), [&] {
        running = true;
        std::this_thread::sleep_for(milliseconds(100));
        finished = true;
    }));
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    posts.stop();
    // The action sleeps 100 ms after setting `running`. Seeing `finished` true right after stop
    // returns shows that stop waits for an action that has already started.
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kt
