#include "control/owner_only_paths.h"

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

#include "foundation/unique_fd.h"

namespace kt {

namespace {

constexpr mode_t kFileModes = 0600;
constexpr mode_t kDirectoryModes = 0700;

// What one removal may go through: a tree of any depth is removed, but a very wide one is left
// (moved aside) past this many entries, so that the start goes on in bounded time.
constexpr size_t kMaxRemovedEntries = 65536;
// Passes over one directory, for entries added while it is being emptied.
constexpr int kEmptyingPasses = 3;
// Names tried for moving a planted entry aside.
constexpr int kAsideTries = 16;
// Mounts stacked at one path that root detaches before giving up.
constexpr int kMaxDetachedMounts = 4096;

bool isOurs(const struct stat& st, mode_t type, mode_t modes) {
    return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == modes;
}

// The directory that holds `path`, opened, and the name of `path` inside it.
struct Place {
    UniqueFd parent;
    std::string name;
};

int openPlace(const std::string& path, Place& place) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..") {
        return EINVAL;
    }
    place.parent.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return place.parent.valid() ? 0 : errno;
}

std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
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
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

UniqueFd openDirectoryNoFollow(int dirFd, const char* name) {
    return UniqueFd(
        ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Whether `name` in `dirFd` is the root of a mount. Asked for no attribute and without a round
// trip to the file system, so that a FUSE mount answers at once even when it refuses everything
// else to other users (root included) or would never answer.
int isMountPoint(int dirFd, const char* name, bool& mounted) {
    mounted = false;
    struct statx entry {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, 0,
                &entry) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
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

// One directory on the way down: its name in its parent, the parent's identity (checked when
// climbing back through ".."), and the entries still to remove.
struct Level {
    std::string name;
    dev_t parentDevice = 0;
    ino_t parentInode = 0;
    std::vector<std::string> pending;
    int passes = 0;
};

struct Removal {
    size_t removed = 0;
    int error = 0;
};

// Removes `name` in `topFd`, whatever it is and however deep. Only one directory is open at a
// time, so no depth runs out of descriptors; each is entered with O_NOFOLLOW, so a link (planted
// or swapped in at any moment) is removed itself and never followed, and the way back up goes
// through ".." only to the very directory we came from.
Removal removeTree(int topFd, const std::string& name) {
    Removal removal;
    UniqueFd dir = openDirectoryNoFollow(topFd, name.c_str());
    if (!dir.valid()) {
        if (errno == ENOTDIR || errno == ELOOP) {
            removal.error = ::unlinkat(topFd, name.c_str(), 0) == 0 ? 0 : errno;
            removal.removed = removal.error == 0 ? 1 : 0;
        } else {
            removal.error = errno;
        }
        return removal;
    }
    struct stat top {};
    if (::fstat(topFd, &top) != 0) {
        removal.error = errno;
        return removal;
    }
    std::vector<Level> levels;
    levels.push_back(Level{name, top.st_dev, top.st_ino, {}, 0});
    for (;;) {
        Level& level = levels.back();
        if (level.pending.empty() && level.passes < kEmptyingPasses) {
            level.pending = entryNames(dir.get());
            ++level.passes;
        }
        if (!level.pending.empty()) {
            const std::string child = std::move(level.pending.back());
            level.pending.pop_back();
            if (removal.removed >= kMaxRemovedEntries) {
                removal.error = ENOTEMPTY;
                return removal;
            }
            // A file system mounted inside is not ours to empty, and is never entered.
            bool mounted = false;
            if (isMountPoint(dir.get(), child.c_str(), mounted) == 0 && mounted) {
                removal.error = EBUSY;
                return removal;
            }
            UniqueFd sub = openDirectoryNoFollow(dir.get(), child.c_str());
            if (sub.valid()) {
                struct stat here {};
                if (::fstat(dir.get(), &here) != 0) {
                    removal.error = errno;
                    return removal;
                }
                levels.push_back(Level{child, here.st_dev, here.st_ino, {}, 0});
                dir = std::move(sub);
            } else if (errno == ENOTDIR || errno == ELOOP) {
                if (::unlinkat(dir.get(), child.c_str(), 0) == 0) {
                    ++removal.removed;
                } else if (errno != ENOENT) {
                    removal.error = errno;
                    return removal;
                }
            } else if (errno != ENOENT) {
                removal.error = errno;
                return removal;
            }
            continue;
        }
        // As empty as it gets: climb back and remove it.
        const Level done = std::move(levels.back());
        levels.pop_back();
        UniqueFd parent;
        int parentFd = topFd;
        if (!levels.empty()) {
            parent.reset(
                ::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat up {};
            if (!parent.valid() || ::fstat(parent.get(), &up) != 0) {
                removal.error = errno;
                return removal;
            }
            if (up.st_dev != done.parentDevice || up.st_ino != done.parentInode) {
                removal.error = ESTALE;  // moved away meanwhile: not followed
                return removal;
            }
            parentFd = parent.get();
        }
        if (::unlinkat(parentFd, done.name.c_str(), AT_REMOVEDIR) == 0) {
            ++removal.removed;
        } else if (errno != ENOENT) {
            removal.error = errno;
            return removal;
        }
        if (levels.empty()) {
            return removal;
        }
        dir = std::move(parent);
    }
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
        default:
            return "a device";
    }
}

// `name` with `tag` and a random suffix: a new name beside it.
std::string besideName(const std::string& name, const char* tag) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%s-%016llx", tag,
                  static_cast<unsigned long long>(random()));
    return name + suffix;
}

std::string asideName(const std::string& name) {
    return besideName(name, "found");
}

// Moves `place` aside under a new name in the same directory with one rename, so that the path is
// free at once whatever stands there; never replaces anything.
int moveAside(const Place& place, std::string& aside) {
    for (int attempt = 0; attempt < kAsideTries; ++attempt) {
        aside = asideName(place.name);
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

// What was found, for the log: "directory of uid 1000 with mode 0755".
std::string describeFound(const struct stat& st) {
    char modeText[16];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return kindOf(st.st_mode) + " of uid " + std::to_string(st.st_uid) + " with mode " + modeText;
}

// Removes what was found at `path` (`st`) and now stands at `aside` beside it, and logs it.
void removeAside(const std::string& path, const Place& place, const struct stat& st,
                 const std::string& aside) {
    const Removal removal = removeTree(place.parent.get(), aside);
    const std::string found = describeFound(st);
    if (removal.error == 0) {
        wxLogWarning("Found %s at %s, not ours: moved it aside and removed it (%zu entries)",
                     found.c_str(), path.c_str(), removal.removed);
    } else {
        const std::string leftAt = path.substr(0, path.size() - place.name.size()) + aside;
        wxLogWarning(
            "Found %s at %s, not ours: moved it aside to %s; removed %zu entries, then stopped, "
            "error %d (%s)",
            found.c_str(), path.c_str(), leftAt.c_str(), removal.removed, removal.error,
            std::strerror(removal.error));
    }
}

// A file system mounted at the place (any user can mount FUSE on a directory of their own, and
// stack mounts there) cannot be moved aside. Root detaches them, lazily (whoever uses one keeps it
// until done), without following a link at the path; anyone else gets EBUSY. One log line says
// what was done.
int detachMounts(const std::string& path, const Place& place) {
    int detached = 0;
    int error = 0;
    for (;;) {
        bool mounted = false;
        error = isMountPoint(place.parent.get(), place.name.c_str(), mounted);
        if (error != 0 || !mounted) {
            break;
        }
        if (::geteuid() != 0) {
            wxLogWarning("Found a file system mounted at %s: only root can detach it",
                         path.c_str());
            return EBUSY;
        }
        if (detached == kMaxDetachedMounts) {
            wxLogWarning("Found file systems mounted at %s: still mounted after detaching %d",
                         path.c_str(), detached);
            return EBUSY;
        }
        if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            error = errno;
            wxLogWarning("Found a file system mounted at %s: cannot detach it, error %d (%s)",
                         path.c_str(), error, std::strerror(error));
            return error;
        }
        ++detached;
    }
    if (detached > 0) {
        wxLogWarning("Found %d file system(s) mounted at %s, not ours: detached them", detached,
                     path.c_str());
    }
    return error;
}

// Leaves the place free when it holds anything but what we make; sets `keep` when it already is
// ours. What was found is logged: someone else may have put it there.
int clearForeign(const std::string& path, const Place& place, mode_t type, mode_t modes,
                 bool& keep) {
    keep = false;
    if (const int error = detachMounts(path, place); error != 0) {
        return error;
    }
    struct stat st {};
    if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (isOurs(st, type, modes)) {
        keep = true;
        return 0;
    }
    std::string aside;
    if (const int error = moveAside(place, aside); error != 0) {
        wxLogWarning("Found %s at %s, not ours: cannot move it aside, error %d (%s)",
                     describeFound(st).c_str(), path.c_str(), error, std::strerror(error));
        return error;
    }
    removeAside(path, place, st, aside);
    return 0;
}

// Sets the modes of what `fd` has open (umask aside) and checks that it is ours.
int settle(int fd, mode_t type, mode_t modes) {
    if (::fchmod(fd, modes) != 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    return isOurs(st, type, modes) ? 0 : EPERM;
}

// Opens what was just made at the place, without following a link, and settles it.
int openAndSettle(const Place& place, int openFlags, mode_t type, mode_t modes) {
    UniqueFd fd(::openat(place.parent.get(), place.name.c_str(),
                         openFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    return settle(fd.get(), type, modes);
}

// The place of `path`, cleared of anything foreign; `keep` when ours already stands there.
int prepare(const std::string& path, mode_t type, mode_t modes, Place& place, bool& keep) {
    if (const int error = openPlace(path, place); error != 0) {
        return error;
    }
    return clearForeign(path, place, type, modes, keep);
}

}  // namespace

int makeOwnerOnlyFifo(const std::string& path) {
    Place place;
    bool keep = false;
    if (const int error = prepare(path, S_IFIFO, kFileModes, place, keep); error != 0 || keep) {
        return error;
    }
    if (::mkfifoat(place.parent.get(), place.name.c_str(), kFileModes) != 0) {
        return errno;
    }
    // Without a writer, a non-blocking open for reading returns at once.
    return openAndSettle(place, O_RDONLY, S_IFIFO, kFileModes);
}

int makeOwnerOnlyDirectory(const std::string& path) {
    Place place;
    bool keep = false;
    if (const int error = prepare(path, S_IFDIR, kDirectoryModes, place, keep);
        error != 0 || keep) {
        return error;
    }
    if (::mkdirat(place.parent.get(), place.name.c_str(), kDirectoryModes) != 0) {
        return errno;
    }
    return openAndSettle(place, O_RDONLY | O_DIRECTORY, S_IFDIR, kDirectoryModes);
}

int makeOwnerOnlyFile(const std::string& path) {
    Place place;
    bool keep = false;
    if (const int error = prepare(path, S_IFREG, kFileModes, place, keep); error != 0 || keep) {
        return error;
    }
    UniqueFd fd(::openat(place.parent.get(), place.name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileModes));
    if (!fd.valid()) {
        return errno;
    }
    return settle(fd.get(), S_IFREG, kFileModes);
}

int removeOwnerOnlyFile(const std::string& path) {
    Place place;
    bool keep = false;
    if (const int error = prepare(path, S_IFREG, kFileModes, place, keep); error != 0 || !keep) {
        return error;
    }
    if (::unlinkat(place.parent.get(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

struct OwnerOnlyFileDraft::State {
    std::string path;
    Place place;
    std::string draftName;
    UniqueFd fd;
    bool published = false;
};

OwnerOnlyFileDraft::OwnerOnlyFileDraft() : state_(std::make_unique<State>()) {}

OwnerOnlyFileDraft::~OwnerOnlyFileDraft() {
    if (state_->fd.valid() && !state_->published) {
        ::unlinkat(state_->place.parent.get(), state_->draftName.c_str(), 0);
    }
}

int OwnerOnlyFileDraft::create(const std::string& path) {
    State& state = *state_;
    state.path = path;
    if (const int error = openPlace(path, state.place); error != 0) {
        return error;
    }
    for (int attempt = 0; attempt < kAsideTries; ++attempt) {
        state.draftName = besideName(state.place.name, "new");
        state.fd.reset(::openat(state.place.parent.get(), state.draftName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileModes));
        if (state.fd.valid()) {
            if (const int error = settle(state.fd.get(), S_IFREG, kFileModes); error != 0) {
                ::unlinkat(state.place.parent.get(), state.draftName.c_str(), 0);
                state.fd.reset();
                return error;
            }
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

int OwnerOnlyFileDraft::fd() const {
    return state_->fd.get();
}

int OwnerOnlyFileDraft::publish() {
    State& state = *state_;
    if (!state.fd.valid()) {
        return EBADF;
    }
    if (state.published) {
        return 0;
    }
    const int dir = state.place.parent.get();
    const char* draft = state.draftName.c_str();
    const char* name = state.place.name.c_str();
    for (int attempt = 0; attempt < kAsideTries; ++attempt) {
        if (::renameat2(dir, draft, dir, name, RENAME_NOREPLACE) == 0) {
            state.published = true;
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
        // Something stands there: swapped with the draft in one step, so nothing planted again
        // in between can win; it then stands at the draft's name.
        if (::renameat2(dir, draft, dir, name, RENAME_EXCHANGE) == 0) {
            state.published = true;
            struct stat st {};
            if (::fstatat(dir, draft, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return 0;  // already gone
            }
            if (isOurs(st, S_IFREG, kFileModes)) {
                ::unlinkat(dir, draft, 0);  // an earlier one of ours: nothing to report
            } else {
                removeAside(state.path, state.place, st, state.draftName);
            }
            return 0;
        }
        if (errno == ENOENT) {
            continue;  // gone meanwhile: the next try takes the free name
        }
        // No exchange here (a file system without it): moved aside, then the next try.
        bool keep = false;
        if (const int error = clearForeign(state.path, state.place, 0, 0, keep); error != 0) {
            return error;
        }
    }
    return EEXIST;
}

int openOwnedFifo(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

}  // namespace kt
