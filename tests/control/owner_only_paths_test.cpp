// The IPC files in shared directories: whatever stands at a path beforehand is replaced, never
// used or written through.
#include "control/owner_only_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "ipc_test_support.h"

namespace kt {
namespace {

constexpr uid_t kNobody = 65534;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A socket file, as a server of that name would leave it.
bool bindSocketAt(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// `levels` directories below `top`, each also holding a file; returns the deepest.
std::string makeNestedDirectories(const std::string& top, int levels, uid_t owner) {
    std::string path = top;
    for (int level = 0; level < levels; ++level) {
        if (::mkdir(path.c_str(), 0777) != 0) {
            return {};
        }
        writeFile(path + "/file", "planted");
        ::lchown((path + "/file").c_str(), owner, owner);
        ::lchown(path.c_str(), owner, owner);
        path += "/d";
    }
    return path.substr(0, path.size() - 2);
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
    Socket,
    // Directories several levels deep of another user, holding a FIFO, a socket and symlinks to
    // a directory and a file outside, none of which may be followed.
    DeepForeignTree,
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
            case Planted::Socket:
                ASSERT_TRUE(bindSocketAt(path_));
                break;
            case Planted::DeepForeignTree: {
                const std::string deepest = makeNestedDirectories(path_, 6, kNobody);
                ASSERT_FALSE(deepest.empty());
                ASSERT_EQ(::symlink(victimDir_.c_str(), (path_ + "/outside").c_str()), 0);
                ASSERT_EQ(::symlink(victimDir_.c_str(), (deepest + "/outside").c_str()), 0);
                ASSERT_EQ(::symlink(victimFile_.c_str(), (deepest + "/victim").c_str()), 0);
                ASSERT_EQ(::mkfifo((deepest + "/fifo").c_str(), 0666), 0);
                ASSERT_TRUE(bindSocketAt(deepest + "/socket"));
                break;
            }
        }
    }

    void expectOurs(mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, mode);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(test::readFile(victimFile_), "precious");
        EXPECT_EQ(test::readFile(victimDir_ + "/inside"), "precious too");
    }

    std::vector<std::string> namesBeside() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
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

// Written whole beside the path, then put there in one step whatever stands there; nothing is
// left beside it.
TEST_P(PlantedPaths, DraftTakesThePath) {
    {
        OwnerOnlyDraft draft;
        ASSERT_EQ(draft.create(path_), 0);
        ASSERT_EQ(::write(draft.fd(), "collected", 9), 9);
        ASSERT_EQ(draft.publish(), 0);
    }
    expectOurs(S_IFREG | 0600);
    EXPECT_EQ(test::readFile(path_), "collected");
    EXPECT_EQ(namesBeside(), (std::vector<std::string>{"target", "victim", "victim.d"}));
}

TEST_P(PlantedPaths, RemovalLeavesNothing) {
    ASSERT_EQ(removeOwnerOnlyFile(path_), 0);
    struct stat st {};
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(test::readFile(victimFile_), "precious");
    EXPECT_EQ(test::readFile(victimDir_ + "/inside"), "precious too");
    EXPECT_EQ(namesBeside(), (std::vector<std::string>{"victim", "victim.d"}));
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
                      PlantCase{"OpenDirectoryOfOurs", Planted::OpenDirectoryOfOurs},
                      PlantCase{"Socket", Planted::Socket},
                      PlantCase{"DeepForeignTree", Planted::DeepForeignTree}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

// A tree of any depth (far past 64 levels) and width is moved aside and removed; the path is made
// as ours and nothing is left beside it.
TEST(OwnerOnlyPaths, TreeOfAnyDepthIsMovedAsideAndRemoved) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/target";
    const std::string deepest = makeNestedDirectories(path, 200, kNobody);
    ASSERT_FALSE(deepest.empty());
    for (int i = 0; i < 300; ++i) {
        writeFile(deepest + "/wide" + std::to_string(i), "planted");
        ASSERT_EQ(::mkdir((path + "/wide.d" + std::to_string(i)).c_str(), 0777), 0);
    }
    EXPECT_EQ(makeOwnerOnlyDirectory(path), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(std::filesystem::is_empty(path)) << "made anew";
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"target"}) << "nothing left at the aside name";
}

