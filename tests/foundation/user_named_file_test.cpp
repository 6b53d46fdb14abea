// Files a user names on the command line, met as another local user (uid 65534) would leave them
// in a shared directory.
#include "foundation/user_named_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>

#include "scoped_umask.h"

namespace kt {
namespace {

using Verdict = NamedFile::Verdict;

// The uid that owns the planted files, links and directories of "another user"; the expected
// reasons spell it out as 65534, so changing it means changing those strings too.
constexpr uid_t kNobody = 65534;

// Gives the file exactly the mode asked for, whatever the umask did at creation, and sets both uid
// and gid to owner (root by default). A failed ASSERT here returns only from this helper, not from
// SetUp.
void writeFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // chmod runs.
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// lchown changes the link itself, not what it points to, so a link's owner can differ from its
// target's; rows such as nobody-link depend on that. Relative targets resolve against the link's
// own directory.
void makeLink(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// Reads the whole file, and gives an empty string if it cannot be opened; used to show that the
// write-mode opens left a file unchanged.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UserNamedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Giving files to uid 65534 and to root needs privilege; without it the fixture stops here
        // and the test body does not run.
        ASSERT_EQ(::geteuid(), 0u) << "plants files of another user";
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/kt-named-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The base folder is sticky and writable by all, as /tmp is; rows like "own" still come
        // out Usable through it, just as sticky-dir/own does.
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);  // like /tmp
        writeFile(at("own"), "own\n", 0600);
        writeFile(at("own-0644"), "own\n", 0644);
        // 0620 and 0602 each set only one of the group-write and others-write bits, so the two
        // rows show that either bit alone gives WritableByOthers.
        writeFile(at("group-writable"), "own\n", 0620);
        writeFile(at("others-writable"), "own\n", 0602);
        writeFile(at("nobodys"), "planted\n", 0600, kNobody);
        writeFile(at("root-0644"), "root's\n", 0644);
        // The rows also open this fifo with O_RDONLY, which has no writer, so a plain blocking
        // open of it would hang the test.
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
        ASSERT_EQ(::mkdir(at("directory").c_str(), 0755), 0);
        makeLink("own", at("root-link"));
        // Same target as root-link, but the link belongs to nobody: the rows expect ForeignLink
        // even though the file it reaches is root's.
        makeLink("own", at("nobody-link"), kNobody);
        makeLink("nobodys", at("root-link-to-nobodys"));
        // A chain: root's link leads to nobody's link, and the reason names that inner link, so
        // every link along a chain is judged, not just the first.
        makeLink("nobody-link", at("root-link-to-nobody-link"));
        makeLink("root-0644", at("nobody-link-to-root-file"), kNobody);
        makeLink("nowhere", at("dangling"));
        // Points to itself; following it fails with ELOOP, whose message text becomes the reason
        // of the Failed row.
        makeLink("loop", at("loop"));
        // Used as a middle component (nobody-directory-link/inner), which the rows refuse as
        // ForeignLink even with links set to Refuse.
        makeLink("directory", at("nobody-directory-link"), kNobody);
        // Root's links to directories, as /var/run to /run, and a last name whose chain ends
        // behind one.
        makeLink("directory", at("root-directory-link"));
        // Followed, the chain goes through root-directory-link and ends at a name that does not
        // exist, which the rows expect to give LinkToMissing rather than Missing.
        makeLink("root-directory-link/missing", at("root-link-through-directory-link"));
        writeFile(at("directory/inner"), "inner\n", 0600);
        // Reached only by following, so the NotRegular reason names the target with "its target".
        makeLink("fifo", at("root-link-to-fifo"));
        // Directories on the way: another user's, one others can write, one group can write, one
        // others can write that is sticky (like /tmp), each holding a file of root's.
        for (const auto& [name, mode, owner] :
             {std::tuple<const char*, mode_t, uid_t>{"nobody-dir", 0755, kNobody},
              {"open-dir", 0777, 0},
              {"group-dir", 0770, 0},
              {"sticky-dir", 01777, 0}}) {
            // mkdir's mode is filtered by the umask, so chmod afterwards sets the exact mode,
            // including the sticky bit of sticky-dir.
            ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0);
            ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
            ASSERT_EQ(::chown(at(name).c_str(), owner, owner), 0);
            // Each directory holds the same root file, so only the directory decides the verdict
            // of name/own.
            writeFile(at(std::string(name) + "/own"), "own\n", 0600);
        }
        // A relative target and, on the next line, an absolute one: both lead into a judged
        // directory, and the followed rows expect that directory's verdict.
        makeLink("open-dir/own", at("root-link-into-open-dir"));
        makeLink(at("nobody-dir") + "/own", at("root-link-into-nobody-dir"));
        ASSERT_EQ(::mkdir(at("directory/sub").c_str(), 0755), 0);
        // From directory/sub, "../.." climbs back to the base folder, so directory/sub/up/own ends
        // in open-dir and is refused there, though no name in the path as written is open-dir.
        makeLink("../../open-dir", at("directory/sub/up"));
        // A second name for one of root's files, as any user can make one where the kernel's
        // protected_hardlinks is off.
        writeFile(at("hard-a"), "root's\n", 0600);
        // hard-a and hard-b now share one inode with a link count of 2, which the rows expect as
        // HardLinks.
        ASSERT_EQ(::link(at("hard-a").c_str(), at("hard-b").c_str()), 0);
        makeLink("hard-b", at("root-link-to-hard-link"));
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Names may hold slashes and "..", and are joined unchanged.
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// The outcome expected for one name under one links setting; reason is empty for Usable.
struct Row {
    const char* name;
    NamedFileLinks links;
    Verdict verdict;
    const char* reason;  // "{dir}" stands for the folder
};

// Replaces every "{dir}" (5 characters) with the fixture's folder, e.g. "the link
// {dir}/nobody-link" becomes "the link /tmp/kt-named-abc123/nobody-link". The search restarts from
// the beginning after each replacement.
std::string filled(std::string text, const std::string& dir) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
        text.replace(at, 5, dir);
    }
    return text;
}

