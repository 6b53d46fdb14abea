// A system whose kernel version cannot be read: a client driver started on it fails at its first
// step, before it opens anything. For tests of a start that fails and is tried again.
#pragma once

#include <cerrno>
#include <string>

#include "driver/kernel_platform.h"

namespace kt::test {

class UnreadableKernelVersion : public KernelVersion {
  public:
    bool release(std::string&, int& error) override {
        error = EPERM;
        return false;
    }
};

// The running system but for its kernel version.
struct UnreadableKernel {
    UnreadableKernelVersion version;
    KernelPlatform platform{SysfsRoot(), version, KernelPlatform::system().modules,
                            KernelPlatform::system().commands};
};

}  // namespace kt::test
