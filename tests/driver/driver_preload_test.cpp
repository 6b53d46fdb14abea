/*
 * Runs LinuxClientDriver::preloadDriver against a temporary sysfs tree and a temporary working
 * directory, with a fake kernel version, module loader and command runner. The tests pin down its
 * order: look for a vhci_hcd driver directory, run "modprobe vhci-hcd" if there is none, then
 * insert usbip-core.ko and vhci-hcd.ko from the working directory or from system/lib/modules below
 * the root, and look again. Parameterised suites cover the wording of the failure reason, module
 * files refused for their owner, mode or type, and which directory entries count as the driver
 * being present. Each user-facing text reaches both app.responses and log.errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/linux_client_driver.h"
#include "kernel_fakes.h"

namespace kt {
namespace {

using Texts = std::vector<std::string>;

// Paths relative to the temporary sysfs root; kDrivers is the directory searched for the driver's
// entry.
const char kDrivers[] = "sys/bus/platform/drivers";
const char kDriverDir[] = "sys/bus/platform/drivers/vhci_hcd";
// Distinct file contents that show which module images reached the loader, and in what order.
const char kCoreImage[] = "core-image";
const char kVhciImage[] = "vhci-image";

// A sysfs root and a separate working directory holding (or not) the module files.
class DriverPreload : public ::testing::Test {
  protected:
    // Members are initialised in declaration order: work exists before cwd_ moves into it, and
    // platform, declared last, is built after the fakes it is given.
    DriverPreload()
        : cwd_(work.root()), platform{SysfsRoot(sysfs.root()), version, modules, commands} {}

    // The fake runner's action creates the driver directory, so the present test passes once
    // modprobe has run.
    void driverAppearsOnModprobe() {
        commands.action = [this] { sysfs.makeDir(kDriverDir); };
    }
    // The driver appears once the second module is in.
    void driverAppearsWithSecondModule() {
        // `call` counts module inserts; after the first (usbip-core) the driver is still absent.
        modules.afterInsert = [this](std::size_t call) {
            if (call == 2) {
                sysfs.makeDir(kDriverDir);
            }
        };
    }
    // Both module files in the working directory, under the names preloadDriver looks for, each
    // with its own contents.
    void moduleFilesInWorkingDirectory() {
        work.writeFile("usbip-core.ko", kCoreImage);
        work.writeFile("vhci-hcd.ko", kVhciImage);
    }
    // Calls the static entry point without a reason pointer; MissingDriver passes one.
    bool preload() { return LinuxClientDriver::preloadDriver(app, platform); }

    test::TempTree sysfs;
    test::TempTree work;
    test::WorkingDirectory cwd_;
    test::FakeKernelVersion version;
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    // Collects the texts shown to the user; log collects the same texts as logged errors.
    test::FakeApplication app;
    test::LogCapture log;
    const KernelPlatform platform;
};

// With the driver already present, nothing is run or inserted, even though module files exist.
TEST_F(DriverPreload, DriverPresentRunsNoCommand) {
    sysfs.makeDir(kDriverDir);
    moduleFilesInWorkingDirectory();
    EXPECT_TRUE(preload());
    EXPECT_TRUE(commands.commands.empty());
    EXPECT_TRUE(modules.images.empty());
}

// A modprobe after which the driver appears ends the preload: no module file is inserted and
// nothing is written to stderr.
TEST_F(DriverPreload, ModprobeThatLoadsTheDriverIsEnough) {
    driverAppearsOnModprobe();
    moduleFilesInWorkingDirectory();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(preload());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(commands.commands, Texts{"modprobe vhci-hcd"});
    EXPECT_TRUE(modules.images.empty());
}

// Only the drivers directory exists: modprobe is tried once, nothing is inserted and no text is
// shown.
TEST_F(DriverPreload, NoDriverAndNoModuleFilesFails) {
    sysfs.makeDir(kDrivers);
    EXPECT_FALSE(preload());
    EXPECT_EQ(commands.commands, Texts{"modprobe vhci-hcd"});
    EXPECT_TRUE(modules.images.empty());
    EXPECT_TRUE(app.responses.empty());
}

// A modprobe that could not run (-1, ENOENT) is reported on stderr with errno 2 and its text. Both
// module files are still inserted in order.
TEST_F(DriverPreload, FailedModprobeIsReportedAndModuleFilesStillTried) {
    commands.result = {-1, ENOENT};
    moduleFilesInWorkingDirectory();
    driverAppearsWithSecondModule();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(preload());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error 2 modprobing vhci, No such file or directory");
    EXPECT_EQ(modules.images, (Texts{kCoreImage, kVhciImage}));
}

// Loading both modules is not success by itself, because the driver directory is checked
// afterwards. The second run adds the hook, so the directory appears after the second insert.
TEST_F(DriverPreload, ModulesLoadedInOrderThenThePresentTestDecides) {
    moduleFilesInWorkingDirectory();
    EXPECT_FALSE(preload());  // loaded, but no driver registered
    EXPECT_EQ(modules.images, (Texts{kCoreImage, kVhciImage}));
    EXPECT_TRUE(app.responses.empty());

    modules.images.clear();
    driverAppearsWithSecondModule();
    EXPECT_TRUE(preload());
    EXPECT_EQ(modules.images, (Texts{kCoreImage, kVhciImage}));
}

// EEXIST from the first insert counts as usbip-core being loaded: no text is shown or logged, and
// vhci-hcd follows.
TEST_F(DriverPreload, AlreadyLoadedUsbipCoreGoesOnToVhci) {
    moduleFilesInWorkingDirectory();
    modules.results = {EEXIST, 0};
    driverAppearsWithSecondModule();
    EXPECT_TRUE(preload());
    EXPECT_EQ(modules.images, (Texts{kCoreImage, kVhciImage}));
    EXPECT_TRUE(app.responses.empty());
    EXPECT_TRUE(log.errors.empty());
}

// Any other error from the first insert ends the preload before vhci-hcd is tried.
TEST_F(DriverPreload, RefusedUsbipCoreStopsBeforeVhci) {
    moduleFilesInWorkingDirectory();
    modules.results = {ENOEXEC};
    EXPECT_FALSE(preload());
    EXPECT_EQ(modules.images, Texts{kCoreImage});
}

// An empty module file is rejected before it reaches the loader. usbip-core was inserted and
// vhci-hcd was not, and the same two texts are shown and logged, the second giving the Exec format
// error.
TEST_F(DriverPreload, ZeroByteVhciModuleFailsAfterUsbipCore) {
    work.writeFile("usbip-core.ko", kCoreImage);
    work.writeFile("vhci-hcd.ko", "");
    EXPECT_FALSE(preload());
    EXPECT_EQ(modules.images, Texts{kCoreImage});
    const Texts expected{"Error, zero byte vhci-hcd.ko, its probably corrupt",
                         "Cannot read 'vhci-hcd.ko': Exec format error"};
    EXPECT_EQ(app.responses, expected);
    EXPECT_EQ(log.errors, expected);
}

// A symbolic link is refused with ELOOP (40) even though its target is a valid file. Nothing is
// inserted, and the texts name the link.
TEST_F(DriverPreload, SymlinkedModuleFileIsNotFollowed) {
    work.writeFile("real-core.ko", kCoreImage);
    work.symlinkTo("usbip-core.ko", "real-core.ko");
    work.writeFile("vhci-hcd.ko", kVhciImage);
    EXPECT_FALSE(preload());
    EXPECT_TRUE(modules.images.empty());
    const Texts expected{
        "Failed to load driver usbip-core.ko, 40 (Too many levels of symbolic links)",
        "Cannot read 'usbip-core.ko': Too many levels of symbolic links"};
    EXPECT_EQ(app.responses, expected);
    EXPECT_EQ(log.errors, expected);
}

// The working directory holds only one of the two files, so the pair comes from system/lib/modules
// below the sysfs root instead.
TEST_F(DriverPreload, SystemModulesDirectoryIsBelowTheRoot) {
    work.writeFile("usbip-core.ko", "only-one-of-the-two");
    sysfs.writeFile("system/lib/modules/usbip-core.ko", kCoreImage);
    sysfs.writeFile("system/lib/modules/vhci-hcd.ko", kVhciImage);
    driverAppearsWithSecondModule();
    EXPECT_TRUE(preload());
    EXPECT_EQ(modules.images, (Texts{kCoreImage, kVhciImage}));
}

// Files from the system directory are named by their full path in the texts; working-directory
// files are named alone.
TEST_F(DriverPreload, SystemModuleTextsNameTheFullPath) {
    sysfs.writeFile("system/lib/modules/usbip-core.ko", kCoreImage);
    sysfs.writeFile("system/lib/modules/vhci-hcd.ko", "");
    EXPECT_FALSE(preload());
    const std::string path = sysfs.path("system/lib/modules/vhci-hcd.ko");
    EXPECT_EQ(app.responses, (Texts{"Error, zero byte " + path + ", its probably corrupt",
                                    "Cannot read '" + path + "': Exec format error"}));
}

// A preload that fails says what is missing, how each try ended and what to do.
struct MissingCase {
    const char* title;
    // The fake runner's result: a wait status, or -1 with an errno when the command could not run;
    // modprobeSaid is the command's output.
    CommandRunner::Result modprobe;
    const char* modprobeSaid;
    // Where the module files are placed, and whether the loader refuses them.
    enum Files { None, InWorkingDirectory, RefusedInWorkingDirectory, InSystemDirectory } files;
    const char* tried;  // the middle of the reason, %w standing for the working directory
};

class MissingDriver : public DriverPreload, public ::testing::WithParamInterface<MissingCase> {};

// The drivers directory exists without vhci_hcd, so every case fails. The reason joins the present
// test, the modprobe outcome and the module-file outcome.
TEST_P(MissingDriver, ReasonSaysWhatWasTriedAndWhatToDo) {
    const MissingCase& c = GetParam();
    sysfs.makeDir(kDrivers);
    commands.result = c.modprobe;
    commands.output = c.modprobeSaid;
    switch (c.files) {
        case MissingCase::None:
            break;
        case MissingCase::InWorkingDirectory:
            moduleFilesInWorkingDirectory();
            break;
        case MissingCase::RefusedInWorkingDirectory:
            moduleFilesInWorkingDirectory();
            modules.results = {ENOEXEC};
            break;
        case MissingCase::InSystemDirectory:
            sysfs.writeFile("system/lib/modules/usbip-core.ko", kCoreImage);
            sysfs.writeFile("system/lib/modules/vhci-hcd.ko", kVhciImage);
            break;
    }
    ::testing::internal::CaptureStderr();
    wxString why;
    // stderr is captured only to keep the modprobe report out of the test output; its wording is
    // checked by FailedModprobeIsReportedAndModuleFilesStillTried.
    EXPECT_FALSE(LinuxClientDriver::preloadDriver(app, platform, &why));
    ::testing::internal::GetCapturedStderr();
    std::string tried = c.tried;
    // %w becomes the working directory and %s the system modules directory below the sysfs root;
    // every occurrence is replaced, searching again from the start each time.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%w", work.root()},
                                      {"%s", sysfs.path("system/lib/modules")}}) {
        for (size_t at = tried.find(mark); at != std::string::npos; at = tried.find(mark)) {
            tried.replace(at, mark.size(), value);
        }
    }
    // The reason names the drivers directory that was searched, then the case's middle part, then
    // what to do.
    EXPECT_EQ(why.utf8_string(),
              "the kernel's USB/IP virtual host controller driver vhci_hcd is not present (no "
              "vhci_hcd in " +
                  sysfs.path(kDrivers) + "); " + tried +
                  ". Load the vhci-hcd module of the running kernel (6.1.0-18-amd64), for "
                  "example with \"modprobe vhci-hcd\" as root, and run the client as root");
}

// The statuses follow the wait-status layout: 127 << 8 is exit status 127, 1 << 8 is exit status
// 1, 0 is a clean exit, 9 is termination by signal 9, and -1 with ENOENT is a command that could
// not be run. Trailing newlines of the output are dropped and inner ones written as \n. The case
// titles become the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingDriver,
    ::testing::Values(
        MissingCase{"modprobe_not_found",
                    {127 << 8, 0},
                    "sh: 1: modprobe: not found\n",
                    MissingCase::None,
                    "\"modprobe vhci-hcd\" ended with status 127: sh: 1: modprobe: not found; "
                    "no module files usbip-core.ko and vhci-hcd.ko in %w or in %s"},
        MissingCase{"module_unknown_to_modprobe",
                    {1 << 8, 0},
                    "modprobe: FATAL: Module vhci-hcd not found in directory "
                    "/lib/modules/6.1.0-18-amd64\n",
                    MissingCase::RefusedInWorkingDirectory,
                    "\"modprobe vhci-hcd\" ended with status 1: modprobe: FATAL: Module "
                    "vhci-hcd not found in directory /lib/modules/6.1.0-18-amd64; the module "
                    "files usbip-core.ko and vhci-hcd.ko in %w could not be loaded (see above)"},
        MissingCase{"quiet_modprobe_and_modules_without_driver",
                    {0, 0},
                    "",
                    MissingCase::InSystemDirectory,
                    "\"modprobe vhci-hcd\" ended with status 0 without registering the driver; "
                    "the module files usbip-core.ko and vhci-hcd.ko in %s were loaded without "
                    "registering the driver"},
        MissingCase{"modprobe_killed",
                    {9, 0},
                    "line one\nline two\n",
                    MissingCase::None,
                    "\"modprobe vhci-hcd\" was ended by signal 9: line one\\nline two; no "
                    "module files usbip-core.ko and vhci-hcd.ko in %w or in %s"},
        MissingCase{"shell_not_run",
                    {-1, ENOENT},
                    "",
                    MissingCase::InWorkingDirectory,
                    "\"modprobe vhci-hcd\" could not be run, error 2 (No such file or "
                    "directory); the module files usbip-core.ko and vhci-hcd.ko in %w were "
                    "loaded without registering the driver"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return info.param.title; });

// Whoever can write a module file chooses code for the kernel: such files are never read.
struct UnsafeCase {
    // The file is rewritten with `mode` and `owner` after the good files are in place;
    // loadedBeforeRefusal is how many images reach the loader before the refusal.
    const char* title;
    const char* file;
    mode_t mode;
    uid_t owner;
    std::size_t loadedBeforeRefusal;
};

class UnsafeModuleFile : public DriverPreload, public ::testing::WithParamInterface<UnsafeCase> {};

// The planted contents must never reach the loader, whether the refused file is the first or the
// second; the texts give the chown and chmod remedy.
TEST_P(UnsafeModuleFile, IsRefusedAndNotLoaded) {
    const UnsafeCase& c = GetParam();
    moduleFilesInWorkingDirectory();
    work.writeFile(c.file, "planted", c.mode, c.owner);
    EXPECT_FALSE(preload());
    EXPECT_EQ(modules.images.size(), c.loadedBeforeRefusal);
    for (const std::string& image : modules.images) {
        EXPECT_NE(image, "planted");
    }
    const std::string file = c.file;
    const Texts expected{"Refusing to load driver " + file +
                             ": it must be owned by root and not writable by group or others "
                             "(chown root " +
                             file + "; chmod go-w " + file + ")",
                         "Cannot read '" + file + "': Operation not permitted"};
    EXPECT_EQ(app.responses, expected);
    EXPECT_EQ(log.errors, expected);
}

// 0646 lets others write, owner 65534 is not root, and 0664 lets the group write. The last case
// loads usbip-core first, so one image comes before the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeModuleFile,
    ::testing::Values(UnsafeCase{"core_writable_by_others", "usbip-core.ko", 0646, 0, 0},
                      UnsafeCase{"core_owned_by_nobody", "usbip-core.ko", 0644, 65534, 0},
                      UnsafeCase{"vhci_writable_by_group", "vhci-hcd.ko", 0664, 0, 1}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return info.param.title; });

// A FIFO opened for reading would wait for a writer; the test finishing with a refusal shows that
// the file type is checked without such a wait.
TEST_F(DriverPreload, FifoAsModuleFileIsRefusedWithoutBlocking) {
    work.writeFile("usbip-core.ko", kCoreImage);
    ASSERT_EQ(::mkfifo(work.path("vhci-hcd.ko").c_str(), 0600), 0);
    EXPECT_FALSE(preload());
    EXPECT_EQ(modules.images, Texts{kCoreImage});
    EXPECT_EQ(app.responses, (Texts{"Refusing to load driver vhci-hcd.ko: it is not a regular file",
                                    "Cannot read 'vhci-hcd.ko': Operation not permitted"}));
}

// The present test: a directory (never a link) whose name starts with "vhci_hcd".
struct PresentCase {
    // `entry` is created under kDrivers as the given kind; `present` is the expected result of the
    // preload.
    const char* title;
    const char* entry;
    enum Kind { Directory, LinkToDirectory, File } kind;
    bool present;
};

class PresentTest : public DriverPreload, public ::testing::WithParamInterface<PresentCase> {};

TEST_P(PresentTest, DecidesWhetherModprobeRuns) {
    const PresentCase& c = GetParam();
    sysfs.makeDir(kDrivers);
    // A real directory elsewhere gives the link case a valid target, so the only reason for
    // refusal is that the entry is a link.
    sysfs.makeDir("elsewhere/vhci_hcd");
    const std::string entry = std::string(kDrivers) + "/" + c.entry;
    switch (c.kind) {
        case PresentCase::Directory:
            sysfs.makeDir(entry);
            break;
        case PresentCase::LinkToDirectory:
            sysfs.symlinkTo(entry, sysfs.path("elsewhere/vhci_hcd"));
            break;
        case PresentCase::File:
            sysfs.writeFile(entry, "");
            break;
    }
    EXPECT_EQ(preload(), c.present);
    // When the driver is present nothing runs; otherwise only modprobe runs, once, and with no
    // module files nothing else follows.
    EXPECT_EQ(commands.commands.size(), c.present ? 0u : 1u);
}

// vhci_hcd2 counts because of its prefix; xvhci_hcd and usb do not, and neither does a file or a
// link named vhci_hcd.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresentTest,
    ::testing::Values(PresentCase{"directory", "vhci_hcd", PresentCase::Directory, true},
                      PresentCase{"prefixed_directory", "vhci_hcd2", PresentCase::Directory, true},
                      PresentCase{"symlink_not_followed", "vhci_hcd", PresentCase::LinkToDirectory,
                                  false},
                      PresentCase{"regular_file", "vhci_hcd", PresentCase::File, false},
                      PresentCase{"other_driver", "usb", PresentCase::Directory, false},
                      PresentCase{"name_inside_only", "xvhci_hcd", PresentCase::Directory, false}),
    [](const ::testing::TestParamInfo<PresentCase>& info) { return info.param.title; });

}  // namespace
}  // namespace kt
