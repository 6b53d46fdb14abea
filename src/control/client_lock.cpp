#include "control/client_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "control/channel_files.h"
#include "control/found_entries.h"
#include "control/owner_only_paths.h"

namespace kt {

namespace {

// A file swapped at the path between making and locking is made again; this often at most.
constexpr int kMostTries = 8;

// Whether `path` still names what `fd` has open; looked at without asking a file system mounted
// there meanwhile anything.
bool sameFile(int fd, const std::string& path) {
    struct stat locked {};
    FoundEntry atPath;
    UniqueFd handle;
    return ::fstat(fd, &locked) == 0 && inspectPath(path, atPath, handle) == 0 && atPath.exists &&
           !atPath.mounted && locked.st_dev == atPath.device && locked.st_ino == atPath.inode;
}

}  // namespace

ClientLock::~ClientLock() {
    release();
}

ClientLock::ClientLock(ClientLock&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), error_(other.error_) {}

ClientLock& ClientLock::operator=(ClientLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        error_ = other.error_;
    }
    return *this;
}

ClientLock::Outcome ClientLock::take(const std::string& path) {
    if (held()) {
        return Outcome::Held;
    }
    for (int attempt = 0; attempt < kMostTries; ++attempt) {
        bool retry = false;
        const Outcome outcome = takeOnce(path, retry);
        if (!retry) {
            return outcome;
        }
    }
    return Outcome::Failed;
}

ClientLock::Outcome ClientLock::takeOnce(const std::string& path, bool& retry) {
    if (const int error = makeOwnerOnlyFile(path); error != 0) {
        error_ = error;
        return Outcome::Failed;
    }
    // Opened through the handle that was judged ours: nothing put at the path meanwhile (a file
    // system another user mounted there, whose server may never answer) is opened instead.
    const ChannelFile file = lookAtChannelFile(path, S_IFREG);
    if (file.verdict != ChannelFile::Verdict::Usable || file.owner != ::geteuid()) {
        const bool gone = file.verdict == ChannelFile::Verdict::Missing;
        error_ = file.verdict == ChannelFile::Verdict::Failed ? file.error : gone ? ENOENT : EPERM;
        retry = file.verdict != ChannelFile::Verdict::Failed;  // removed or swapped meanwhile
        return Outcome::Failed;
    }
    UniqueFd fd(openChannelFile(file, O_RDWR | O_NONBLOCK));
    if (!fd.valid()) {
        error_ = errno;
        return Outcome::Failed;
    }
    struct flock alive {};
    alive.l_type = F_WRLCK;
    alive.l_whence = SEEK_SET;
    alive.l_start = 0;
    alive.l_len = 1;
    if (::fcntl(fd.get(), F_OFD_SETLK, &alive) != 0) {
        error_ = errno;
        return error_ == EAGAIN || error_ == EACCES ? Outcome::HeldByAnother : Outcome::Failed;
    }
    // A client that ended meanwhile removed the file it held: this lock is on a file nobody else
    // will look at.
    if (!sameFile(fd.get(), path)) {
        error_ = ESTALE;
        retry = true;
        return Outcome::Failed;
    }
    fd_ = std::move(fd);
    path_ = path;
    error_ = 0;
    return Outcome::Held;
}

void ClientLock::release() {
    if (!fd_.valid()) {
        return;
    }
    // Removed while still locked: a start that opened it meanwhile finds it gone and makes anew.
    if (sameFile(fd_.get(), path_)) {
        ::unlink(path_.c_str());
    }
    fd_.reset();
}

}  // namespace kt
