#include "foundation/log/server_log_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"

namespace kt {
namespace {

using Clock = ServerLogBudget::Clock;
using Kind = QueueBudget::Kind;
using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point{} + 1h;
constexpr size_t kRoomyBytes = size_t{1} << 30;

// Limits in lines, with bytes to spare.
ServerLogBudget::Limits lineLimits(size_t perConnection, size_t ownPart, size_t shared,
                                   size_t manualRoom) {
    return {{perConnection, ownPart, shared, manualRoom},
            {kRoomyBytes, kRoomyBytes, kRoomyBytes, 0}};
}

// How many of `count` lines `share` has logged at `now`.
int admitted(ServerLogBudget::Share& share, int count, Clock::time_point now = kStart) {
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        taken += share.admit("line " + std::to_string(i), now) ? 1 : 0;
    }
    return taken;
}

wxString repeated(char c, size_t count) {
    return wxString::FromUTF8(std::string(count, c));
}

std::vector<std::unique_ptr<ServerLogBudget::Share>> shares(ServerLogBudget& budget, Kind kind,
                                                            int count, uint16_t firstId = 1) {
    std::vector<std::unique_ptr<ServerLogBudget::Share>> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(std::make_unique<ServerLogBudget::Share>(
            budget, kind, static_cast<uint16_t>(firstId + i)));
    }
    return made;
}

// One server: its lines up to its cap in a minute, the rest not logged; the next minute it
// starts from nothing again.
TEST(ServerLogBudget, OneServerLogsUpToItsCapAMinute) {
    test::LogLines log;
    ServerLogBudget budget(lineLimits(4, 2, 100, 0));
    ServerLogBudget::Share share(budget, Kind::found, 7);
    EXPECT_EQ(admitted(share, 10, kStart), 4);
    EXPECT_EQ(admitted(share, 10, kStart + 59s), 0);
    EXPECT_EQ(admitted(share, 10, kStart + 60s), 4);
}

// A crowd of servers found by lookups: each has its own part, together they take no more of the
// pool than what is not kept for the user's own servers; a server of the user's own list then
// still has its own part and the room. The servers found later still have their own parts.
TEST(ServerLogBudget, FoundServersTogetherLeaveTheManualRoomAndEachOneItsOwnPart) {
    test::LogLines log;
    ServerLogBudget budget(lineLimits(10, 1, 20, 8));
    auto crowd = shares(budget, Kind::found, 30);
    int crowdLines = 0;
    for (auto& share : crowd) {
        crowdLines += admitted(*share, 10);
    }
    EXPECT_EQ(crowdLines, 30 * 1 + (20 - 8));
    ServerLogBudget::Share manual(budget, Kind::manual, 100);
    EXPECT_EQ(admitted(manual, 10), 1 + 8);
    ServerLogBudget::Share late(budget, Kind::found, 101);
    EXPECT_EQ(admitted(late, 10), 1);
    // A new minute: the pool is free again, for the found servers as before.
    EXPECT_EQ(admitted(*crowd[0], 10, kStart + 61s), 10);
}

// Servers found by lookups that come and go, each logging as much as it may and leaving: what each
// took stays counted until the minute ends, and their own parts together are bounded, so however
// many come in a minute they log no more than the pool's found part and that many own parts. A
// server of the user's own list still has its own part and the room; the next minute starts anew.
TEST(ServerLogBudget, ServersThatComeAndGoTakeNoMoreInAMinute) {
    test::LogLines log;
    ServerLogBudget::Limits limits = lineLimits(10, 2, 6, 2);
    limits.foundOwnParts = 3;
    ServerLogBudget budget(limits);
    int churned = 0;
    for (int i = 0; i < 20; ++i) {
        ServerLogBudget::Share share(budget, Kind::found, static_cast<uint16_t>(i + 1));
        churned += admitted(share, 10);
    }
    EXPECT_EQ(churned, 3 * 2 + (6 - 2));
    ServerLogBudget::Share manual(budget, Kind::manual, 100);
    EXPECT_EQ(admitted(manual, 10), 2 + 2);
    ServerLogBudget::Share next(budget, Kind::found, 101);
    EXPECT_EQ(admitted(next, 10, kStart + 61s), 2 + (6 - 2));
}

