// How automatic use judges a device's uses and how long it waits after failures in a row: the
// wait table, and what ends a run of failures (a use that holds, a use by hand, a change of the
// switches, the device or its connection gone), on a clock the test moves.
#include "app/auto_use_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "app/delayed_posts.h"

namespace kt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Ending = AutoUseBackoff::Ending;

struct WaitRow {
    int retrySeconds;
    int failures;
    long long waitSeconds;
};

// Each row is retry delay, failures in a row and expected wait, all in seconds: the retry delay
// doubles per failure after the first and stops at 300 s. For example, retry 2 s with 8 failures
// gives 2·2^7 = 256 s, and with 9 gives 512, held to 300. A retry delay already above 300 s is
// kept as it is. Zero or fewer failures mean no wait.
TEST(AutoUseBackoff, TheWaitDoublesWithEachFailureInARowUpToFiveMinutes) {
    const WaitRow rows[] = {
        {2, 0, 0},
        {2, 1, 2},
        {2, 2, 4},
        {2, 3, 8},
        {2, 4, 16},
        {2, 8, 256},
        {2, 9, 300},
        {2, 64, 300},
        {1, 1, 1},
        {1, 9, 256},
        {1, 10, 300},
        {100, 2, 200},
        {100, 3, 300},
        {600, 1, 600},
        {600, 5, 600},  // a longer retry delay is kept
        {INT_MAX, 1, INT_MAX},
        {INT_MAX, 40, INT_MAX},
        {0, 1, 1},  // never less than a second
        {2, -1, 0},
    };
    for (const WaitRow& row : rows) {
        EXPECT_EQ(AutoUseBackoff::waitAfter(row.failures, seconds(row.retrySeconds)).count(),
                  row.waitSeconds)
            << "retry " << row.retrySeconds << " s, " << row.failures << " failures";
    }
}

// One step of a device's history; the clock moves `advanceMs` first.
enum class Op { Bound, Failed, Released, Freed, ByHand, SwitchChange, Gone, ConnectionClosed };

// One step of a device's history: the operation, applied after the test clock moves advanceMs
// milliseconds.
struct Step {
    Op op;
    int advanceMs = 0;
};

// One scripted history of kDevice and the outcome expected once every step has run.
struct HistoryRow {
    const char* name;
    std::vector<Step> steps;
    Ending lastFreed;  // what the last Freed step reported
    int failures;      // in a row, at the end
    long long waitMs;  // what is left of the wait at the end (retry delay 2 s)
};

// The second argument of deviceKey is what forgetConnection matches: the ConnectionClosed step
// forgets connection 1, and deviceKey(7, 2) keeps its failure.
const uint64_t kDevice = deviceKey(7, 1);

// In the_wait_runs_from_the_last_failure, the first Freed at 0 ms is failure 1, with a 2000 ms
// wait. The second Freed, at 1500 ms, follows no bound use, so it adds nothing and 500 ms remain.
// The ten-second rows show that a use bound for 10000 ms counts as held and clears the row.
const HistoryRow kHistories[] = {
    {"nothing_happened", {}, Ending::None, 0, 0},
    {"freed_without_a_bound_use_is_no_failure", {{Op::Freed}}, Ending::None, 0, 0},
    {"stream_ended_at_once", {{Op::Bound}, {Op::Freed, 50}}, Ending::Failed, 1, 2000},
    {"two_in_a_row_wait_twice_as_long",
     {{Op::Bound}, {Op::Freed, 50}, {Op::Bound, 2000}, {Op::Freed, 50}},
     Ending::Failed,
     2,
     4000},
    {"failed_binds_count_too", {{Op::Failed}, {Op::Failed}, {Op::Failed}}, Ending::None, 3, 8000},
    {"binds_and_short_uses_make_one_row",
     {{Op::Failed}, {Op::Bound, 2000}, {Op::Freed, 9999}},
     Ending::Failed,
     2,
     4000},
    {"the_wait_runs_from_the_last_failure",
     {{Op::Bound}, {Op::Freed}, {Op::Freed, 1500}},
     Ending::None,
     1,
     500},
    {"the_wait_runs_out", {{Op::Bound}, {Op::Freed}, {Op::Freed, 2000}}, Ending::None, 1, 0},
    {"ten_seconds_bound_holds_and_starts_over",
     {{Op::Failed}, {Op::Failed}, {Op::Bound}, {Op::Freed, 10000}},
     Ending::Held,
     0,
     0},
    {"a_use_that_holds_then_one_that_does_not",
     {{Op::Failed}, {Op::Failed}, {Op::Bound}, {Op::Freed, 10000}, {Op::Bound}, {Op::Freed}},
     Ending::Failed,
     1,
     2000},
    {"released_by_this_client_is_no_failure",
     {{Op::Failed}, {Op::Bound, 2000}, {Op::Released, 100}, {Op::Freed, 100}},
     Ending::None,
     1,
     0},
    {"a_use_by_hand_starts_over", {{Op::Failed}, {Op::Failed}, {Op::ByHand}}, Ending::None, 0, 0},
    {"a_use_by_hand_that_does_not_hold_is_the_first_failure",
     {{Op::Failed}, {Op::Failed}, {Op::Failed}, {Op::ByHand}, {Op::Bound}, {Op::Freed, 100}},
     Ending::Failed,
     1,
     2000},
    {"a_switch_change_starts_over",
     {{Op::Failed}, {Op::Failed}, {Op::SwitchChange}},
     Ending::None,
     0,
     0},
    {"a_use_bound_across_a_switch_change_is_still_judged",
     {{Op::Failed}, {Op::Bound}, {Op::SwitchChange}, {Op::Freed, 100}},
     Ending::Failed,
     1,
     2000},
    {"gone_starts_over", {{Op::Failed}, {Op::Failed}, {Op::Gone}}, Ending::None, 0, 0},
    {"its_connection_closed", {{Op::Failed}, {Op::ConnectionClosed}}, Ending::None, 0, 0},
};

