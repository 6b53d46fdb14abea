// The driver debug level: the exact shell command per level, with a marker that could never
// reach the shell as anything but text.
#include <gtest/gtest.h>

#include "driver/linux_client_driver.h"
#include "driver_fakes.h"
#include "foundation/records/app_requests.h"
#include "kernel_fakes.h"
#include "memory_application.h"

namespace kt {
namespace {

// Each case posts ID_SET_DRIVER_DEBUG_LEVEL through the application's event queue and compares
// only the newest command the fake runner received.
TEST(DriverDebugLevel, RunsTheCommandOfEachLevel) {
    test::MemoryApplication app;
    test::FakeConnectionSink sink;
    test::FakeKernelVersion version;
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    const KernelPlatform platform{SysfsRoot("/"), version, modules, commands};
    // The driver stays alive for the whole loop so that every posted event reaches it.
    LinuxClientDriver driver(DriverContext{app, sink, {}, {}}, platform);
    struct Case {
        uint8_t level;
        const char* marker;
        const char* command;
    };
    // Only level 1 says "on" and writes Y to usbfs_snoop; levels 0 and 2 both say "off" and write
    // N, and the level itself is logged after the marker. The last marker, with quotes, a
    // semicolon and $( ), is expected outside the double quotes and wrapped in single quotes, with
    // its own single quote written as '\''.
    const Case cases[] = {
        {1, "T",
         "logger \"ktcl debug on T, 1\";echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop"},
        {0, "T",
         "logger \"ktcl debug off T, 0\";echo \"N\" > /sys/module/usbcore/parameters/usbfs_snoop"},
        {2, "T",
         "logger \"ktcl debug off T, 2\";echo \"N\" > /sys/module/usbcore/parameters/usbfs_snoop"},
        {1, "1700000000000000",
         "logger \"ktcl debug on 1700000000000000, 1\";echo \"Y\" > "
         "/sys/module/usbcore/parameters/usbfs_snoop"},
        {1, "x\";reboot;\"$(id)'",
         "logger \"ktcl debug on \"'x\";reboot;\"$(id)'\\'''\", 1\";echo \"Y\" > "
         "/sys/module/usbcore/parameters/usbfs_snoop"},
    };
    for (const Case& c : cases) {
        SetDebugLevelPayload payload;
        payload.level = c.level;
        payload.marker = wxString::FromUTF8(c.marker);
        postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL, payload);
        // Draining dispatches the posted event, so the command has been run before the checks
        // below.
        test::drainEvents();
        // ASSERT ends the test here rather than calling back() on an empty vector.
        ASSERT_FALSE(commands.commands.empty());
        EXPECT_EQ(commands.commands.back(), c.command) << c.marker;
    }
}

TEST(DriverDebugLevel, AFailedCommandIsReportedOnStandardError) {
    test::MemoryApplication app;
    test::FakeConnectionSink sink;
    test::FakeKernelVersion version;
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    // A result of -1 with errno ENOENT (2 on Linux) marks a command that could not be run; the
    // report gives both the number and the system's text for it.
    commands.result = {-1, ENOENT};
    const KernelPlatform platform{SysfsRoot("/"), version, modules, commands};
    LinuxClientDriver driver(DriverContext{app, sink, {}, {}}, platform);
    SetDebugLevelPayload payload;
    payload.level = 1;
    payload.marker = "5";
    ::testing::internal::CaptureStderr();
    // Capture starts before the post, so the report written while events drain lands in the
    // captured text.
    postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL, payload);
    test::drainEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error 2 setting driver debug level, No such file or directory");
}

}  // namespace
}  // namespace kt
