#include "control/found_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace kt {

namespace {

// What one removal may meet below what it removes, at every depth: each name read from a
// directory counts, whether it is then removed or entered, so that neither a wide tree nor a deep
// one (a chain of directories, even one another user keeps extending while it is removed) holds
// the start for long; past this many the rest stays under the name it was moved to.
constexpr size_t kMostEntriesMet = 65536;
// Passes over one directory, for entries added while it is being emptied.
constexpr int kEmptyingPasses = 3;
// Names tried for moving a planted entry aside.
constexpr int kAsideTries = 16;
// Mounts stacked at one path that root detaches before giving up.
constexpr int kMaxDetachedMounts = 4096;

// Only what the kernel already holds: a FUSE server is never asked, so it cannot hold us up.
constexpr int kCachedOnly = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

// Whether `entry` (looked up in the directory `dirFd`) is the root of a mount.
int isMountRoot(const struct statx& entry, int dirFd, bool& mounted) {
    if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mounted = (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return 0;
    }
    // Older kernels: another device than the directory's.
    struct stat parent {};
    if (::fstat(dirFd, &parent) != 0) {
        return errno;
    }
    mounted =
        entry.stx_dev_major != major(parent.st_dev) || entry.stx_dev_minor != minor(parent.st_dev);
    return 0;
}

// Up to `most` names of what `dirFd` holds; `more` is set when it holds further ones.
std::vector<std::string> entryNames(int dirFd, size_t most, bool& more) {
    std::vector<std::string> names;
    more = false;
    const int readFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (readFd < 0) {
        return names;
    }
    DIR* dir = ::fdopendir(readFd);
    if (dir == nullptr) {
        ::close(readFd);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (names.size() == most) {
            more = true;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Opens the directory `name` in `dirFd` to empty it: a link is never followed (ENOTDIR or
// ELOOP: not a directory), and a file system mounted there is never entered (EBUSY). The name is
// first opened as a bare handle, which reaches a mount's root without asking its file system
// anything; that very directory is then opened only when it is no mount.
int openToEmpty(int dirFd, const char* name, UniqueFd& out) {
    const UniqueFd handle(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid()) {
        return errno;
    }
    struct statx entry {};
    if (::statx(handle.get(), "", AT_EMPTY_PATH | kCachedOnly, 0, &entry) != 0) {
        return errno;
    }
    bool mounted = false;
    if (const int error = isMountRoot(entry, dirFd, mounted); error != 0) {
        return error;
    }
    if (mounted) {
        return EBUSY;
    }
    out.reset(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    return out.valid() ? 0 : errno;
}

// One directory on the way down: its name in its parent, the parent's identity (checked when
// climbing back through ".."), and the entries still to remove.
struct Level {
    std::string name;
    dev_t parentDevice = 0;
    ino_t parentInode = 0;
    std::vector<std::string> pending;
    int passes = 0;
};

// Removes one entry that is no directory; a missing one counts as gone.
bool unlinkEntry(int dirFd, const std::string& name, Removal& removal) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
        ++removal.removed;
        return true;
    }
    if (errno == ENOENT) {
        return true;
    }
    removal.error = errno;
    return false;
}

// The directory `dir` (entered from `levels.back()`'s parent) is as empty as it gets: climbs back
// to its parent, which must be the very directory it was entered from, and removes it. False
// when the removal stops (`removal.error` says why).
bool climbAndRemove(std::vector<Level>& levels, int topFd, UniqueFd& dir, Removal& removal) {
    const Level done = std::move(levels.back());
    levels.pop_back();
    UniqueFd parent;
    int parentFd = topFd;
    if (!levels.empty()) {
        parent.reset(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat up {};
        if (!parent.valid() || ::fstat(parent.get(), &up) != 0) {
            removal.error = errno;
            return false;
        }
        if (up.st_dev != done.parentDevice || up.st_ino != done.parentInode) {
            removal.error = ESTALE;  // moved away meanwhile: not followed
            return false;
        }
        parentFd = parent.get();
    }
    if (::unlinkat(parentFd, done.name.c_str(), AT_REMOVEDIR) == 0) {
        ++removal.removed;
    } else if (errno != ENOENT) {
        removal.error = errno;
        return false;
    }
    dir = std::move(parent);
    return true;
}

std::string kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFREG:
            return "a regular file";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case 0:
            return "a file system mount";
        default:
            return "a device";
    }
}

// What `entry` (looked up in the directory `dirFd`) says, into `found`.
int foundFrom(const struct statx& entry, int dirFd, FoundEntry& found) {
    found.exists = true;
    if ((entry.stx_mask & STATX_TYPE) != 0 && (entry.stx_mask & STATX_MODE) != 0) {
        found.mode = entry.stx_mode;
    }
    if ((entry.stx_mask & STATX_UID) != 0) {
        found.uid = entry.stx_uid;
    }
    found.device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
    found.inode = entry.stx_ino;
    return isMountRoot(entry, dirFd, found.mounted);
}

// statx with only what the kernel holds; a FUSE mount that refuses us still tells where it is.
int cachedStatx(int dirFd, const char* name, int flags, struct statx& entry) {
    const unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
    if (::statx(dirFd, name, flags | kCachedOnly, wanted, &entry) == 0) {
        return 0;
    }
    if (errno != EACCES || ::statx(dirFd, name, flags | kCachedOnly, 0, &entry) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

int openPlace(const std::string& path, Place& place) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    place.path = path;
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..") {
        return EINVAL;
    }
    place.parent.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return place.parent.valid() ? 0 : errno;
}

std::string describeFound(const FoundEntry& found) {
    char modeText[16];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(found.mode & 07777));
    return kindOf(found.mode) + " of uid " + std::to_string(found.uid) + " with mode " + modeText;
}

int inspectEntry(int dirFd, const std::string& name, FoundEntry& found) {
    found = FoundEntry();
    struct statx entry {};
    if (const int error = cachedStatx(dirFd, name.c_str(), 0, entry); error != 0) {
        return error == ENOENT ? 0 : error;
    }
    return foundFrom(entry, dirFd, found);
}

int inspectPath(const std::string& path, FoundEntry& found, UniqueFd& handle) {
    found = FoundEntry();
    handle.reset();
    Place place;
    if (const int error = openPlace(path, place); error != 0) {
        return error;
    }
    UniqueFd opened(
        ::openat(place.parent.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
        return errno == ENOENT ? 0 : errno;
    }
    struct statx entry {};
    if (const int error = cachedStatx(opened.get(), "", AT_EMPTY_PATH, entry); error != 0) {
        return error;
    }
    if (const int error = foundFrom(entry, place.parent.get(), found); error != 0) {
        return error;
    }
    handle = std::move(opened);
    return 0;
}

int detachMounts(const Place& place) {
    const char* path = place.path.c_str();
    int detached = 0;
    int error = 0;
    for (;;) {
        FoundEntry found;
        error = inspectEntry(place.parent.get(), place.name, found);
        if (error != 0 || !found.mounted) {
            break;
        }
        if (::geteuid() != 0) {
            wxLogWarning("Found a file system mounted at %s: only root can detach it", path);
            return EBUSY;
        }
        if (detached == kMaxDetachedMounts) {
            wxLogWarning("Found file systems mounted at %s: still mounted after detaching %d", path,
                         detached);
            return EBUSY;
        }
        if (::umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            error = errno;
            wxLogWarning("Found a file system mounted at %s: cannot detach it, error %d (%s)", path,
                         error, std::strerror(error));
            return error;
        }
        ++detached;
    }
    if (detached > 0) {
        wxLogWarning("Found %d file system(s) mounted at %s, not ours: detached them", detached,
                     path);
    }
    return error;
}

std::string besideName(const std::string& name, const char* tag) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%s-%016llx", tag,
                  static_cast<unsigned long long>(random()));
    return name + suffix;
}

int moveAside(const Place& place, std::string& aside) {
    for (int attempt = 0; attempt < kAsideTries; ++attempt) {
        aside = besideName(place.name, "found");
        if (::renameat2(place.parent.get(), place.name.c_str(), place.parent.get(), aside.c_str(),
                        RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

void removeFoundAside(const Place& place, const FoundEntry& found, const std::string& aside) {
    const Removal removal = removeTree(place.parent.get(), aside);
    const std::string what = describeFound(found);
    if (removal.error == 0) {
        wxLogWarning("Found %s at %s, not ours: moved it aside and removed it (%zu entries)",
                     what.c_str(), place.path.c_str(), removal.removed);
    } else {
        const std::string leftAt =
            place.path.substr(0, place.path.size() - place.name.size()) + aside;
        wxLogWarning(
            "Found %s at %s, not ours: moved it aside to %s; removed %zu entries, then stopped, "
            "error %d (%s)",
            what.c_str(), place.path.c_str(), leftAt.c_str(), removal.removed, removal.error,
            std::strerror(removal.error));
    }
}

// Only one directory is open at a time, so no depth runs out of descriptors; each is entered with
// O_NOFOLLOW, so a link (planted or swapped in at any moment) is removed itself and never
// followed, and the way back up goes through ".." only to the very directory we came from. Every
// name read counts against the bound before anything is done with it, on the way down and on
// the way back up alike.
Removal removeTree(int topFd, const std::string& name) {
    Removal removal;
    UniqueFd dir;
    if (const int error = openToEmpty(topFd, name.c_str(), dir); error != 0) {
        if (error == ENOTDIR || error == ELOOP) {
            unlinkEntry(topFd, name, removal);
        } else {
            removal.error = error;
        }
        return removal;
    }
    struct stat top {};
    if (::fstat(topFd, &top) != 0) {
        removal.error = errno;
        return removal;
    }
    size_t unmet = kMostEntriesMet;
    std::vector<Level> levels;
    levels.push_back(Level{name, top.st_dev, top.st_ino, {}, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.pending.empty() && level.passes < kEmptyingPasses) {
            bool more = false;
            level.pending = entryNames(dir.get(), unmet, more);
            unmet -= level.pending.size();
            ++level.passes;
            if (level.pending.empty() && more) {
                removal.error = ENOTEMPTY;  // the bound is reached: the rest stays
                return removal;
            }
        }
        if (level.pending.empty()) {
            if (!climbAndRemove(levels, topFd, dir, removal)) {
                return removal;
            }
            continue;
        }
        const std::string child = std::move(level.pending.back());
        level.pending.pop_back();
        UniqueFd sub;
        const int error = openToEmpty(dir.get(), child.c_str(), sub);
        if (error == 0) {
            struct stat here {};
            if (::fstat(dir.get(), &here) != 0) {
                removal.error = errno;
                return removal;
            }
            levels.push_back(Level{child, here.st_dev, here.st_ino, {}, 0});
            dir = std::move(sub);
        } else if (error == ENOTDIR || error == ELOOP) {
            if (!unlinkEntry(dir.get(), child, removal)) {
                return removal;
            }
        } else if (error != ENOENT) {
            removal.error = error;  // EBUSY: a file system mounted inside is not ours to empty
            return removal;
        }
    }
    return removal;
}

}  // namespace kt
