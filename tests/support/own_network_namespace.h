// Runs the calling thread, and every thread it starts, in a network namespace of its own while
// the object lives; the thread returns to its previous namespace afterwards. For tests that use
// names that exist once per namespace (abstract AF_UNIX sockets) while CTest runs test cases side
// by side. Needs root. Only loopback exists inside, and it is down.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kt::test {

class OwnNetworkNamespace {
  public:
    OwnNetworkNamespace() : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(previous_, 0) << std::strerror(errno);
        entered_ = previous_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
        EXPECT_TRUE(entered_) << "unshare(CLONE_NEWNET): " << std::strerror(errno)
                              << " (tests run as root)";
    }
    ~OwnNetworkNamespace() {
        if (entered_ && ::setns(previous_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns back: " << std::strerror(errno);
        }
        if (previous_ >= 0) {
            ::close(previous_);
        }
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  private:
    int previous_;
    bool entered_ = false;
};

}  // namespace kt::test
