/*
 * Checks how kernel release strings become major and minor numbers and whether they count as 4.13
 * or later, how a version is read through the uname call (a failing fake and the running kernel),
 * and how a file-system root maps absolute paths. It then runs real shell commands through the
 * system command runner and its time-limited form. These checks cover the exit status, the merged
 * stdout and stderr, the output cap, and the killing of a command that is past its time along with
 * what it started.
 */
#include "driver/kernel_platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <string>

#include "kernel_fakes.h"

namespace kt {
namespace {

// One parsed release: the text, the major and minor numbers expected from it, and whether it
// should count as 4.13 or later.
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

// Only the major and minor numbers decide the judgement: "4.12.14" is before 4.13 and "4.13.0" is
// not. Text with no leading number ("abc", "", ".13.0") yields 0.0, with no minor read either. A
// major too large for int, as in "99999999999.1", is held at 2147483647 and still parsed with its
// minor of 1.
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
    // The fake returns false with EFAULT in place of a release, so reading the version must fail.
    EXPECT_FALSE(readKernelVersion(failing, v));
    // EFAULT is errno 14, so the single error line carries that number and its strerror text.
    EXPECT_EQ(log.errors, std::vector<std::string>{"Error 14 calling uname, Bad address"});
}

TEST(KernelVersionRead, RunningKernelHasAVersion) {
    KernelVersionNumbers v;
    // This goes through the platform's real version source, so it depends on the machine running
    // the tests.
    ASSERT_TRUE(readKernelVersion(KernelPlatform::system().version, v));
    EXPECT_GT(v.kernelMajor, 0);
}

TEST(SysfsRootPaths, AbsolutePathsLandBelowTheRoot) {
    // A default root leaves absolute paths unchanged. A given root is prefixed to them, and
    // trailing slashes on the root collapse so that no "//" appears.
    EXPECT_EQ(SysfsRoot().path("/sys/bus/platform/drivers"), "/sys/bus/platform/drivers");
    EXPECT_EQ(SysfsRoot("/tmp/r").path("/sys/x"), "/tmp/r/sys/x");
    EXPECT_EQ(SysfsRoot("/tmp/r//").path("/sys/x"), "/tmp/r/sys/x");
    EXPECT_EQ(KernelPlatform::system().root.path("/system/lib/modules/vhci-hcd.ko"),
              "/system/lib/modules/vhci-hcd.ko");
}

// The real shell, with what the command writes collected.
struct CaptureCase {
    const char* title;
    const char* command;
    int exitStatus;
    std::string output;
};

class CapturedCommand : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CapturedCommand, HandsBackStatusAndOutput) {
    const CaptureCase& c = GetParam();
    // The output starts as "stale" so that a capture that appended to it, rather than replacing
    // it, would fail the comparison.
    std::string output = "stale";
    const auto begin = std::chrono::steady_clock::now();
    const CommandRunner::Result result =
        KernelPlatform::system().commands.runCapturingOutput(c.command, output);
    const auto took = std::chrono::steady_clock::now() - begin;
    // An error of 0 means the runner itself worked; the command's own result is in the status.
    EXPECT_EQ(result.error, 0);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), c.exitStatus);
    EXPECT_EQ(output, c.output);
    // The three-second bound matters most for the background case, where "sleep 5" still holds the
    // output open after the shell exits.
    EXPECT_LT(took, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapturedCommand,
    ::testing::Values(
        CaptureCase{"both_streams", "echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        CaptureCase{"missing_command", "exec /nonexistent/modprobe vhci-hcd", 127,
                    "sh: 1: exec: /nonexistent/modprobe: not found\n"},
        CaptureCase{"input_is_the_null_device", "readlink /proc/self/fd/0", 0, "/dev/null\n"},
        CaptureCase{"long_output_is_cut", "head -c 100000 /dev/zero | tr '\\0' x", 0,
                    std::string(CommandRunner::kOutputLimit, 'x')},
        // A process left behind with the output open does not hold the caller.
        CaptureCase{"background_process_left_running", "echo said; sleep 5 & exit 4", 4, "said\n"}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return info.param.title; });

// A command past its time is ended with everything it started, whether it keeps its output open
// or closed it; what it said is kept.
TEST(CapturedCommandTimeLimit, ACommandPastItsTimeIsEndedWithWhatItStarted) {
    // The three commands differ in how they keep going: one sleeps with its output open, one
    // closes stdout and stderr first, and one waits on a background subshell. Each is given 300
    // ms.
    for (const char* command : {"echo waiting; sleep 600", "echo waiting; exec >&- 2>&-; sleep 600",
                                "echo waiting; (sleep 600; echo late) & wait"}) {
        SCOPED_TRACE(command);
        std::string output;
        const auto begin = std::chrono::steady_clock::now();
        const CommandRunner::Result result =
            runShellCapturingOutput(command, output, std::chrono::milliseconds(300));
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(result.timedOut);
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        // The status must show a SIGKILL, not a normal exit.
        EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
        // "late" must never appear, which shows the background subshell was ended with the shell.
        EXPECT_EQ(output, "waiting\n");
        // Five seconds against a 600-second sleep shows that nothing the command started keeps the
        // caller waiting.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST(CapturedCommandTimeLimit, ACommandWithinItsTimeIsNotTimedOut) {
    std::string output;
    const CommandRunner::Result result =
        runShellCapturingOutput("echo done", output, std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(output, "done\n");
}

}  // namespace
}  // namespace kt
