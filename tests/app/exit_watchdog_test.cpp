// The exit's time bound and the wait for the servers' releases: each fires once, in time, and
// never after it was stood down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/bounded_wait.h"
#include "app/exit_watchdog.h"
#include "within.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::within;

// A 2 s bound, armed at once; the second arm() at 1.5 s keeps the first deadline, so the single
// firing falls between 2 s and 3.5 s.
TEST(ExitWatchdog, FiresOnceWhenTheExitOutlivesTheBound) {
    std::atomic<int> fired{0};
    // Seconds, not milliseconds: a busy machine may wake a thread late by a good part of one.
    ExitWatchdog watchdog(2s, [&] { ++fired; });
    // Taken before arm(), so took can only run long; at least 2 s shows there was no early firing.
    const auto armedAt = Clock::now();
    watchdog.arm();
    std::this_thread::sleep_for(1500ms);
    watchdog.arm();  // a second request does not start the count again (that would end at 3.5 s)
    ASSERT_TRUE(within(30s, [&] { return fired.load() == 1; }));
    const auto took = Clock::now() - armedAt;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
    // A further 2 s is a full second bound: a count still at one shows a single firing.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fired.load(), 1);
}

// The 120 ms sleep is over twice the 50 ms bound, and the count is read only after the watchdog is
// destroyed at the closing brace.
TEST(ExitWatchdog, AnExitThatFinishesInTimeIsNeverEnded) {
    struct Case {
        const char* name;
        bool arm;
        bool armAfterDisarm;
    };
    for (const Case& c :
         {Case{"armed, then finished", true, false}, Case{"never armed", false, false},
          Case{"armed only after it finished", false, true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> fired{0};
        {
            ExitWatchdog watchdog(50ms, [&] { ++fired; });
            if (c.arm) {
                watchdog.arm();
            }
            watchdog.disarm();
            // An arm() after disarm() must stay stood down.
            if (c.armAfterDisarm) {
                watchdog.arm();
            }
            std::this_thread::sleep_for(120ms);
        }
        EXPECT_EQ(fired.load(), 0);
    }
}

TEST(BoundedWait, GoesOnAsSoonAsTheConditionHolds) {
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    std::atomic<bool> heldWhenCalled{false};
    BoundedWait wait;
    const auto begin = Clock::now();
    // The arguments are the condition, a 5 s patience, a 10 ms poll interval and the continuation,
    // which receives whether the condition held.
    ASSERT_TRUE(wait.start([&] { return released.load(); }, 5s, 10ms,
                           [&](bool held) {
                               heldWhenCalled = held;
                               ++calls;
                           }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 0);
    released = true;
    // One call with held true, long before the 5 s patience, shows that the condition ended the
    // wait.
    ASSERT_TRUE(within(1s, [&] { return calls.load() == 1; }));
    EXPECT_TRUE(heldWhenCalled.load());
    EXPECT_LT(Clock::now() - begin, 1s);
}

TEST(BoundedWait, GoesOnAfterItsPatienceWhenTheConditionNeverHolds) {
    std::atomic<int> calls{0};
    std::atomic<bool> heldWhenCalled{true};
    BoundedWait wait;
    const auto begin = Clock::now();
    wait.start([] { return false; }, 100ms, 10ms,
               [&](bool held) {
                   heldWhenCalled = held;
                   ++calls;
               });
    ASSERT_TRUE(within(2s, [&] { return calls.load() == 1; }));
    EXPECT_FALSE(heldWhenCalled.load());
    EXPECT_GE(Clock::now() - begin, 100ms);
}

TEST(BoundedWait, ACancelledWaitNeverGoesOn) {
    std::atomic<int> calls{0};
    {
        BoundedWait wait;
        wait.start([] { return false; }, 100ms, 10ms, [&](bool) { ++calls; });
        // Cancelled before its 100 ms patience; the sleep below outlasts it, so any late call
        // would be counted.
        wait.cancel();
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kt
