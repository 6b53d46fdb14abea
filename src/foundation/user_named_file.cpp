#include "foundation/user_named_file.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/fuse_mounts.h"

namespace kt {

namespace {

using Verdict = NamedFile::Verdict;

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;
// Tries when the file changes between its judgement and its opening (created or swapped
// meanwhile): the next try judges what stands there then.
constexpr int kOpenTries = 3;

// File systems whose files are kernel interfaces (settings, state, controls), never a
// configuration, a log or a reply. Two magic numbers are missing from the kernel's header.
constexpr uint32_t kConfigfsMagic = 0x62656570;
constexpr uint32_t kFusectlMagic = 0x65735543;
struct KernelFileSystem {
    uint32_t magic;
    const char* name;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},   {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},       {SECURITYFS_MAGIC, "securityfs"},
    {kConfigfsMagic, "configfs"},     {BPF_FS_MAGIC, "bpf"},
    {EFIVARFS_MAGIC, "efivarfs"},     {PSTOREFS_MAGIC, "pstore"},
    {BINFMTFS_MAGIC, "binfmt_misc"},  {kFusectlMagic, "fusectl"},
    {SELINUX_MAGIC, "selinuxfs"},     {SMACK_MAGIC, "smackfs"},
};

// Where a walk along the path ended.
struct Walk {
    Verdict verdict = Verdict::Usable;  // Usable: `path` names the file or a missing last name
    int error = 0;
    std::string path;
    std::string link;
    std::string directory;
    uid_t owner = 0;
    int links = 0;
    bool followedLast = false;  // the last name was a link: `path` is its chain's target
};

void pushComponents(const std::string& text, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start && text.compare(start, end - start, ".") != 0) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool readLink(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

Walk failedWalk(int error) {
    Walk walk;
    walk.verdict = Verdict::Failed;
    walk.error = error;
    return walk;
}

// The rule on a directory the path goes through: nobody but the user and root may change what
// its names stand for. In a sticky directory others may add names but not rename or remove ours.
bool judgeDirectory(const std::string& path, const struct stat& st, Walk& walk) {
    if (!trustedOwner(st.st_uid)) {
        walk.verdict = Verdict::ForeignDirectory;
        walk.owner = st.st_uid;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        walk.verdict = Verdict::OpenDirectory;
    } else {
        return true;
    }
    walk.directory = path;
    return false;
}

// The file systems on the way, each judged before anything it says about its files is believed:
// one that a process serves (FUSE) counts only when root or the user mounted it.
class MountJudge {
  public:
    // False, with `walk` telling why, when `path` (itself never followed) lies on another user's
    // FUSE mount or cannot be looked at. Asks only what the kernel holds already, so a FUSE server
    // is never waited on for a name it serves.
    bool trusted(const std::string& path, bool onTheWay, Walk& walk) {
        struct statx entry {};
        const int cachedOnly = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
        if (::statx(AT_FDCWD, path.c_str(), cachedOnly, 0, &entry) != 0) {
            return errno == ENOENT || fail(errno, walk);  // missing: the caller decides
        }
        const dev_t device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
        if (!loaded_) {
            if (const int error = readFuseMounts(mounts_); error != 0) {
                return fail(error, walk);
            }
            loaded_ = true;
        }
        const FuseMount* mount = fuseMountOf(mounts_, device);
        if (mount == nullptr || trustedOwner(mount->mountedBy)) {
            return true;
        }
        walk.verdict = Verdict::ForeignMount;
        walk.owner = mount->mountedBy;
        (onTheWay ? walk.directory : walk.path) = path;
        return false;
    }

  private:
    static bool fail(int error, Walk& walk) {
        walk.verdict = Verdict::Failed;
        walk.error = error;
        return false;
    }

    bool loaded_ = false;
    std::vector<FuseMount> mounts_;
};

// Resolves the path component by component as the kernel would, judging each link on the way by
// its owner and each directory it goes through by its owner and mode, "/" included, each on a
// file system judged first. The last component is followed only with `followLast`; a link on the
// way to it leads to a directory, judged as such. `current` never holds a link, so ".." is its
// textual parent, a directory already judged.
Walk walkPath(const std::string& path, bool followLast) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            return failedWalk(errno);
        }
        absolute = std::string(cwd.data()) + "/" + absolute;
    }
    const bool trailingSlash = absolute.size() > 1 && absolute.back() == '/';
    std::vector<std::string> pending;
    pushComponents(absolute, pending);
    Walk walk;
    MountJudge mounts;
    std::string current;  // empty for "/"
    bool lastIsDirectory = true;
    struct stat root {};
    if (!mounts.trusted("/", true, walk)) {
        return walk;
    }
    if (::lstat("/", &root) != 0) {
        return failedWalk(errno);
    }
    if (!judgeDirectory("/", root, walk)) {
        return walk;
    }
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == "..") {
            current = parentOf(current);
            continue;
        }
        const std::string next = current + "/" + name;
        const bool last = pending.empty();
        if (!mounts.trusted(next, !last, walk)) {
            return walk;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT && last) {
                walk.path = next;
                return walk;  // missing: the caller decides
            }
            return failedWalk(errno);
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast || trailingSlash)) {
            if (!trustedOwner(st.st_uid)) {
                walk.verdict = Verdict::ForeignLink;
                walk.link = next;
                walk.owner = st.st_uid;
                return walk;
            }
            std::string target;
            if (++walk.links > kMaxLinks) {
                return failedWalk(ELOOP);
            }
            if (!readLink(next, target)) {
                return failedWalk(errno);
            }
            walk.followedLast = walk.followedLast || last;
            if (!target.empty() && target[0] == '/') {
                current.clear();
            }
            pushComponents(target, pending);
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            return failedWalk(ENOTDIR);
        }
        if (!last && !judgeDirectory(next, st, walk)) {
            return walk;
        }
        lastIsDirectory = S_ISDIR(st.st_mode);
        current = next;
    }
    if (trailingSlash && !lastIsDirectory) {
        return failedWalk(ENOTDIR);
    }
    walk.path = current.empty() ? "/" : current;
    return walk;
}

