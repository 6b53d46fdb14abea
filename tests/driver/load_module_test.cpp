/*
 * Drives LinuxClientDriver::loadModule against a platform built from fakes over a temporary tree
 * holding a small module file. The tests check that the file's raw bytes reach the module loader
 * unchanged and that EEXIST from the loader counts as success. They also check that a missing file
 * and each init_module refusal produce the same text in both the application's responses and the
 * error log.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/linux_client_driver.h"
#include "kernel_fakes.h"

namespace kt {
namespace {

using Texts = std::vector<std::string>;

class LoadModule : public ::testing::Test {
  protected:
    // The platform is declared after the tree and the fakes it refers to, so they are constructed
    // before it.
    LoadModule() : platform{SysfsRoot(tree.root()), version, modules, commands} {
        tree.writeFile("mod.ko", image);
    }
    bool load() {
        return LinuxClientDriver::loadModule(wxString::FromUTF8(tree.path("mod.ko")), app,
                                             platform);
    }

    // Bytes that a text conversion would mangle.
    static constexpr char kImage[] =
        "\x7f"
        "ELF\0\x01\xff\xfe tail";
    // Subtracting one from sizeof drops only the literal's final terminator. The embedded "\0"
    // stays, so image keeps all bytes past the inner zero, where a C-string conversion would stop.
    const std::string image{kImage, sizeof kImage - 1};
    test::TempTree tree;
    test::FakeKernelVersion version;
    test::FakeModuleLoader modules;
    test::FakeCommandRunner commands;
    test::FakeApplication app;
    test::LogCapture log;
    const KernelPlatform platform;
};

TEST_F(LoadModule, InsertsTheFileBytesExactly) {
    EXPECT_TRUE(load());
    EXPECT_EQ(modules.images, Texts{image});
    EXPECT_TRUE(app.responses.empty());
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LoadModule, AlreadyLoadedIsSuccess) {
    // The first insert call returns EEXIST, the loader's way of saying the module is already
    // present.
    modules.results = {EEXIST};
    EXPECT_TRUE(load());
    EXPECT_TRUE(app.responses.empty());
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LoadModule, MissingFileIsReported) {
    const std::string path = tree.path("absent.ko");
    EXPECT_FALSE(LinuxClientDriver::loadModule(wxString::FromUTF8(path), app, platform));
    // When the file cannot be read, the loader is never called.
    EXPECT_TRUE(modules.images.empty());
    // The missing file is reported twice: once as a load failure with errno 2 and its text, and
    // once as the read error.
    const Texts expected{"Failed to load driver " + path + ", 2 (No such file or directory)",
                         "Cannot read '" + path + "': No such file or directory"};
    EXPECT_EQ(app.responses, expected);
    EXPECT_EQ(log.errors, expected);
}

struct RefusalCase {
    int error;
    const char* reason;
};

class InitModuleRefusal : public LoadModule, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InitModuleRefusal, IsWrittenAndLoggedWithItsReason) {
    // Each errno has its own reason text. The message shows -1, then that reason, then the fixed
    // hint about dynamic module loading.
    modules.results = {GetParam().error};
    EXPECT_FALSE(load());
    const Texts expected{"init_module error inserting '" + tree.path("mod.ko") + "': -1 " +
                         GetParam().reason +
                         ". Your kernel probably was not compiled with dynamic module loading "
                         "functionality"};
    EXPECT_EQ(app.responses, expected);
    EXPECT_EQ(log.errors, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitModuleRefusal,
                         ::testing::Values(RefusalCase{ENOENT, "Unknown symbol in module"},
                                           RefusalCase{ESRCH, "Module has wrong symbol version"},
                                           RefusalCase{ENOEXEC, "Invalid module format"},
                                           RefusalCase{EINVAL, "Invalid parameters"},
                                           RefusalCase{EPERM, "Operation not permitted"},
                                           RefusalCase{EBUSY, "Device or resource busy"}));

}  // namespace
}  // namespace kt
