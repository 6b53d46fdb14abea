#include "foundation/log/repeat_log_limiter.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kt {
namespace {

using Clock = RepeatLogLimiter::Clock;
using namespace std::chrono_literals;

// A flood of refusals: the first is logged at once, the rest wait for the interval and then come
// out as one line with their number; the clock is the caller's, so no test waits a minute.
TEST(RepeatLogLimiter, FirstAtOnceThenOneLineAMinuteWithTheCount) {
    RepeatLogLimiter limiter;
    const auto start = Clock::time_point{} + 1h;
    EXPECT_EQ(limiter.note(start), 1u);
    for (int i = 1; i <= 4000; ++i) {
        ASSERT_EQ(limiter.note(start + i * 10ms), 0u) << i;  // 40 s of refusals
    }
    EXPECT_EQ(limiter.note(start + 59999ms), 0u);
    EXPECT_EQ(limiter.note(start + 60s), 4002u);  // the 4001 held back and this one
    EXPECT_EQ(limiter.note(start + 61s), 0u);
    // A quiet spell: the next refusal is logged at once, with what waited since the last line.
    EXPECT_EQ(limiter.note(start + 10min), 2u);
    EXPECT_EQ(limiter.note(start + 10min + 1s), 0u);
}

// Refusals held back when the flood stops get a line of their own once the interval has passed.
TEST(RepeatLogLimiter, HeldBackOnesAreDueAfterTheInterval) {
    RepeatLogLimiter limiter;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(limiter.due(start), 0u) << "nothing happened yet";
    EXPECT_EQ(limiter.note(start), 1u);
    EXPECT_EQ(limiter.note(start + 1s), 0u);
    EXPECT_EQ(limiter.note(start + 59s), 0u);
    EXPECT_EQ(limiter.due(start + 59s), 0u);
    EXPECT_EQ(limiter.due(start + 60s), 2u) << "held back ones get a line of their own";
    EXPECT_EQ(limiter.due(start + 200s), 0u);
    EXPECT_EQ(limiter.note(start + 200s), 1u) << "a quiet minute: at once again";
    EXPECT_EQ(limiter.note(start + 230s), 0u);
    EXPECT_EQ(limiter.note(start + 261s), 2u);
}

TEST(RepeatLogLimiter, IntervalIsTheCallersChoice) {
    RepeatLogLimiter limiter(5s);
    const auto start = Clock::time_point{} + 1h;
    EXPECT_EQ(limiter.note(start), 1u);
    EXPECT_EQ(limiter.note(start + 4s), 0u);
    EXPECT_EQ(limiter.note(start + 5s), 2u);
}

// A handful a minute: the first few of each interval are lines of their own, the rest are held
// and come out with the next line after the interval (or at once, taken by an owner that goes).
TEST(RepeatLogLimiter, AHandfulPerIntervalThenTheCount) {
    RepeatLogLimiter limiter(1min, 3);
    const auto start = Clock::time_point{} + 1h;
    EXPECT_EQ(limiter.note(start), 1u);
    EXPECT_EQ(limiter.note(start + 10s), 1u);
    EXPECT_EQ(limiter.note(start + 20s), 1u);
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(limiter.note(start + 20s + i * 100ms), 0u) << i;
    }
    EXPECT_EQ(limiter.due(start + 59s), 0u);
    EXPECT_EQ(limiter.due(start + 60s), 100u) << "the interval counts from its first line";
    EXPECT_EQ(limiter.note(start + 61s), 1u);
    EXPECT_EQ(limiter.note(start + 62s), 1u) << "the line that was due was one of three";
    EXPECT_EQ(limiter.note(start + 63s), 0u);
    EXPECT_EQ(limiter.note(start + 64s), 0u);
    EXPECT_EQ(limiter.takeHeld(), 2u) << "at once, whatever the interval";
    EXPECT_EQ(limiter.takeHeld(), 0u);
    EXPECT_EQ(limiter.due(start + 10min), 0u);
}