TEST_F(UserNamedFileTest, EachPlantedShapeGetsItsVerdictAndReason) {
    const NamedFileLinks refuse = NamedFileLinks::Refuse;
    const NamedFileLinks follow = NamedFileLinks::FollowTrusted;
    const Row rows[] = {
        {"own", refuse, Verdict::Usable, ""},
        {"own-0644", refuse, Verdict::Usable, ""},
        {"root-0644", refuse, Verdict::Usable, ""},
        {"missing", refuse, Verdict::Missing, "it does not exist"},
        {"group-writable", refuse, Verdict::WritableByOthers, "group or others can write it"},
        {"others-writable", refuse, Verdict::WritableByOthers, "group or others can write it"},
        {"nobodys", refuse, Verdict::ForeignOwner, "it belongs to another user (uid 65534)"},
        {"fifo", refuse, Verdict::NotRegular, "it is not a regular file"},
        {"directory", refuse, Verdict::Directory, "it is a directory"},
        {"root-link", refuse, Verdict::Link, "it is a symbolic link"},
        {"root-link", follow, Verdict::Usable, ""},
        {"nobody-link", follow, Verdict::ForeignLink,
         "the link {dir}/nobody-link belongs to another user (uid 65534)"},
        {"nobody-link-to-root-file", follow, Verdict::ForeignLink,
         "the link {dir}/nobody-link-to-root-file belongs to another user (uid 65534)"},
        {"root-link-to-nobodys", follow, Verdict::ForeignOwner,
         "its target {dir}/nobodys belongs to another user (uid 65534)"},
        {"root-link-to-nobody-link", follow, Verdict::ForeignLink,
         "the link {dir}/nobody-link belongs to another user (uid 65534)"},
        {"root-link-to-fifo", follow, Verdict::NotRegular,
         "its target {dir}/fifo is not a regular file"},
        {"nobody-directory-link/inner", refuse, Verdict::ForeignLink,
         "the link {dir}/nobody-directory-link belongs to another user (uid 65534)"},
        {"directory/../own", refuse, Verdict::Usable, ""},
        {"dangling", follow, Verdict::LinkToMissing, "it is a link to a missing file"},
        {"root-directory-link/inner", refuse, Verdict::Usable, ""},
        {"root-directory-link/missing", refuse, Verdict::Missing, "it does not exist"},
        {"root-directory-link/missing", follow, Verdict::Missing, "it does not exist"},
        {"root-link-through-directory-link", follow, Verdict::LinkToMissing,
         "it is a link to a missing file"},
        {"loop", follow, Verdict::Failed, "Too many levels of symbolic links"},
        {"own/x", refuse, Verdict::Failed, "Not a directory"},
        {"nobody-dir/own", refuse, Verdict::ForeignDirectory,
         "the directory {dir}/nobody-dir belongs to another user (uid 65534)"},
        {"nobody-dir/missing", refuse, Verdict::ForeignDirectory,
         "the directory {dir}/nobody-dir belongs to another user (uid 65534)"},
        {"open-dir/own", refuse, Verdict::OpenDirectory,
         "group or others can write the directory {dir}/open-dir, which is not sticky"},
        {"group-dir/own", refuse, Verdict::OpenDirectory,
         "group or others can write the directory {dir}/group-dir, which is not sticky"},
        {"sticky-dir/own", refuse, Verdict::Usable, ""},
        {"root-link-into-open-dir", follow, Verdict::OpenDirectory,
         "group or others can write the directory {dir}/open-dir, which is not sticky"},
        {"root-link-into-nobody-dir", follow, Verdict::ForeignDirectory,
         "the directory {dir}/nobody-dir belongs to another user (uid 65534)"},
        {"directory/sub/up/own", refuse, Verdict::OpenDirectory,
         "group or others can write the directory {dir}/open-dir, which is not sticky"},
        {"hard-a", refuse, Verdict::HardLinks, "it has 2 hard links"},
        {"root-link-to-hard-link", follow, Verdict::HardLinks,
         "its target {dir}/hard-b has 2 hard links"},
    };
    for (const Row& row : rows) {
        // Each row is tried as a judgement only (O_PATH), for reading and for appending; the
        // verdict and reason must be the same for all three.
        for (const int flags : {O_PATH, O_RDONLY, O_WRONLY | O_APPEND}) {
            // Adds the row's name and the flags number to any failure reported inside this scope.
            SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(flags));
            // Built fresh for each attempt, so nothing set for one row carries into the next.
            NamedFileUse use;
            use.openFlags = flags;
            use.links = row.links;
            const NamedFile file = openUserNamedFile(at(row.name), use);
            EXPECT_EQ(file.verdict, row.verdict);
            EXPECT_EQ(file.reason(), filled(row.reason, dir_));
            // A descriptor is expected exactly when the file is usable: no refusal leaves one
            // open.
            EXPECT_EQ(file.fd.valid(), row.verdict == Verdict::Usable);
        }
    }
    // Appending opens of root-0644 were Usable, yet the file's text must be unchanged, so opening
    // alone neither truncates nor writes.
    EXPECT_EQ(contents(at("root-0644")), "root's\n");
}

