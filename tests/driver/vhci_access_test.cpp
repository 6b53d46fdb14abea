/*
 * Checks LinuxClientDriver::isVhciAccessDenied against vhci_hcd's sysfs files in a temporary tree,
 * using a fake kernel version, module loader and command runner. Run as root, the first table
 * shows that the check picks the controller's names from the kernel release. It denies when the
 * driver directory, the names for that release, or the release itself is missing. A forked child
 * that drops to uid and gid 65534 then shows that file modes are judged with the process's
 * effective ids.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/linux_client_driver.h"
#include "kernel_fakes.h"

namespace kt {
namespace {

// Paths are relative to the tree's root. Releases 4.13 and 6.x in the table need the ".0"
// controller, while 4.9 and an unparsable release need the one without the suffix.
const char kDriverDir[] = "sys/bus/platform/drivers/vhci_hcd";
const char kNewController[] = "sys/devices/platform/vhci_hcd.0";
const char kOldController[] = "sys/devices/platform/vhci_hcd";

// The controller's files, owned by root, with the given modes.
void addController(const test::TempTree& tree, const std::string& controller, mode_t attach = 0644,
                   mode_t detach = 0644, mode_t status = 0644) {
    tree.writeFile(controller + "/attach", "", attach);
    tree.writeFile(controller + "/detach", "", detach);
    tree.writeFile(controller + "/status", "hub port sta spd dev      sockfd local_busid\n",
                   status);
}

// One row: which of the driver directory and the two controller layouts exist, the faked release
// string, and whether access should be denied.
struct AccessCase {
    const char* title;
    const char* release;
    bool driverDir;
    bool newNames;
    bool oldNames;
    bool denied;
};

class VhciAccessAsRoot : public ::testing::TestWithParam<AccessCase> {};

TEST_P(VhciAccessAsRoot, LooksAtTheNamesOfTheRunningKernel) {
    const AccessCase& c = GetParam();
    test::TempTree tree;
    if (c.driverDir) {
        tree.makeDir(kDriverDir);
    }
    if (c.newNames) {
        addController(tree, kNewController);
    }
    if (c.oldNames) {
        addController(tree, kOldController);
    }
    test::FakeKernelVersion version(c.release);
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    const KernelPlatform platform{SysfsRoot(tree.root()), version, modules, commands};
    EXPECT_EQ(LinuxClientDriver::isVhciAccessDenied(platform), c.denied);
    // The check only inspects files: it runs no command and loads no module.
    EXPECT_TRUE(commands.commands.empty());
    EXPECT_TRUE(modules.images.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VhciAccessAsRoot,
    ::testing::Values(AccessCase{"dot0_names_on_6x", "6.1.0-18-amd64", true, true, false, false},
                      AccessCase{"dot0_names_on_4_13", "4.13.0", true, true, false, false},
                      AccessCase{"driver_dir_missing", "6.1.0", false, true, false, true},
                      AccessCase{"only_old_names_on_6x", "6.1.0", true, false, true, true},
                      AccessCase{"old_names_on_4_9", "4.9.0", true, false, true, false},
                      AccessCase{"only_dot0_names_on_4_9", "4.9.0", true, true, false, true},
                      AccessCase{"unparsable_release_is_old", "abc", true, false, true, false},
                      AccessCase{"nothing_at_all", "6.1.0", false, false, false, true}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return info.param.title; });

TEST(VhciAccess, UnknownKernelVersionIsDenied) {
    test::TempTree tree;
    tree.makeDir(kDriverDir);
    addController(tree, kNewController);
    addController(tree, kOldController);
    // Both layouts exist, so the denial can only come from the version lookup failing; the faked
    // EFAULT appears as error 14 in the log.
    test::FakeKernelVersion failing("", EFAULT);
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    test::LogCapture log;
    const KernelPlatform platform{SysfsRoot(tree.root()), failing, modules, commands};
    EXPECT_TRUE(LinuxClientDriver::isVhciAccessDenied(platform));
    EXPECT_EQ(log.errors, std::vector<std::string>{"Error 14 calling uname, Bad address"});
}

// Runs the access check in a child that has dropped to uid/gid 65534 with no supplementary
// groups; returns '1' for denied, '0' for granted, or 'E'/'T' when the child could not tell.
char accessCheckAsNobody(const KernelPlatform& platform) {
    // The child's single answer byte comes back through this pipe; failing before the fork gives
    // 'E'.
    int fds[2];
    if (::pipe(fds) != 0) {
        return 'E';
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 'E';
    }
    if (child == 0) {
        ::close(fds[0]);
        // The child always writes one byte and then leaves through _exit, which skips the atexit
        // handlers and stdio flushing it inherited from the test process.
        char answer = 'E';
        // Groups and gid are dropped before the uid, since once the uid is no longer root they can
        // no longer be changed; any failure keeps 'E'.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            answer = LinuxClientDriver::isVhciAccessDenied(platform) ? '1' : '0';
        }
        (void)!::write(fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char answer = 'T';
    pollfd readable{fds[0], POLLIN, 0};
    // Waits up to 10000 ms. A timeout leaves 'T', and a readable pipe that yields no byte, because
    // the child closed it without writing, becomes 'E'.
    if (::poll(&readable, 1, 10000) == 1 && ::read(fds[0], &answer, 1) != 1) {
        answer = 'E';
    }
    ::close(fds[0]);
    // Only a child that never answered is killed; waitpid then reaps the child whatever the answer
    // was.
    if (answer == 'T') {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// One row: the modes of the attach, detach and status files, and the answer expected from
// accessCheckAsNobody.
struct NobodyCase {
    const char* title;
    mode_t attach;
    mode_t detach;
    mode_t status;
    char expected;
};

class VhciAccessAsNobody : public ::testing::TestWithParam<NobodyCase> {};

TEST_P(VhciAccessAsNobody, JudgesWithTheEffectiveIds) {
    const NobodyCase& c = GetParam();
    test::TempTree tree;
    tree.makeDir(kDriverDir);
    addController(tree, kNewController, c.attach, c.detach, c.status);
    test::FakeKernelVersion version("6.1.0");
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    const KernelPlatform platform{SysfsRoot(tree.root()), version, modules, commands};
    // The files are owned by root, so uid 65534 gets only the "other" bits: 0644 on attach or
    // detach, or 0600 on status, denies.
    EXPECT_EQ(accessCheckAsNobody(platform), c.expected);
}

// The first row shows the others are denied for the mode alone, not for an unreadable tree.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhciAccessAsNobody,
    ::testing::Values(NobodyCase{"all_granted", 0666, 0666, 0644, '0'},
                      NobodyCase{"attach_not_writable", 0644, 0666, 0644, '1'},
                      NobodyCase{"detach_not_writable", 0666, 0644, 0644, '1'},
                      NobodyCase{"status_not_readable", 0666, 0666, 0600, '1'}),
    [](const ::testing::TestParamInfo<NobodyCase>& info) { return info.param.title; });

}  // namespace
}  // namespace kt
