// SIGTERM leaves signal context through the watcher thread: seen while the thread that got it is
// busy, once per signal, and SIGPIPE no longer ends the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/termination_signal.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

// Started with standard input closed, the pipe must not take descriptor 0: the daemon later
// points 0 at /dev/null, and the watcher would then read end of file for ever.
TEST(TerminationSignal, ThePipeStaysClearOfTheStandardDescriptors) {
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::close(STDIN_FILENO), 0);
    const bool installed = TerminationSignal::install();
    const int next = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
    ASSERT_EQ(::dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
    ::close(savedInput);
    if (next != STDIN_FILENO && next >= 0) {
        ::close(next);
    }
    EXPECT_TRUE(installed);
    EXPECT_EQ(next, STDIN_FILENO) << "the signal pipe took descriptor 0";

    std::atomic<int> seen{0};
    TerminationSignal watcher;
    ASSERT_TRUE(watcher.startWatching([&] { ++seen; }));
    ASSERT_EQ(::raise(SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen, 1);
}

TEST(TerminationSignal, EachSigtermReachesTheWatcherWhileTheMainThreadIsBusy) {
    ASSERT_TRUE(TerminationSignal::install());
    std::mutex mutex;
    std::vector<std::thread::id> seenOn;
    TerminationSignal watcher;
    ASSERT_TRUE(watcher.startWatching([&] {
        std::lock_guard<std::mutex> lock(mutex);
        seenOn.push_back(std::this_thread::get_id());
    }));
    ASSERT_EQ(::raise(SIGTERM), 0);  // the process lives on: the handler took it
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Busy without giving the watcher anything: it sees both on its own.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (seenOn.size() >= 2 || std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    watcher.stopWatching();
    ASSERT_EQ(seenOn.size(), 2u);
    EXPECT_NE(seenOn[0], std::this_thread::get_id());
}

TEST(TerminationSignal, ASigtermBeforeTheWatcherStartsWaitsForIt) {
    ASSERT_TRUE(TerminationSignal::install());
    ASSERT_EQ(::raise(SIGTERM), 0);
    std::atomic<int> seen{0};
    TerminationSignal watcher;
    watcher.startWatching([&] { ++seen; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen.load(), 1);
}

TEST(TerminationSignal, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    ASSERT_TRUE(TerminationSignal::install());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

}  // namespace
}  // namespace kt