// Kernel settings and process state are not files: refused before they are opened for use. Only
// judged here (O_PATH) or read, never written.
TEST_F(UserNamedFileTest, FilesOfKernelFileSystemsAreRefused) {
    // /proc/self is a link to /proc/<pid>, so the followed reason names the target with this
    // process's pid.
    const std::string self = "/proc/" + std::to_string(::getpid());
    const struct {
        std::string path;
        NamedFileLinks links;
        std::string reason;
    } rows[] = {
        {"/proc/sys/kernel/hostname", NamedFileLinks::Refuse,
         "it is on proc, a kernel file system"},
        {"/proc/self/environ", NamedFileLinks::FollowTrusted,
         "its target " + self + "/environ is on proc, a kernel file system"},
        {"/sys/kernel/uevent_seqnum", NamedFileLinks::Refuse,
         "it is on sysfs, a kernel file system"},
        // A link of root's to one is followed to it, and refused there.
        {at("root-link-to-proc"), NamedFileLinks::FollowTrusted,
         "its target /proc/sys/kernel/hostname is on proc, a kernel file system"},
    };
    // Planted before the loop; the rows above hold only its path.
    makeLink("/proc/sys/kernel/hostname", at("root-link-to-proc"));
    for (const auto& row : rows) {
        for (const int flags : {O_PATH, O_RDONLY}) {
            SCOPED_TRACE(row.path + " flags " + std::to_string(flags));
            NamedFileUse use;
            use.openFlags = flags;
            use.links = row.links;
            const NamedFile file = openUserNamedFile(row.path, use);
            EXPECT_EQ(file.verdict, Verdict::KernelFile);
            EXPECT_EQ(file.reason(), row.reason);
            // Every kernel-file refusal carries EINVAL.
            EXPECT_EQ(file.errorNumber(), EINVAL);
            EXPECT_FALSE(file.fd.valid());
        }
    }
}

