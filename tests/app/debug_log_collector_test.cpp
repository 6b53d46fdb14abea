// The debug-log collections on their worker: each result reported from there, a request that
// waits replaced by a newer one, and a stop that ends a collection stuck on its system log (here a
// pipe nobody writes) at once, with no report and no file.
#include "app/debug_log_collector.h"
#include "file_text.h"
#include "temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kt {
namespace {

using Outcome = DebugLogCollection::Outcome;
using std::chrono::milliseconds;

constexpr milliseconds kBound{10000};

// What the worker reported, in order.
class Reports {
  public:
    void add(const DebugLogCollection& result) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
        changed_.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return results_.size() >= count; });
    }
    std::vector<DebugLogCollection> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DebugLogCollection> results_;
};

class DebugLogCollectorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        if (writer_ >= 0) {
            ::close(writer_);
        }
    }

    DebugLogCollector::Report reporter() {
        return [this](const DebugLogCollection& result) { reports_.add(result); };
    }
    // The system log becomes a pipe with a writer that sends nothing yet: a collection waits on
    // it until the test writes.
    void systemLogIsAQuietPipe() {
        ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
        writer_ = ::open(log_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
    }
    void send(const std::string& text) {
        ASSERT_EQ(::write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void endSystemLog() {
        ::close(writer_);
        writer_ = -1;
    }
    // True once the collection made its file beside the output's name: it is reading.
    bool draftAppears() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
                if (entry.path().filename().string().find(".new-") != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
    std::vector<std::string> entries() const { return folder_.entries(); }
    std::string output() const { return test::readFile(out_); }

    test::TempFolder folder_{"/tmp/kt-collector-"};
    const std::string dir_ = folder_.path();
    const std::string log_ = dir_ + "/syslog";
    const std::string out_ = dir_ + "/driver.log";
    int writer_ = -1;
    Reports reports_;
};

TEST_F(DebugLogCollectorTest, EachResultIsReportedFromTheWorker) {
    std::ofstream(log_) << "A, 1\nx\nA, 0\n";
    DebugLogCollector collector(log_, out_, milliseconds(0), reporter());
    ASSERT_TRUE(collector.request("A"));
    ASSERT_TRUE(reports_.waitFor(1));
    ASSERT_TRUE(collector.request("none"));
    ASSERT_TRUE(reports_.waitFor(2));
    collector.stop();
    const auto results = reports_.all();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, Outcome::Collected);
    EXPECT_EQ(results[0].lines, 3u);
    EXPECT_EQ(results[1].outcome, Outcome::NothingBetweenMarkers);
    EXPECT_FALSE(collector.request("A")) << "nothing after stop";
}

TEST_F(DebugLogCollectorTest, ANewerRequestReplacesTheOneThatWaits) {
    systemLogIsAQuietPipe();
    DebugLogCollector collector(log_, out_, milliseconds(0), reporter());
    ASSERT_TRUE(collector.request("A"));
    send("A, 1\n");
    ASSERT_TRUE(draftAppears());  // A is under way
    ASSERT_TRUE(collector.request("B"));
    ASSERT_TRUE(collector.request("C"));
    // The next collection reads a system log with both later periods.
    std::ofstream(log_ + ".next") << "B, 1\nb\nB, 0\nC, 1\nc\nC, 0\n";
    ASSERT_EQ(::rename((log_ + ".next").c_str(), log_.c_str()), 0);
    send("a\nA, 0\n");
    endSystemLog();
    ASSERT_TRUE(reports_.waitFor(2));
    collector.stop();
    const auto results = reports_.all();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, Outcome::Collected);  // A
    EXPECT_EQ(results[1].outcome, Outcome::Collected);  // C; B was replaced
    EXPECT_EQ(output(), "C, 1\nc\nC, 0\n");
}

TEST_F(DebugLogCollectorTest, StopEndsACollectionWaitingOnItsSystemLog) {
    systemLogIsAQuietPipe();
    DebugLogCollector collector(log_, out_, milliseconds(0), reporter());
    ASSERT_TRUE(collector.request("A"));
    send("A, 1\nsnooped\n");
    ASSERT_TRUE(draftAppears());
    const auto start = std::chrono::steady_clock::now();
    collector.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    EXPECT_TRUE(reports_.all().empty());
    EXPECT_EQ(entries(), std::vector<std::string>{"syslog"}) << "no file, no part of one";
}

TEST_F(DebugLogCollectorTest, StopEndsTheSettleWait) {
    std::ofstream(log_) << "A, 1\nx\nA, 0\n";
    DebugLogCollector collector(log_, out_, std::chrono::hours(1), reporter());
    ASSERT_TRUE(collector.request("A"));
    const auto start = std::chrono::steady_clock::now();
    collector.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    EXPECT_TRUE(reports_.all().empty());
    EXPECT_FALSE(std::filesystem::exists(out_));
}

}  // namespace
}  // namespace kt