// Bytes as the log writes each line: control characters escaped, and the date, time and level.
TEST(ServerLogBudget, BytesCountEachLineAsTheLogWritesIt) {
    EXPECT_EQ(ServerLogBudget::lineBytes("abc"), 3 + ServerLogBudget::kLineOverheadBytes);
    EXPECT_EQ(ServerLogBudget::lineBytes("a\x01\n"),
              1 + 4 + 2 + ServerLogBudget::kLineOverheadBytes);
    EXPECT_EQ(ServerLogBudget::lineBytes(wxString::FromUTF8("\xC3\xA9")),
              2 + ServerLogBudget::kLineOverheadBytes);

    test::LogLines log;
    const size_t line = ServerLogBudget::lineBytes(repeated('x', 100));
    // Found servers: 2 lines each their own, 3 more out of the pool.
    ServerLogBudget budget({{1000, 1000, 1000, 0}, {1000 * line, 2 * line, 3 * line, 0}});
    auto crowd = shares(budget, Kind::found, 3);
    int logged = 0;
    for (auto& share : crowd) {
        for (int i = 0; i < 10; ++i) {
            logged += share->admit(repeated('x', 100), kStart) ? 1 : 0;
        }
    }
    EXPECT_EQ(logged, 3 * 2 + 3);
    // A line of control characters costs four times its length.
    ServerLogBudget::Share other(budget, Kind::found, 9);
    EXPECT_TRUE(other.admit(repeated('x', 25), kStart));
    EXPECT_FALSE(other.admit(repeated('\x02', 50), kStart));
    EXPECT_TRUE(other.admit(repeated('x', 50), kStart));
}

// Lines not logged are counted over all servers: the first at once, the rest at most once a
// minute with their number, and at once when the last share goes.
TEST(ServerLogBudget, LinesNotLoggedAreCountedInOneLineAMinute) {
    test::LogLines log;
    const std::string report = "W Servers sent more than the log takes from them: ";
    {
        ServerLogBudget budget(lineLimits(1, 1, 0, 0));
        auto crowd = shares(budget, Kind::found, 3, 20);
        for (auto& share : crowd) {
            EXPECT_EQ(admitted(*share, 5, kStart), 1);
        }
        EXPECT_TRUE(budget.holdsRefused());
        budget.reportRefused(kStart + 59s);
        EXPECT_EQ(log.containing(report),
                  (std::vector<std::string>{
                      report + "1 line(s) not logged since the last report, "
                               "the latest of connection 20",
                  }));
        budget.reportRefused(kStart + 60s);
        EXPECT_FALSE(budget.holdsRefused());
        EXPECT_EQ(admitted(*crowd[1], 3, kStart + 61s), 1);  // a new minute
        crowd.pop_back();
        crowd.pop_back();
        EXPECT_EQ(log.containing(report).size(), 2u);
        crowd.clear();  // the last one went: its count at once
    }
    EXPECT_EQ(
        log.containing(report),
        (std::vector<std::string>{
            report + "1 line(s) not logged since the last report, the latest of connection 20",
            report + "11 line(s) not logged since the last report, the latest of connection 22",
            report + "2 line(s) not logged since the last report, the latest of connection 21",
        }));
}

// Servers logging from many threads at once: never more than the bound, every line either taken
// or counted once.
TEST(ServerLogBudget, ManyThreadsNeverPassTheBound) {
    test::LogLines log;
    ServerLogBudget budget({{50, 5, 200, 40}, {kRoomyBytes, kRoomyBytes, kRoomyBytes, 0}});
    auto crowd = shares(budget, Kind::found, 16);
    auto own = shares(budget, Kind::manual, 2, 100);
    std::atomic<int> crowdLines{0};
    std::atomic<int> ownLines{0};
    std::vector<std::thread> threads;
    for (auto& share : crowd) {
        threads.emplace_back([&, s = share.get()] { crowdLines += admitted(*s, 100); });
    }
    for (auto& share : own) {
        threads.emplace_back([&, s = share.get()] { ownLines += admitted(*s, 25); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(crowdLines.load(), 16 * 5 + (200 - 40));
    EXPECT_EQ(ownLines.load(), 2 * 25);  // their own parts and the room kept for them
}

}  // namespace
}  // namespace kt
