// The IPC files in shared directories: whatever stands at a path beforehand is replaced, never
// used or written through.
#include "control/owner_only_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ipc_test_support.h"

namespace kt {
namespace {

constexpr uid_t kNobody = 65534;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// What a local user may have left at the path before the client starts.
enum class Planted {
    Nothing,
    SymlinkToFile,
    SymlinkToDirectory,
    RegularFile,
    ForeignFifo,
    OpenFifo,  // ours, but readable and writable by all
    ForeignDirectoryWithFile,
    OpenDirectoryOfOurs,
};

struct PlantCase {
    const char* name;
    Planted planted;
};

void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.name;
}

class PlantedPaths : public ::testing::TestWithParam<PlantCase> {
  protected:
    void SetUp() override {
        victimFile_ = dir_.path() + "/victim";
        victimDir_ = dir_.path() + "/victim.d";
        writeFile(victimFile_, "precious");
        ::mkdir(victimDir_.c_str(), 0755);
        writeFile(victimDir_ + "/inside", "precious too");
        path_ = dir_.path() + "/target";
        plant(GetParam().planted);
    }

    void plant(Planted planted) {
        switch (planted) {
            case Planted::Nothing:
                break;
            case Planted::SymlinkToFile:
                ASSERT_EQ(::symlink(victimFile_.c_str(), path_.c_str()), 0);
                break;
            case Planted::SymlinkToDirectory:
                ASSERT_EQ(::symlink(victimDir_.c_str(), path_.c_str()), 0);
                break;
            case Planted::RegularFile:
                writeFile(path_, "planted");
                break;
            case Planted::ForeignFifo:
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
                ASSERT_EQ(::lchown(path_.c_str(), kNobody, kNobody), 0);
                break;
            case Planted::OpenFifo:
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
                ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
                break;
            case Planted::ForeignDirectoryWithFile:
                ASSERT_EQ(::mkdir(path_.c_str(), 0777), 0);
                writeFile(path_ + "/socket", "planted");
                ASSERT_EQ(::lchown(path_.c_str(), kNobody, kNobody), 0);
                break;
            case Planted::OpenDirectoryOfOurs:
                ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
                ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
                break;
        }
    }

    void expectOurs(mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, mode);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(contents(victimFile_), "precious");
        EXPECT_EQ(contents(victimDir_ + "/inside"), "precious too");
    }

    test::IPCTestDir dir_;
    std::string victimFile_;
    std::string victimDir_;
    std::string path_;
};

TEST_P(PlantedPaths, FifoIsMadeAnew) {
    ASSERT_EQ(makeOwnerOnlyFifo(path_), 0);
    expectOurs(S_IFIFO | 0600);
}

TEST_P(PlantedPaths, DirectoryIsMadeAnew) {
    ASSERT_EQ(makeOwnerOnlyDirectory(path_), 0);
    expectOurs(S_IFDIR | 0700);
}

TEST_P(PlantedPaths, LockFileIsMadeAnew) {
    ASSERT_EQ(makeOwnerOnlyFile(path_), 0);
    expectOurs(S_IFREG | 0600);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedPaths,
    ::testing::Values(PlantCase{"Nothing", Planted::Nothing},
                      PlantCase{"SymlinkToFile", Planted::SymlinkToFile},
                      PlantCase{"SymlinkToDirectory", Planted::SymlinkToDirectory},
                      PlantCase{"RegularFile", Planted::RegularFile},
                      PlantCase{"ForeignFifo", Planted::ForeignFifo},
                      PlantCase{"OpenFifo", Planted::OpenFifo},
                      PlantCase{"ForeignDirectoryWithFile", Planted::ForeignDirectoryWithFile},
                      PlantCase{"OpenDirectoryOfOurs", Planted::OpenDirectoryOfOurs}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

TEST(OwnedFifo, OpensOnlyOurOwnFifo) {
    test::IPCTestDir dir;
    const std::string ours = dir.path() + "/ours";
    const std::string foreign = dir.path() + "/foreign";
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(makeOwnerOnlyFifo(ours), 0);
    ASSERT_EQ(::mkfifo(foreign.c_str(), 0600), 0);
    ASSERT_EQ(::lchown(foreign.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink(ours.c_str(), link.c_str()), 0);

    UniqueFd fd(openOwnedFifo(ours, O_RDONLY | O_NONBLOCK));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(openOwnedFifo(foreign, O_RDONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(openOwnedFifo(link, O_RDONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace kt
