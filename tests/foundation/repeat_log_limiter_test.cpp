#include "foundation/log/repeat_log_limiter.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

using Clock = RepeatLogLimiter::Clock;
using std::chrono::seconds;

TEST(RepeatLogLimiter, FirstAtOnceThenAtMostOncePerIntervalWithTheCount) {
    RepeatLogLimiter limiter;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(limiter.due(start), 0u) << "nothing happened yet";
    EXPECT_EQ(limiter.note(start), 1u);
    EXPECT_EQ(limiter.note(start + seconds(1)), 0u);
    EXPECT_EQ(limiter.note(start + seconds(59)), 0u);
    EXPECT_EQ(limiter.due(start + seconds(59)), 0u);
    EXPECT_EQ(limiter.due(start + seconds(60)), 2u) << "held back ones get a line of their own";
    EXPECT_EQ(limiter.due(start + seconds(200)), 0u);
    EXPECT_EQ(limiter.note(start + seconds(200)), 1u) << "a quiet minute: at once again";
    EXPECT_EQ(limiter.note(start + seconds(230)), 0u);
    EXPECT_EQ(limiter.note(start + seconds(261)), 2u);
}

TEST(RepeatLogLimiter, IntervalCanBeChosen) {
    RepeatLogLimiter limiter(seconds(5));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(limiter.note(start), 1u);
    EXPECT_EQ(limiter.note(start + seconds(4)), 0u);
    EXPECT_EQ(limiter.note(start + seconds(5)), 2u);
}

}  // namespace
}  // namespace kt
