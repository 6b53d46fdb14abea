#include "control/owner_only_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/unique_fd.h"

namespace kt {

namespace {

constexpr mode_t kFileModes = 0600;
constexpr mode_t kDirectoryModes = 0700;

// What a removal may go through before it gives up: a local user can plant a tree of any shape,
// and the server must still start (or fail) in bounded time.
constexpr int kMaxRemovalDepth = 64;
constexpr size_t kMaxRemovedEntries = 65536;
// Passes over one directory, for entries added while it is being emptied.
constexpr int kEmptyingPasses = 3;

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

struct RemovalBudget {
    size_t entriesLeft = kMaxRemovedEntries;
};

int removeEntry(int dirFd, const char* name, int depth, RemovalBudget& budget);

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

// Removes everything inside the open directory `dirFd`.
int emptyDirectory(int dirFd, int depth, RemovalBudget& budget) {
    for (int pass = 0; pass < kEmptyingPasses; ++pass) {
        const std::vector<std::string> names = entryNames(dirFd);
        if (names.empty()) {
            return 0;
        }
        for (const std::string& name : names) {
            if (const int error = removeEntry(dirFd, name.c_str(), depth + 1, budget); error != 0) {
                return error;
            }
        }
    }
    return 0;  // whatever came meanwhile makes the final rmdir fail
}

// Removes `name` in `dirFd` whatever it is. A directory is entered only through a descriptor
// opened with O_NOFOLLOW, so a symlink, planted or swapped in at any moment, is removed itself
// and never followed.
int removeEntry(int dirFd, const char* name, int depth, RemovalBudget& budget) {
    if (budget.entriesLeft == 0) {
        return ENOTEMPTY;
    }
    --budget.entriesLeft;
    UniqueFd dir(
        ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return 0;
        }
        if (error != ENOTDIR && error != ELOOP) {
            return error;
        }
        return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    if (depth >= kMaxRemovalDepth) {
        return ELOOP;
    }
    if (const int error = emptyDirectory(dir.get(), depth, budget); error != 0) {
        return error;
    }
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Leaves the place free when it holds anything but what we make; sets `keep` when it already is
// ours.
int clearForeign(const Place& place, mode_t type, mode_t modes, bool& keep) {
    keep = false;
    struct stat st {};
    if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (isOurs(st, type, modes)) {
        keep = true;
        return 0;
    }
    RemovalBudget budget;
    return removeEntry(place.parent.get(), place.name.c_str(), 0, budget);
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
    return clearForeign(place, type, modes, keep);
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
