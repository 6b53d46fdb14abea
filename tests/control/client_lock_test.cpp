// The lock that says a client runs: one holder at a time, a second taker is told another holds
// it, the file goes with the holder, and a fork keeps it.
#include "control/client_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kt {
namespace {

class ClientLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/var/tmp/ktcl-lock-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/ktclient.lock";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    bool exists() const {
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ClientLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
    ClientLock first;
    EXPECT_EQ(first.take(path_), ClientLock::Outcome::Held);
    EXPECT_EQ(first.take(path_), ClientLock::Outcome::Held);  // held already
    ClientLock second;
    EXPECT_EQ(second.take(path_), ClientLock::Outcome::HeldByAnother);
    EXPECT_FALSE(second.held());
    second.release();  // not its file to remove
    EXPECT_TRUE(exists());

    first.release();
    EXPECT_FALSE(exists());
    EXPECT_EQ(second.take(path_), ClientLock::Outcome::Held);
    ClientLock moved(std::move(second));
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(first.take(path_), ClientLock::Outcome::HeldByAnother);
}

// A daemon takes the lock before its fork: the child keeps it once the parent is gone.
TEST_F(ClientLockTest, AForkedChildKeepsTheLockItsParentTook) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ClientLock lock;
        const bool held = lock.take(path_) == ClientLock::Outcome::Held;
        if (::fork() == 0) {  // the daemon: says whether the lock was taken, and its pid
            const pid_t self = held ? ::getpid() : 0;
            [[maybe_unused]] ssize_t n = ::write(ready[1], &self, sizeof self);
            ::sleep(30);
            ::_exit(0);
        }
        ::_exit(0);  // the parent goes without letting go
    }
    ::close(ready[1]);
    pid_t daemon = 0;
    ASSERT_EQ(::read(ready[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(daemon, 0);
    ClientLock other;
    EXPECT_EQ(other.take(path_), ClientLock::Outcome::HeldByAnother);
    ::kill(daemon, SIGKILL);
}

// Starts at once all find the path free and make a file: one made meanwhile must stay, or two
// starts each lock a file of their own.
TEST_F(ClientLockTest, TakersAtOnceLeaveOneHolder) {
    constexpr int kTakers = 8;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<ClientLock> locks(kTakers);
        std::atomic<int> held{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> takers;
        for (ClientLock& lock : locks) {
            takers.emplace_back([&lock, &held, &go, this] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (lock.take(path_) == ClientLock::Outcome::Held) {
                    ++held;
                }
            });
        }
        go = true;
        for (std::thread& taker : takers) {
            taker.join();
        }
        ASSERT_EQ(held.load(), 1) << "round " << round;
    }
}

TEST_F(ClientLockTest, ALockFileThatCannotBeMadeFails) {
    ClientLock lock;
    EXPECT_EQ(lock.take(dir_ + "/missing/ktclient.lock"), ClientLock::Outcome::Failed);
    EXPECT_NE(lock.error(), 0);
    EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace kt
