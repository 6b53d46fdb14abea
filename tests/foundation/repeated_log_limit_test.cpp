#include "foundation/repeated_log_limit.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

using namespace std::chrono_literals;

// A flood of refusals: the first is logged at once, the rest wait for the interval and then come
// out as one line with their number; the clock is the caller's, so no test waits a minute.
TEST(RepeatedLogLimit, FirstAtOnceThenOneLineAMinuteWithTheCount) {
    RepeatedLogLimit limit;
    const auto start = RepeatedLogLimit::Clock::time_point{} + 1h;
    EXPECT_EQ(limit.count(start), 1u);
    for (int i = 1; i <= 4000; ++i) {
        ASSERT_EQ(limit.count(start + i * 10ms), 0u) << i;  // 40 s of refusals
    }
    EXPECT_EQ(limit.count(start + 59999ms), 0u);
    EXPECT_EQ(limit.count(start + 60s), 4002u);  // the 4001 held back and this one
    EXPECT_EQ(limit.count(start + 61s), 0u);
    // A quiet spell: the next refusal is logged at once, with what waited since the last line.
    EXPECT_EQ(limit.count(start + 10min), 2u);
    EXPECT_EQ(limit.count(start + 10min + 1s), 0u);
}

TEST(RepeatedLogLimit, IntervalIsTheCallersChoice) {
    RepeatedLogLimit limit(5s);
    const auto start = RepeatedLogLimit::Clock::time_point{} + 1h;
    EXPECT_EQ(limit.count(start), 1u);
    EXPECT_EQ(limit.count(start + 4s), 0u);
    EXPECT_EQ(limit.count(start + 5s), 2u);
}

}  // namespace
}  // namespace kt