// A chain of `levels` directories "d" at `top`, made through descriptors (no path grows long).
bool makeChain(const std::string& top, int levels) {
    if (::mkdir(top.c_str(), 0777) != 0) {
        return false;
    }
    UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && dir.valid(); ++level) {
        if (::mkdirat(dir.get(), "d", 0777) != 0) {
            return false;
        }
        dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return dir.valid();
}

// Removes a chain of any depth a level at a time from the top (the test directory's own removal
// would hold a descriptor per level): each top's "d" is moved up beside it, then the top goes.
void removeChain(int parentFd, std::string top) {
    for (int level = 0;; ++level) {
        const std::string next = level % 2 == 0 ? "chain.even" : "chain.odd";
        const std::string inner = top + "/d";
        if (::renameat(parentFd, inner.c_str(), parentFd, next.c_str()) != 0) {
            ::unlinkat(parentFd, top.c_str(), AT_REMOVEDIR);
            return;
        }
        ::unlinkat(parentFd, top.c_str(), AT_REMOVEDIR);
        top = next;
    }
}

// Every entry met counts against the bound, on the way down too: a chain deeper than 65,536
// levels holds no start; past the bound the rest stays under the name it was moved to.
TEST(OwnerOnlyPaths, ChainPastTheBoundStaysAsideAndThePathIsOurs) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/target";
    ASSERT_TRUE(makeChain(path, 70000));
    EXPECT_EQ(makeOwnerOnlyDirectory(path), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(path)) << "made anew";
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename() != "target") {
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u) << "the chain beyond the bound stays beside the path";
    UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    removeChain(parent.get(), aside.front());
}

// Another thread plants a directory or a link at the path again and again, as fast as it can, and
// every making takes the path all the same: made beside it, then put in place in one step.
TEST(OwnerOnlyPaths, ReplantingLoopNeverKeepsThePathFromUs) {
    wxLogNull quiet;  // every round logs what it found
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/target";
    const struct {
        const char* name;
        int (*make)(const std::string&);
        int removeFlags;
    } kinds[] = {{"fifo", makeOwnerOnlyFifo, 0},
                 {"directory", makeOwnerOnlyDirectory, AT_REMOVEDIR},
                 {"file", makeOwnerOnlyFile, 0}};
    for (const bool links : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            while (!stop) {
                [[maybe_unused]] const int planted =
                    links ? ::symlink("/etc/shadow", path.c_str()) : ::mkdir(path.c_str(), 0755);
            }
        });
        std::vector<std::string> failures;
        for (int round = 0; round < 200; ++round) {
            for (const auto& kind : kinds) {
                if (const int error = kind.make(path); error != 0) {
                    failures.push_back(std::string(kind.name) + " " + std::strerror(error));
                    continue;
                }
                ::unlinkat(AT_FDCWD, path.c_str(), kind.removeFlags);
            }
        }
        stop = true;
        racer.join();
        EXPECT_EQ(failures, std::vector<std::string>{}) << (links ? "links" : "directories");
    }
}

// A draft that is not published goes with the object; one published over an earlier file of ours
// replaces it without a word.
TEST(OwnerOnlyDraft, UnpublishedDraftIsRemovedAndAnEarlierFileReplaced) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/target";
    {
        OwnerOnlyDraft draft;
        ASSERT_EQ(draft.create(path), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(makeOwnerOnlyFile(path), 0);
    OwnerOnlyDraft draft;
    ASSERT_EQ(draft.create(path), 0);
    ASSERT_EQ(::write(draft.fd(), "new", 3), 3);
    ASSERT_EQ(draft.publish(), 0);
    EXPECT_EQ(test::readFile(path), "new");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"target"});
}

