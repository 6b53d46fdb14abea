// What stands at a channel's path, judged without following it or asking a mounted file system:
// only a FIFO (or a regular file) of root or this user that is no mount is opened, and through
// the handle that was judged.
#include "control/channel_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "ipc_test_support.h"

namespace kt {
namespace {

// A uid other than this user's for the foreign rows; chowning to it takes privilege, and without
// it the plant returns false and the row stops at its ASSERT.
constexpr uid_t kNobody = 65534;

using Verdict = ChannelFile::Verdict;

// One row: how to plant what stands at the path, the kind asked for, and the verdict and owner the
// look must report.
struct LookCase {
    const char* name;
    // Plants at `path` (beside `other`, a FIFO of ours); false when it could not.
    bool (*plant)(const std::string& path, const std::string& other);
    mode_t type;
    Verdict verdict;
    // Read only for Usable and Foreign rows; the others carry 0.
    uid_t owner;
};

void PrintTo(const LookCase& c, std::ostream* os) {
    *os << c.name;
}

// mkfifo fails when anything already stands at the path, and the && then skips the chown; lchown
// never follows a link.
bool fifoOf(const std::string& path, uid_t owner) {
    return ::mkfifo(path.c_str(), 0600) == 0 && ::lchown(path.c_str(), owner, owner) == 0;
}

class ChannelFileLook : public ::testing::TestWithParam<LookCase> {
  protected:
    test::IPCTestDir dir_;
};

TEST_P(ChannelFileLook, JudgesWhatStandsThere) {
    const LookCase& c = GetParam();
    const std::string path = dir_.path() + "/ktclient";
    const std::string other = dir_.path() + "/other";
    // Planted in every row so the link row has a FIFO of ours to point at; a look that followed
    // the link would call it Usable, where the row expects OtherKind.
    ASSERT_TRUE(fifoOf(other, ::geteuid()));
    ASSERT_TRUE(c.plant(path, other));
    const ChannelFile file = lookAtChannelFile(path, c.type);
    EXPECT_EQ(file.verdict, c.verdict);
    if (c.verdict == Verdict::Usable || c.verdict == Verdict::Foreign) {
        EXPECT_EQ(file.owner, c.owner);
    }
    // A handle is kept only for Usable, and openChannelFile opens through it, so neither may
    // succeed for any other verdict.
    EXPECT_EQ(file.handle.valid(), c.verdict == Verdict::Usable);
    // O_NONBLOCK lets a read-only open of a FIFO return at once with no writer present.
    UniqueFd opened(openChannelFile(file, O_RDONLY | O_NONBLOCK));
    EXPECT_EQ(opened.valid(), c.verdict == Verdict::Usable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelFileLook,
    ::testing::Values(
        LookCase{"Nothing", [](const std::string&, const std::string&) { return true; }, S_IFIFO,
                 Verdict::Missing, 0},
        LookCase{
            "OurFifo",
            [](const std::string& path, const std::string&) { return fifoOf(path, ::geteuid()); },
            S_IFIFO, Verdict::Usable, ::geteuid()},
        LookCase{"AnotherUsersFifo",
                 [](const std::string& path, const std::string&) { return fifoOf(path, kNobody); },
                 S_IFIFO, Verdict::Foreign, kNobody},
        LookCase{"LinkToOurFifo",
                 [](const std::string& path, const std::string& other) {
                     return ::symlink(other.c_str(), path.c_str()) == 0;
                 },
                 S_IFIFO, Verdict::OtherKind, 0},
        LookCase{"Directory",
                 [](const std::string& path, const std::string&) {
                     return ::mkdir(path.c_str(), 0700) == 0;
                 },
                 S_IFIFO, Verdict::OtherKind, 0},
        LookCase{"OurFileAsAFifo",
                 [](const std::string& path, const std::string&) {
                     // The next row plants the same file but asks for S_IFREG and gets Usable:
                     // only the kind asked for differs.
                     return static_cast<bool>(std::ofstream(path));
                 },
                 S_IFIFO, Verdict::OtherKind, 0},
        LookCase{"OurFileAsTheLock",
                 [](const std::string& path, const std::string&) {
                     return static_cast<bool>(std::ofstream(path));
                 },
                 S_IFREG, Verdict::Usable, ::geteuid()},
        LookCase{"AnotherUsersLock",
                 [](const std::string& path, const std::string&) {
                     return static_cast<bool>(std::ofstream(path)) &&
                            ::lchown(path.c_str(), kNobody, kNobody) == 0;
                 },
                 S_IFREG, Verdict::Foreign, kNobody}),
    [](const ::testing::TestParamInfo<LookCase>& info) { return info.param.name; });

// A file system mounted at the path is no channel, whoever owns what it shows: looked at, never
// opened (in a child with a mount namespace of its own).
TEST(ChannelFileMounts, MountAtThePathIsNoChannel) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/ktclient";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    // Forked so the new mount namespace and its tmpfs stay in the child.
    const pid_t child = ::fork();
    if (child == 0) {
        // Making / recursively private keeps the tmpfs out of the parent's namespace; any failed
        // step exits 2, not a verdict.
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0600") == 0 &&
                             ::mkfifo((path + "/inside").c_str(), 0600) == 0;
        // The mount root is a directory, as asked, so OtherKind with no handle can come only from
        // seeing the mount.
        const ChannelFile file = lookAtChannelFile(path, S_IFDIR);
        ::_exit(!mounted ? 2 : file.verdict == Verdict::OtherKind && !file.handle.valid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no mount namespace";
}

}  // namespace
}  // namespace kt