// Threads that refuse at once: exactly one line at first, and every refusal is counted once in
// the lines (the first and the one that is due later).
TEST(RepeatLogLimiter, ManyThreadsEachRefusalCountedOnce) {
    RepeatLogLimiter limiter;
    const auto start = Clock::time_point{} + 1h;
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::atomic<uint64_t> logged{0};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (const uint64_t count = limiter.note(start + 1ms)) {
                    logged += count;
                    ++lines;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(logged.load(), 1u);
    EXPECT_EQ(limiter.due(start + 2min), uint64_t{kThreads} * kEach - 1);
}

// Records what reaches the log on this thread ("E: " errors, "M: " messages).
class LineCapture : public wxLog {
  public:
    LineCapture() : previous_((wxLog::FlushActive(), wxLog::SetActiveTarget(this))) {}
    ~LineCapture() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::string> lines;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        lines.push_back((level == wxLOG_Error ? "E: " : "M: ") + text.utf8_string());
    }

  private:
    wxLog* previous_;
};

// The line that is due carries the latest text (at its level) and how many it stands for.
TEST(LimitedLogLine, FirstAtOnceThenTheLatestWithTheCount) {
    LineCapture capture;
    LimitedLogLine line;
    const auto start = Clock::time_point{} + 1h;
    line.log(wxLOG_Message, "peer 1 failed", start);
    for (int i = 2; i <= 40; ++i) {
        line.log(wxLOG_Message, wxString::Format("peer %d failed", i), start + i * 1s);
    }
    line.flush(start + 59s);
    line.log(wxLOG_Error, "peer 41 failed badly", start + 59s);
    line.flush(start + 60s);  // the held ones get a line of their own
    line.flush(start + 200s);
    line.log(wxLOG_Message, "peer 42 failed", start + 200s);
    line.log(wxLOG_Message, "peer 43 failed", start + 201s);
    line.log(wxLOG_Message, "peer 44 failed", start + 260s);
    const std::string tail =
        " such lines since the last one logged; they are logged at most "
        "once a minute)";
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "M: peer 1 failed",
                                 "E: peer 41 failed badly (the latest of 40" + tail,
                                 "M: peer 42 failed",
                                 "M: peer 44 failed (the latest of 2" + tail,
                             }));
}

TEST(LimitedLogLine, NothingHeldBackLogsNothing) {
    LineCapture capture;
    LimitedLogLine line(5s);
    const auto start = Clock::time_point{} + 1h;
    line.flush(start);
    line.log(wxLOG_Message, "once", start);
    line.flush(start + 10s);
    line.flush(start + 20s);
    EXPECT_EQ(capture.lines, std::vector<std::string>{"M: once"});
}

// An owner's writer takes the lines that are due (it may bound them further); an owner that goes
// has the line it held written at once.
TEST(LimitedLogLine, DueLinesGoToTheOwnersWriterAndTheHeldOneAtTheEnd) {
    std::vector<std::string> written;
    LimitedLogLine line(1min, [&](wxLogLevel level, const wxString& text) {
        written.push_back(std::to_string(level) + " " + text.utf8_string());
    });
    const auto start = Clock::time_point{} + 1h;
    EXPECT_TRUE(line.log(wxLOG_Error, "first", start));
    EXPECT_FALSE(line.log(wxLOG_Warning, "second", start + 1s));
    EXPECT_FALSE(line.log(wxLOG_Error, "third", start + 2s));
    EXPECT_FALSE(line.flush(start + 3s));
    line.flushHeld();
    line.flushHeld();
    EXPECT_FALSE(line.flush(start + 2min));
    EXPECT_EQ(written, (std::vector<std::string>{
                           "1 first",
                           "1 third (the latest of 2 such lines since the last one logged; they "
                           "are logged at most once a minute)",
                       }));
}

}  // namespace
}  // namespace kt