class History : public ::testing::TestWithParam<HistoryRow> {};

TEST_P(History, DecidesTheFailuresInARowAndTheWait) {
    const HistoryRow& row = GetParam();
    AutoUseBackoff::Clock::time_point now{};
    // The backoff reads time only through this function, so each step's advanceMs moves the clock
    // exactly and no test waits in real time.
    AutoUseBackoff backoff([&now] { return now; });
    // Another device and another connection: nothing of theirs may change.
    const uint64_t neighbour = deviceKey(8, 1);
    const uint64_t otherConnection = deviceKey(7, 2);
    // The neighbour and the other connection each start with one failure. After every history they
    // must still have it, which shows that kDevice's steps touched no other key.
    backoff.failed(neighbour);
    backoff.failed(otherConnection);
    Ending lastFreed = Ending::None;
    for (const Step& step : row.steps) {
        now += milliseconds(step.advanceMs);
        switch (step.op) {
            case Op::Bound:
                backoff.bound(kDevice);
                break;
            case Op::Failed:
                backoff.failed(kDevice);
                break;
            case Op::Released:
                backoff.released(kDevice);
                break;
            case Op::Freed:
                lastFreed = backoff.freed(kDevice);
                break;
            case Op::ByHand:
            case Op::Gone:
                backoff.startOver(kDevice);
                break;
            case Op::SwitchChange: {
                // startAllOver clears every key and names those that were waiting. The neighbour
                // must be among them, and it and the other connection are failed again so that the
                // final checks hold.
                const std::vector<uint64_t> waiting = backoff.startAllOver();
                EXPECT_NE(std::find(waiting.begin(), waiting.end(), neighbour), waiting.end());
                backoff.failed(neighbour);  // back to where the neighbour was
                backoff.failed(otherConnection);
                break;
            }
            // Forgetting connection 1 also drops the neighbour, deviceKey(8, 1), so its one
            // failure is restored; deviceKey(7, 2) is left alone.
            case Op::ConnectionClosed:
                backoff.forgetConnection(1);
                backoff.failed(neighbour);
                break;
        }
    }
    EXPECT_EQ(lastFreed, row.lastFreed);
    EXPECT_EQ(backoff.failuresInRow(kDevice), row.failures);
    EXPECT_EQ(backoff.remainingWait(kDevice, seconds(2)).count(), row.waitMs);
    EXPECT_EQ(backoff.failuresInRow(neighbour), 1);
    EXPECT_GE(backoff.failuresInRow(otherConnection), 1);
}

// Each instance is named after its row's name field, so a failing history is reported by name.
INSTANTIATE_TEST_SUITE_P(Table, History, ::testing::ValuesIn(kHistories),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that was bound but never failed has nothing to wait for, so it is not named. A second
// startAllOver finds nothing left.
TEST(AutoUseBackoff, ASwitchChangeNamesTheDevicesThatWaitedAfterFailures) {
    AutoUseBackoff::Clock::time_point now{};
    AutoUseBackoff backoff([&now] { return now; });
    backoff.failed(deviceKey(7, 1));
    backoff.bound(deviceKey(8, 1));  // in use, never failed: nothing to wait for
    std::vector<uint64_t> waiting = backoff.startAllOver();
    EXPECT_EQ(waiting, std::vector<uint64_t>{deviceKey(7, 1)});
    EXPECT_TRUE(backoff.startAllOver().empty());
}

// The wait is computed from the retry delay passed at query time, not the one in force when the
// failure happened.
TEST(AutoUseBackoff, TheRemainingWaitFollowsTheRetryDelayOfTheMoment) {
    AutoUseBackoff::Clock::time_point now{};
    AutoUseBackoff backoff([&now] { return now; });
    backoff.failed(kDevice);
    backoff.failed(kDevice);
    now += milliseconds(1000);
    // Two failures with a 2 s retry delay wait 4000 ms; 1000 ms have passed, so 3000 ms remain.
    EXPECT_EQ(backoff.remainingWait(kDevice, seconds(2)), milliseconds(3000));
    // With a 10 s retry delay the same two failures wait 20000 ms, less the 1000 ms gone, giving
    // 19000 ms.
    EXPECT_EQ(backoff.remainingWait(kDevice, seconds(10)), milliseconds(19000));
}

}  // namespace
}  // namespace kt
