/*
 * Judges what stands at a channel path and reopens it. lookAtChannelFile inspects the path without
 * following it, refuses mounts, other file types and owners trustedOwner rejects, and hands over
 * the handle inspectPath returned only with a Usable verdict. openChannelFile then reopens that
 * very handle, so the object that was judged is the one opened.
 */
#include "control/channel_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "control/found_entries.h"
#include "foundation/fuse_mounts.h"
#include "foundation/user_named_file.h"

namespace kt {

ChannelFile lookAtChannelFile(const std::string& path, mode_t type) {
    ChannelFile file;
    FoundEntry found;
    UniqueFd handle;
    if (const int error = inspectPath(path, found, handle); error != 0) {
        file.error = error;
        return file;
    }
    if (!found.exists) {
        file.verdict = ChannelFile::Verdict::Missing;
        return file;
    }
    file.mode = found.mode;
    file.owner = found.uid;
    if (found.mounted || (found.mode & S_IFMT) != type) {
        file.verdict = ChannelFile::Verdict::OtherKind;
        return file;
    }
    std::vector<FuseMount> mounts;
    if (const int error = readFuseMounts(mounts); error != 0) {
        file.error = error;
        return file;
    }
    // On a FUSE file system the uid it reports comes from its server, so the user who mounted it
    // (found through found.device) counts as the owner instead.
    if (const FuseMount* mount = fuseMountOf(mounts, found.device); mount != nullptr) {
        file.owner = mount->mountedBy;
    }
    if (!trustedOwner(file.owner)) {
        file.verdict = ChannelFile::Verdict::Foreign;
        return file;
    }
    file.verdict = ChannelFile::Verdict::Usable;
    file.handle = std::move(handle);
    return file;
}

int openChannelFile(const ChannelFile& file, int flags) {
    if (file.verdict != ChannelFile::Verdict::Usable || !file.handle.valid()) {
        errno = EBADF;
        return -1;
    }
    char reopen[64];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", file.handle.get());
    // The /proc link leads to the held handle itself; with O_NOFOLLOW, opening that link would
    // fail.
    return ::open(reopen, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
}

}  // namespace kt
