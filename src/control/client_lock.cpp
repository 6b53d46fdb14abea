#include "control/client_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "control/owner_only_paths.h"

namespace kt {

namespace {

// A file swapped at the path between making and locking is made again; this often at most.
constexpr int kMostTries = 8;

bool sameFile(int fd, const std::string& path) {
    struct stat locked {};
    struct stat atPath {};
    return ::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 &&
           locked.st_dev == atPath.st_dev && locked.st_ino == atPath.st_ino;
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
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        error_ = errno;
        retry = error_ == ENOENT;  // removed meanwhile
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
