#include "driver/kernel_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kernel_fakes.h"

namespace kt {
namespace {

struct ReleaseCase {
    const char* release;
    int kernelMajor;
    int kernelMinor;
    bool from413;
};

class KernelRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(KernelRelease, ParsesMajorAndMinorAndJudges413) {
    const ReleaseCase& c = GetParam();
    const KernelVersionNumbers v = parseKernelRelease(c.release);
    EXPECT_EQ(v.kernelMajor, c.kernelMajor);
    EXPECT_EQ(v.kernelMinor, c.kernelMinor);
    EXPECT_EQ(isKernel413OrLater(v), c.from413);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelRelease,
    ::testing::Values(ReleaseCase{"5.15.0-91-generic", 5, 15, true},
                      ReleaseCase{"4.13.0", 4, 13, true}, ReleaseCase{"4.12.14", 4, 12, false},
                      ReleaseCase{"3.10.0", 3, 10, false}, ReleaseCase{"4.9.0", 4, 9, false},
                      ReleaseCase{"6.1.0-18-amd64", 6, 1, true}, ReleaseCase{"abc", 0, 0, false},
                      ReleaseCase{"", 0, 0, false}, ReleaseCase{".13.0", 0, 0, false},
                      ReleaseCase{"99999999999.1", 2147483647, 1, true}));

TEST(KernelVersionRead, FailedUnameIsLoggedAndReported) {
    test::FakeKernelVersion failing("", EFAULT);
    test::LogCapture log;
    KernelVersionNumbers v;
    EXPECT_FALSE(readKernelVersion(failing, v));
    EXPECT_EQ(log.errors, std::vector<std::string>{"Error 14 calling uname, Bad address"});
}

TEST(KernelVersionRead, RunningKernelHasAVersion) {
    KernelVersionNumbers v;
    ASSERT_TRUE(readKernelVersion(KernelPlatform::system().version, v));
    EXPECT_GT(v.kernelMajor, 0);
}

TEST(SysfsRootPaths, AbsolutePathsLandBelowTheRoot) {
    EXPECT_EQ(SysfsRoot().path("/sys/bus/platform/drivers"), "/sys/bus/platform/drivers");
    EXPECT_EQ(SysfsRoot("/tmp/r").path("/sys/x"), "/tmp/r/sys/x");
    EXPECT_EQ(SysfsRoot("/tmp/r//").path("/sys/x"), "/tmp/r/sys/x");
    EXPECT_EQ(KernelPlatform::system().root.path("/system/lib/modules/vhci-hcd.ko"),
              "/system/lib/modules/vhci-hcd.ko");
}

}  // namespace
}  // namespace kt