// The rule on what stands at the file's place (by lstat, or by fstat once opened).
Verdict judge(const struct stat& st, NamedFile& file) {
    if (S_ISLNK(st.st_mode)) {
        return Verdict::Link;
    }
    if (S_ISDIR(st.st_mode)) {
        return Verdict::Directory;
    }
    if (!S_ISREG(st.st_mode)) {
        return Verdict::NotRegular;
    }
    if (!trustedOwner(st.st_uid)) {
        file.owner = st.st_uid;
        return Verdict::ForeignOwner;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Verdict::WritableByOthers;
    }
    if (st.st_nlink > 1) {
        file.linkCount = st.st_nlink;
        return Verdict::HardLinks;
    }
    return Verdict::Usable;
}

// The rule on the file system that holds the file (by statfs, or by fstatfs once opened).
Verdict judgeFileSystem(const struct statfs& fs, NamedFile& file) {
    for (const KernelFileSystem& kernel : kKernelFileSystems) {
        if (static_cast<uint32_t>(fs.f_type) == kernel.magic) {
            file.fileSystem = kernel.name;
            return Verdict::KernelFile;
        }
    }
    return Verdict::Usable;
}

NamedFile refused(NamedFile file, Verdict verdict, int error = 0) {
    file.verdict = verdict;
    file.error = error;
    file.fd.reset();
    return file;
}

enum class Outcome { Done, TryAgain };

// Opens what the walk found and judges it again on the descriptor.
Outcome openJudged(NamedFile& file, const struct stat* seen, const NamedFileUse& use) {
    const int extra = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const bool judgeOnly = (use.openFlags & O_PATH) != 0;
    if (seen == nullptr) {
        file.fd.reset(
            ::open(file.path.c_str(), use.openFlags | extra | O_CREAT | O_EXCL, use.createMode));
    } else {
        file.fd.reset(::open(file.path.c_str(), use.openFlags | extra));
    }
    if (!file.fd.valid()) {
        const int error = errno;
        if (error == EEXIST || error == ENOENT || error == ELOOP) {
            return Outcome::TryAgain;  // it changed since it was looked at
        }
        file = refused(std::move(file), Verdict::Failed, error);
        return Outcome::Done;
    }
    file.created = seen == nullptr;
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) {
        file = refused(std::move(file), Verdict::Failed, errno);
        return Outcome::Done;
    }
    if (seen != nullptr && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)) {
        file.fd.reset();
        return Outcome::TryAgain;
    }
    if (const Verdict verdict = judge(st, file); verdict != Verdict::Usable) {
        file = refused(std::move(file), verdict);
        return Outcome::Done;
    }
    struct statfs fs {};
    if (::fstatfs(file.fd.get(), &fs) != 0) {
        file = refused(std::move(file), Verdict::Failed, errno);
        return Outcome::Done;
    }
    if (const Verdict verdict = judgeFileSystem(fs, file); verdict != Verdict::Usable) {
        file = refused(std::move(file), verdict);
        return Outcome::Done;
    }
    if (!judgeOnly) {
        const int flags = ::fcntl(file.fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            file = refused(std::move(file), Verdict::Failed, errno);
            return Outcome::Done;
        }
    }
    file.verdict = Verdict::Usable;
    return Outcome::Done;
}

