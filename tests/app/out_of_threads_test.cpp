// Out of threads (a task limit, as a service manager sets one): the application's helpers that
// start a thread on demand refuse that one request, say so, leave nothing half done, and work
// again once threads can be had. None may throw into an event handler, which would end the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/bounded_wait.h"
#include "app/debug_log_collector.h"
#include "app/delayed_posts.h"
#include "app/exit_watchdog.h"
#include "log_lines.h"
#include "scoped_thread_limit.h"
#include "within.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::LogLines;
using test::ScopedThreadLimit;
using test::within;

TEST(OutOfThreads, DelayedPostsDropTheActionSayWhyOnceAndTryAgainLater) {
    LogLines log;
    DelayedPosts posts;
    std::atomic<int> runs{0};
    {
        ScopedThreadLimit limit;
        if (!limit.available()) {
            GTEST_SKIP() << "no pids cgroup to limit this thread's tasks";
        }
        EXPECT_FALSE(posts.scheduleOnce(7, 0ms, [&] { ++runs; }));
        EXPECT_FALSE(posts.pending(7));  // the key is free for the next try
        EXPECT_FALSE(posts.schedule(0ms, [&] { ++runs; }));
    }
    EXPECT_EQ(
        log.containing("A delayed action was dropped: its thread could not be started").size(), 1u);
    EXPECT_TRUE(posts.scheduleOnce(7, 0ms, [&] { ++runs; }));
    ASSERT_TRUE(within(3s, [&] { return runs.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);  // the dropped actions never run
}

TEST(OutOfThreads, ABoundedWaitThatCannotStartNeverCallsItsNextStep) {
    std::atomic<int> calls{0};
    BoundedWait wait;
    {
        ScopedThreadLimit limit;
        if (!limit.available()) {
            GTEST_SKIP() << "no pids cgroup to limit this thread's tasks";
        }
        EXPECT_FALSE(wait.start([] { return true; }, 1s, 10ms, [&](bool) { ++calls; }));
    }
    wait.cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(OutOfThreads, TheExitWatchdogSaysTheExitIsUnboundAndArmsAtTheNextRequest) {
    LogLines log;
    std::atomic<int> fired{0};
    ExitWatchdog watchdog(50ms, [&] { ++fired; });
    {
        ScopedThreadLimit limit;
        if (!limit.available()) {
            GTEST_SKIP() << "no pids cgroup to limit this thread's tasks";
        }
        watchdog.arm();
    }
    EXPECT_EQ(log.containing("E The exit has no time bound: its watch thread could not be started")
                  .size(),
              1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), 0);
    watchdog.arm();
    EXPECT_TRUE(within(3s, [&] { return fired.load() == 1; }));
    watchdog.disarm();
}

TEST(OutOfThreads, ADebugLogRequestThatCannotStartIsRefusedAndTheNextOneRuns) {
    std::atomic<int> reports{0};
    DebugLogCollector collector("/nonexistent/system-log", "/nonexistent/debug-log", 0ms,
                                [&](const DebugLogCollection&) { ++reports; });
    {
        ScopedThreadLimit limit;
        if (!limit.available()) {
            GTEST_SKIP() << "no pids cgroup to limit this thread's tasks";
        }
        EXPECT_FALSE(collector.request("1"));
    }
    EXPECT_TRUE(collector.request("2"));
    EXPECT_TRUE(within(3s, [&] { return reports.load() == 1; }));
    collector.stop();
    EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace kt