// Runs `body` in a child process with a mount namespace of its own (so that its mounts never
// reach the test machine) and returns what it returned; "timeout" when it did not end within 10 s.
std::string inOwnMountNamespace(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            text = "no mount namespace: " + std::string(std::strerror(errno));
        } else {
            text = body();
        }
        [[maybe_unused]] const ssize_t ignored = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    UniqueFd reader(out[0]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitForFd(reader.get(), POLLIN, -1, 10000) == WaitResult::Ready) {
        char chunk[1024];
        const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
        if (n <= 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        text = "timeout";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

std::string mountTmpfs(const std::string& path, const char* options) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
        return "mount " + path + ": " + std::strerror(errno);
    }
    return {};
}

bool isMounted(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.find(" " + path + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Another user's file systems mounted (and stacked) at the path cannot be renamed: root detaches
// them and makes the path its own.
TEST(OwnerOnlyPathsMounts, MountsAtThePathAreDetachedAndThePathMadeOurs) {
    test::IPCTestDir dir;
    const std::string fifo = dir.path() + "/ktclient";
    const std::string directory = dir.path() + "/ipc";
    const std::string outcome = inOwnMountNamespace([&]() -> std::string {
        for (const std::string& path : {fifo, directory}) {
            if (::mkdir(path.c_str(), 0755) != 0 || ::chown(path.c_str(), kNobody, kNobody) != 0) {
                return "cannot plant " + path;
            }
            for (int i = 0; i < 2; ++i) {
                if (std::string e = mountTmpfs(path, "uid=65534,gid=65534,mode=0700"); !e.empty()) {
                    return e;
                }
            }
            writeFile(path + "/planted", "planted");
        }
        std::string text = "fifo " + std::to_string(makeOwnerOnlyFifo(fifo)) + ", directory " +
                           std::to_string(makeOwnerOnlyDirectory(directory));
        struct stat st {};
        if (::lstat(fifo.c_str(), &st) == 0 && st.st_mode == (S_IFIFO | 0600) &&
            st.st_uid == ::geteuid()) {
            text += ", fifo ours";
        }
        if (::lstat(directory.c_str(), &st) == 0 && st.st_mode == (S_IFDIR | 0700) &&
            st.st_uid == ::geteuid() && std::filesystem::is_empty(directory)) {
            text += ", directory ours and empty";
        }
        if (isMounted(fifo) || isMounted(directory)) {
            text += ", still mounted";
        }
        return text;
    });
    EXPECT_EQ(outcome, "fifo 0, directory 0, fifo ours, directory ours and empty");
}

// A file system mounted somewhere inside a planted tree is not entered: the tree is moved aside
// and what the mount holds stays as it was.
TEST(OwnerOnlyPathsMounts, MountInsideAPlantedTreeIsNotEntered) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/ipc";
    const std::string outcome = inOwnMountNamespace([&]() -> std::string {
        if (::mkdir(path.c_str(), 0777) != 0 || ::mkdir((path + "/inner").c_str(), 0777) != 0) {
            return "cannot plant";
        }
        if (std::string e = mountTmpfs(path + "/inner", "mode=0777"); !e.empty()) {
            return e;
        }
        writeFile(path + "/inner/keep", "kept");
        std::string text = "directory " + std::to_string(makeOwnerOnlyDirectory(path));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("ipc.", 0) == 0) {  // the name it was swapped or moved to
                text += ", aside holds " + test::readFile(entry.path().string() + "/inner/keep");
            }
        }
        return text;
    });
    EXPECT_EQ(outcome, "directory 0, aside holds kept");
}

// Only root may detach a mount: anyone else's start fails with EBUSY.
TEST(OwnerOnlyPathsMounts, MountAtThePathStopsAUserWhoCannotDetachIt) {
    test::IPCTestDir dir;
    const std::string path = dir.path() + "/ktclient";
    const std::string outcome = inOwnMountNamespace([&]() -> std::string {
        if (::mkdir(path.c_str(), 0755) != 0) {
            return "cannot plant";
        }
        if (std::string e = mountTmpfs(path, "mode=0755"); !e.empty()) {
            return e;
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return "cannot become nobody";
        }
        return "fifo " + std::to_string(makeOwnerOnlyFifo(path)) +
               (isMounted(path) ? ", still mounted" : "");
    });
    EXPECT_EQ(outcome, "fifo " + std::to_string(EBUSY) + ", still mounted");
}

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
