// The running client's files at fixed paths in a shared directory (the request and response FIFOs
// and the lock file) as a command invocation, or a start before it holds the client lock, meets
// them. Another user may have put anything there, a file system of their own mounted there
// included, whose server may answer slowly or never (FUSE). So a path is looked at without
// following it and with only what the kernel already holds, never asking a file system's server,
// and what stands there is opened only when it is what a running client makes: no mount, of the
// kind asked for, and of root or this user (on a FUSE file system, whoever its server says owns
// it, the user who mounted it). It is then opened through the very handle that was judged, so
// nothing put at the path meanwhile is opened instead.
//
// Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/unique_fd.h"

namespace kt {

struct ChannelFile {
    enum class Verdict {
        Usable,     // `handle` holds it
        Missing,    // nothing is there
        Foreign,    // of the kind asked for, but it belongs to `owner`, neither root nor this user
        OtherKind,  // a mount, a link or anything else but the kind asked for (`mode`)
        Failed,     // the look failed with `error`
    };
    Verdict verdict = Verdict::Failed;
    int error = 0;
    uid_t owner = 0;  // who it counts as belonging to
    mode_t mode = 0;  // its type and modes
    UniqueFd handle;  // O_PATH, while something is there
};

// What stands at `path`, judged as a file of `type` (S_IFIFO or S_IFREG).
ChannelFile lookAtChannelFile(const std::string& path, mode_t type);

// Opens what `file` holds (Usable) with `flags` (O_CLOEXEC added; never O_NOFOLLOW, which the
// handle has made needless); the descriptor, or -1 with errno set.
int openChannelFile(const ChannelFile& file, int flags);

}  // namespace kt
