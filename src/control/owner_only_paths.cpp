#include "control/owner_only_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "control/found_entries.h"
#include "foundation/unique_fd.h"

namespace kt {

namespace {

constexpr mode_t kFileModes = 0600;
constexpr mode_t kDirectoryModes = 0700;
// New names tried for a draft.
constexpr int kDraftNameTries = 16;
// Steps tried to put a draft in place while others keep changing what stands there.
constexpr int kPublishTries = 64;

struct KindTraits {
    mode_t type;
    mode_t modes;
};

KindTraits traitsOf(OwnerOnlyKind kind) {
    switch (kind) {
        case OwnerOnlyKind::Fifo:
            return {S_IFIFO, kFileModes};
        case OwnerOnlyKind::Directory:
            return {S_IFDIR, kDirectoryModes};
        case OwnerOnlyKind::File:
            break;
    }
    return {S_IFREG, kFileModes};
}

bool isOurs(const FoundEntry& found, const KindTraits& kind) {
    return found.exists && !found.mounted && (found.mode & S_IFMT) == kind.type &&
           found.uid == ::geteuid() && (found.mode & 07777) == kind.modes;
}

// Sets the modes of what `fd` has open (umask aside) and checks that it is ours.
int settle(int fd, const KindTraits& kind) {
    if (::fchmod(fd, kind.modes) != 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    FoundEntry opened;
    opened.exists = true;
    opened.mode = st.st_mode;
    opened.uid = st.st_uid;
    return isOurs(opened, kind) ? 0 : EPERM;
}

int removeFlags(OwnerOnlyKind kind) {
    return kind == OwnerOnlyKind::Directory ? AT_REMOVEDIR : 0;
}

// Makes `name` in `dirFd` as `kind` says (never reusing what is there: EEXIST) and opens it
// without following a link.
int makeAt(int dirFd, const std::string& name, OwnerOnlyKind kind, UniqueFd& fd) {
    const char* at = name.c_str();
    const int noFollow = O_NOFOLLOW | O_CLOEXEC;
    switch (kind) {
        case OwnerOnlyKind::File:
            fd.reset(::openat(dirFd, at, O_WRONLY | O_CREAT | O_EXCL | noFollow, kFileModes));
            return fd.valid() ? 0 : errno;
        case OwnerOnlyKind::Fifo:
            if (::mkfifoat(dirFd, at, kFileModes) != 0) {
                return errno;
            }
            // Without a writer, a non-blocking open for reading returns at once.
            fd.reset(::openat(dirFd, at, O_RDONLY | O_NONBLOCK | noFollow));
            break;
        case OwnerOnlyKind::Directory:
            if (::mkdirat(dirFd, at, kDirectoryModes) != 0) {
                return errno;
            }
            fd.reset(::openat(dirFd, at, O_RDONLY | O_DIRECTORY | noFollow));
            break;
    }
    if (!fd.valid()) {
        const int error = errno;
        ::unlinkat(dirFd, at, removeFlags(kind));
        return error;
    }
    return 0;
}

// What stands at the place once what was mounted there is detached.
int inspectPlace(const Place& place, FoundEntry& found) {
    if (const int error = detachMounts(place); error != 0) {
        return error;
    }
    return inspectEntry(place.parent.get(), place.name, found);
}

// Leaves the place free when it holds anything but what we make; sets `keep` when it already is
// ours. What was found is logged: someone else may have put it there.
int clearForeign(const Place& place, const KindTraits& kind, bool& keep) {
    keep = false;
    FoundEntry found;
    if (const int error = inspectPlace(place, found); error != 0 || !found.exists) {
        return error;
    }
    if (isOurs(found, kind)) {
        keep = true;
        return 0;
    }
    std::string aside;
    if (const int error = moveAside(place, aside); error != 0) {
        wxLogWarning("Found %s at %s, not ours: cannot move it aside, error %d (%s)",
                     describeFound(found).c_str(), place.path.c_str(), error, std::strerror(error));
        return error;
    }
    removeFoundAside(place, found, aside);
    return 0;
}

// Whether something of ours stands at `path` already (after detaching what is mounted there).
int ownedAlready(const std::string& path, const KindTraits& kind, bool& ours) {
    ours = false;
    Place place;
    FoundEntry found;
    if (const int error = openPlace(path, place); error != 0) {
        return error;
    }
    if (const int error = inspectPlace(place, found); error != 0) {
        return error;
    }
    ours = isOurs(found, kind);
    return 0;
}

int makeOwnerOnly(const std::string& path, OwnerOnlyKind kind) {
    bool ours = false;
    if (const int error = ownedAlready(path, traitsOf(kind), ours); error != 0 || ours) {
        return error;
    }
    OwnerOnlyDraft draft(kind);
    if (const int error = draft.create(path); error != 0) {
        return error;
    }
    // Another start may have made ours meanwhile (and hold a lock on it): that one stays.
    return draft.publish(OwnerOnlyDraft::Existing::KeepOurs);
}

}  // namespace

int makeOwnerOnlyFifo(const std::string& path) {
    return makeOwnerOnly(path, OwnerOnlyKind::Fifo);
}

int makeOwnerOnlyDirectory(const std::string& path) {
    return makeOwnerOnly(path, OwnerOnlyKind::Directory);
}

int makeOwnerOnlyFile(const std::string& path) {
    return makeOwnerOnly(path, OwnerOnlyKind::File);
}

int removeOwnerOnlyFile(const std::string& path) {
    Place place;
    if (const int error = openPlace(path, place); error != 0) {
        return error;
    }
    bool keep = false;
    if (const int error = clearForeign(place, traitsOf(OwnerOnlyKind::File), keep);
        error != 0 || !keep) {
        return error;
    }
    if (::unlinkat(place.parent.get(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

struct OwnerOnlyDraft::State {
    OwnerOnlyKind kind = OwnerOnlyKind::File;
    Place place;
    std::string draftName;
    UniqueFd fd;
    bool published = false;

    // What the exchange took from the path, now at the draft's name: an earlier one of ours goes
    // without a word, anything else is logged as found.
    void removeSwappedOut() {
        FoundEntry found;
        if (inspectEntry(place.parent.get(), draftName, found) != 0 || !found.exists) {
            return;
        }
        if (isOurs(found, traitsOf(kind))) {
            removeTree(place.parent.get(), draftName);
        } else {
            removeFoundAside(place, found, draftName);
        }
    }
};

OwnerOnlyDraft::OwnerOnlyDraft(OwnerOnlyKind kind) : state_(std::make_unique<State>()) {
    state_->kind = kind;
}

OwnerOnlyDraft::~OwnerOnlyDraft() {
    if (state_->fd.valid() && !state_->published) {
        ::unlinkat(state_->place.parent.get(), state_->draftName.c_str(),
                   removeFlags(state_->kind));
    }
}

int OwnerOnlyDraft::create(const std::string& path) {
    State& state = *state_;
    if (const int error = openPlace(path, state.place); error != 0) {
        return error;
    }
    const int dir = state.place.parent.get();
    for (int attempt = 0; attempt < kDraftNameTries; ++attempt) {
        state.draftName = besideName(state.place.name, "new");
        const int error = makeAt(dir, state.draftName, state.kind, state.fd);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            return error;
        }
        if (const int unsettled = settle(state.fd.get(), traitsOf(state.kind)); unsettled != 0) {
            ::unlinkat(dir, state.draftName.c_str(), removeFlags(state.kind));
            state.fd.reset();
            return unsettled;
        }
        return 0;
    }
    return EEXIST;
}

int OwnerOnlyDraft::fd() const {
    return state_->fd.get();
}

int OwnerOnlyDraft::publish(Existing existing) {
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
    for (int attempt = 0; attempt < kPublishTries; ++attempt) {
        if (::renameat2(dir, draft, dir, name, RENAME_NOREPLACE) == 0) {
            state.published = true;
            return 0;
        }
        if (errno == EEXIST) {
            FoundEntry found;
            if (existing == Existing::KeepOurs && inspectPlace(state.place, found) == 0 &&
                isOurs(found, traitsOf(state.kind))) {
                return 0;  // the draft goes with this object
            }
            // Something stands there: swapped with the draft in one step, so nothing planted
            // again in between can win; it then stands at the draft's name.
            if (::renameat2(dir, draft, dir, name, RENAME_EXCHANGE) == 0) {
                state.published = true;
                state.removeSwappedOut();
                return 0;
            }
            if (errno == ENOENT) {
                continue;  // gone meanwhile: the next try takes the free name
            }
        } else if (errno != EBUSY) {
            return errno;
        }
        // A file system mounted there, or one without exchange: cleared, then the next try.
        bool keep = false;
        if (const int error = clearForeign(state.place, {0, 0}, keep); error != 0) {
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
