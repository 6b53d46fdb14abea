// While it lives, the process can open no further descriptor: its limit is lowered to the lowest
// free descriptor number, so every socket() or open() fails with EMFILE, as when a busy system
// runs out. For tests of a start that fails and is tried again. Process-wide: use it on a test's
// main thread while no other thread of the test opens anything.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kt::test {

class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        saved_ = ::getrlimit(RLIMIT_NOFILE, &limit_) == 0;
        EXPECT_TRUE(saved_) << std::strerror(errno);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowestFree, 0) << std::strerror(errno);
        if (!saved_ || lowestFree < 0) {
            return;
        }
        ::close(lowestFree);
        rlimit lowered = limit_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
    }
    ~DescriptorsExhausted() {
        if (saved_ && ::setrlimit(RLIMIT_NOFILE, &limit_) != 0) {
            ADD_FAILURE() << "restoring the descriptor limit: " << std::strerror(errno);
        }
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  private:
    rlimit limit_{};
    bool saved_ = false;
};

}  // namespace kt::test