Outcome tryOpen(const std::string& path, const NamedFileUse& use, NamedFile& file) {
    const bool follow = use.links == NamedFileLinks::FollowTrusted;
    const Walk walk = walkPath(path, follow);
    file.path = walk.path.empty() ? path : walk.path;
    file.followedLink = walk.links > 0;
    if (walk.verdict != Verdict::Usable) {
        file.link = walk.link;
        file.directory = walk.directory;
        file.owner = walk.owner;
        file = refused(std::move(file), walk.verdict, walk.error);
        return Outcome::Done;
    }
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            file = refused(std::move(file), Verdict::Failed, error);
            return Outcome::Done;
        }
        if (walk.followedLast) {
            file = refused(std::move(file), Verdict::LinkToMissing);
            return Outcome::Done;
        }
        if (!use.create || (use.openFlags & O_PATH) != 0) {
            file = refused(std::move(file), Verdict::Missing);
            return Outcome::Done;
        }
        return openJudged(file, nullptr, use);
    }
    if (const Verdict verdict = judge(st, file); verdict != Verdict::Usable) {
        file = refused(std::move(file), verdict);
        return Outcome::Done;
    }
    // Before the open too: opening some kernel files already acts.
    struct statfs fs {};
    if (::statfs(file.path.c_str(), &fs) != 0) {
        file = refused(std::move(file), Verdict::Failed, errno);
        return Outcome::Done;
    }
    if (const Verdict verdict = judgeFileSystem(fs, file); verdict != Verdict::Usable) {
        file = refused(std::move(file), verdict);
        return Outcome::Done;
    }
    return openJudged(file, &st, use);
}

}  // namespace

bool trustedOwner(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

NamedFile openUserNamedFile(const std::string& path, const NamedFileUse& use) {
    NamedFile file;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        file = NamedFile();
        if (tryOpen(path, use, file) == Outcome::Done) {
            return file;
        }
    }
    return refused(std::move(file), Verdict::Failed, EAGAIN);
}

std::string NamedFile::reason() const {
    const std::string it = followedLink ? "its target " + path : "it";
    switch (verdict) {
        case Verdict::Usable:
            return std::string();
        case Verdict::Missing:
            return "it does not exist";
        case Verdict::Link:
            return "it is a symbolic link";
        case Verdict::ForeignLink:
            return "the link " + link + " belongs to another user (uid " + std::to_string(owner) +
                   ")";
        case Verdict::LinkToMissing:
            return "it is a link to a missing file";
        case Verdict::Directory:
            return it + " is a directory";
        case Verdict::NotRegular:
            return it + " is not a regular file";
        case Verdict::ForeignOwner:
            return it + " belongs to another user (uid " + std::to_string(owner) + ")";
        case Verdict::WritableByOthers:
            return "group or others can write " + it;
        case Verdict::HardLinks:
            return it + " has " + std::to_string(linkCount) + " hard links";
        case Verdict::KernelFile:
            return it + " is on " + fileSystem + ", a kernel file system";
        case Verdict::ForeignDirectory:
            return "the directory " + directory + " belongs to another user (uid " +
                   std::to_string(owner) + ")";
        case Verdict::OpenDirectory:
            return "group or others can write the directory " + directory + ", which is not sticky";
        case Verdict::ForeignMount:
            return (directory.empty() ? it : "the directory " + directory) +
                   " is on a FUSE file system mounted by another user (uid " +
                   std::to_string(owner) + ")";
        case Verdict::Failed:
            break;
    }
    return std::strerror(error);
}

int NamedFile::errorNumber() const {
    switch (verdict) {
        case Verdict::Usable:
            return 0;
        case Verdict::Missing:
        case Verdict::LinkToMissing:
            return ENOENT;
        case Verdict::Link:
            return ELOOP;
        case Verdict::Directory:
            return EISDIR;
        case Verdict::NotRegular:
        case Verdict::KernelFile:
            return EINVAL;
        case Verdict::ForeignLink:
        case Verdict::ForeignOwner:
        case Verdict::WritableByOthers:
        case Verdict::HardLinks:
        case Verdict::ForeignDirectory:
        case Verdict::OpenDirectory:
        case Verdict::ForeignMount:
            return EPERM;
        case Verdict::Failed:
            break;
    }
    return error;
}

}  // namespace kt