// The directory rule holds for a path relative to the current directory too: the way to it is
// judged whole.
TEST_F(UserNamedFileTest, TheWayToTheCurrentDirectoryIsJudgedToo) {
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // A bare relative name ("own") below resolves against open-dir, the directory the rule must
    // catch.
    ASSERT_EQ(::chdir(at("open-dir").c_str()), 0);
    NamedFileUse use;
    use.openFlags = O_RDONLY;
    const NamedFile file = openUserNamedFile("own", use);
    // The previous directory is restored before any check that could end the test early.
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(file.verdict, Verdict::OpenDirectory);
    // The reason's directory is given as an absolute path even though the name given was relative.
    EXPECT_EQ(file.directory, at("open-dir"));
}

TEST_F(UserNamedFileTest, FollowedLinkOpensItsTarget) {
    NamedFileUse use;
    use.openFlags = O_RDONLY;
    use.links = NamedFileLinks::FollowTrusted;
    const NamedFile file = openUserNamedFile(at("root-link"), use);
    ASSERT_TRUE(file.usable());
    // The result reports where the link led, not the name given.
    EXPECT_EQ(file.path, at("own"));
    EXPECT_TRUE(file.followedLink);
    // Zero-filled and larger than the 4 bytes read, so the text stays terminated for EXPECT_STREQ.
    char text[8] = {};
    EXPECT_EQ(::read(file.fd.get(), text, sizeof text), 4);
    EXPECT_STREQ(text, "own\n");
    // The descriptor is handed back blocking and close-on-exec.
    EXPECT_EQ(::fcntl(file.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(UserNamedFileTest, MissingFileIsCreatedExclusivelyWithItsMode) {
    // With umask 0 nothing is masked, so the mode found on disk is the createMode passed.
    test::ScopedUmask anyUmask(0);
    NamedFileUse use;
    use.openFlags = O_WRONLY;
    use.create = true;
    use.createMode = 0640;
    const NamedFile file = openUserNamedFile(at("new"), use);
    ASSERT_TRUE(file.usable());
    EXPECT_TRUE(file.created);
    struct stat st {};
    ASSERT_EQ(::lstat(at("new").c_str(), &st), 0);
    // Exactly a regular file with 0640: no other mode bits set.
    EXPECT_EQ(st.st_mode, S_IFREG | 0640);

    // Behind a link of root's to a directory, it is made where the link leads.
    const NamedFile behindLink = openUserNamedFile(at("root-directory-link/new"), use);
    ASSERT_TRUE(behindLink.usable()) << behindLink.reason();
    EXPECT_TRUE(behindLink.created);
    // Created at the directory the link leads to, and the path reports that place.
    EXPECT_EQ(behindLink.path, at("directory/new"));
    ASSERT_EQ(::lstat(at("directory/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640);

    // A dangling link is not a missing file: nothing is made where it points.
    EXPECT_EQ(openUserNamedFile(at("dangling"), use).verdict, Verdict::Link);
    use.links = NamedFileLinks::FollowTrusted;
    EXPECT_EQ(openUserNamedFile(at("dangling"), use).verdict, Verdict::LinkToMissing);
    // Neither setting created the missing target.
    EXPECT_EQ(::access(at("nowhere").c_str(), F_OK), -1);
    // A judgement only never makes anything.
    use.openFlags = O_PATH;
    // With O_PATH, create being set still leaves a missing file Missing and makes nothing.
    EXPECT_EQ(openUserNamedFile(at("other"), use).verdict, Verdict::Missing);
    EXPECT_EQ(::access(at("other").c_str(), F_OK), -1);
}

TEST_F(UserNamedFileTest, RefusalsCarryTheErrorNumberOfTheirKind) {
    NamedFileUse use;
    use.openFlags = O_WRONLY;
    // Each refusal kind maps to one error number: a link ELOOP, a directory EISDIR, ownership,
    // hard links and directory faults EPERM, a missing file ENOENT, and a usable file 0.
    EXPECT_EQ(openUserNamedFile(at("root-link"), use).errorNumber(), ELOOP);
    EXPECT_EQ(openUserNamedFile(at("directory"), use).errorNumber(), EISDIR);
    EXPECT_EQ(openUserNamedFile(at("nobodys"), use).errorNumber(), EPERM);
    EXPECT_EQ(openUserNamedFile(at("missing"), use).errorNumber(), ENOENT);
    EXPECT_EQ(openUserNamedFile(at("own"), use).errorNumber(), 0);
    EXPECT_EQ(openUserNamedFile(at("hard-a"), use).errorNumber(), EPERM);
    EXPECT_EQ(openUserNamedFile(at("open-dir/own"), use).errorNumber(), EPERM);
    EXPECT_EQ(openUserNamedFile(at("nobody-dir/own"), use).errorNumber(), EPERM);
}

}  // namespace
}  // namespace kt
