#include "control/owner_only_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/unique_fd.h"

namespace kt {

namespace {

constexpr mode_t kFileModes = 0600;
constexpr mode_t kDirectoryModes = 0700;

bool isOurs(const struct stat& st, mode_t type, mode_t modes) {
    return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == modes;
}

// Removes what one level of a foreign directory holds, then the directory. Works on a descriptor
// opened without following links, so a swapped path cannot lead elsewhere.
int removeDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (::unlinkat(fd, entry->d_name, 0) != 0 && errno == EISDIR) {
            ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        }
    }
    ::closedir(dir);
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// Leaves `path` free when it holds anything but what we make; sets `keep` when it already is ours.
int clearForeign(const std::string& path, mode_t type, mode_t modes, bool& keep) {
    keep = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (isOurs(st, type, modes)) {
        keep = true;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        return removeDirectory(path);
    }
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Sets the modes without following a link, then checks the result.
int settle(const std::string& path, mode_t type, mode_t modes) {
    if (::fchmodat(AT_FDCWD, path.c_str(), modes, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    return isOurs(st, type, modes) ? 0 : EPERM;
}

}  // namespace

int makeOwnerOnlyFifo(const std::string& path) {
    bool keep = false;
    if (const int error = clearForeign(path, S_IFIFO, kFileModes, keep); error != 0 || keep) {
        return error;
    }
    if (::mkfifo(path.c_str(), kFileModes) != 0) {
        return errno;
    }
    return settle(path, S_IFIFO, kFileModes);
}

int makeOwnerOnlyDirectory(const std::string& path) {
    bool keep = false;
    if (const int error = clearForeign(path, S_IFDIR, kDirectoryModes, keep); error != 0 || keep) {
        return error;
    }
    if (::mkdir(path.c_str(), kDirectoryModes) != 0) {
        return errno;
    }
    return settle(path, S_IFDIR, kDirectoryModes);
}

int makeOwnerOnlyFile(const std::string& path) {
    bool keep = false;
    if (const int error = clearForeign(path, S_IFREG, kFileModes, keep); error != 0 || keep) {
        return error;
    }
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileModes));
    if (!fd.valid()) {
        return errno;
    }
    return ::fchmod(fd.get(), kFileModes) == 0 ? 0 : errno;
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
