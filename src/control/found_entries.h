// What stands at a name in a shared directory such as /tmp, and its removal: the pieces of
// owner_only_paths.h that look at what another user may have left at a path and take it away.
// Nothing here follows a link, enters a file system mounted at or inside what it removes, or asks
// a file system anything that waits on its server (a FUSE server may answer slowly or never).
//
// Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/unique_fd.h"

namespace kt {

// The directory that holds a path, opened, and the name of the path inside it.
struct Place {
    std::string path;
    UniqueFd parent;
    std::string name;
};

// 0 or the errno value of the step that failed (EINVAL for a path without a name).
int openPlace(const std::string& path, Place& place);

// What stands at a name, as the file system already knows it (never asked again).
struct FoundEntry {
    bool exists = false;
    bool mounted = false;  // the root of a mounted file system
    mode_t mode = 0;       // type and modes; 0 when a mount refuses to say
    uid_t uid = 0;
    dev_t device = 0;  // of the file system it is on
    ino_t inode = 0;
};

// 0 (with `found.exists` false when nothing is there) or the errno value of the failure.
int inspectEntry(int dirFd, const std::string& name, FoundEntry& found);

// The same for `path`, looked at through a handle that opens nothing (O_PATH; a link at the path
// is the link itself), which `handle` then holds while something is there.
int inspectPath(const std::string& path, FoundEntry& found, UniqueFd& handle);

// What was found, for the log: "a directory of uid 1000 with mode 0755".
std::string describeFound(const FoundEntry& found);

// A file system mounted at the place (any user can mount FUSE on a directory of their own, and
// stack mounts there) cannot be renamed. Root detaches them, lazily (whoever uses one keeps it
// until done), without following a link at the path; anyone else gets EBUSY. One log line says
// what was done.
int detachMounts(const Place& place);

// `name` with `tag` and a random suffix: a new name beside it.
std::string besideName(const std::string& name, const char* tag);

// Moves what stands at the place aside under a new name in the same directory with one rename,
// so that the path is free at once whatever stands there; never replaces anything.
int moveAside(const Place& place, std::string& aside);

// Removes what was found at the place (`found`) and now stands at `aside` beside it, whole, and
// logs what it was and how far the removal went.
void removeFoundAside(const Place& place, const FoundEntry& found, const std::string& aside);

struct Removal {
    size_t removed = 0;
    int error = 0;
};

// Removes `name` in `topFd`, whatever it is and however deep, as long as it has met no more than
// 65,536 entries below it, at every depth together (then ENOTEMPTY: the rest stays). A file
// system mounted inside is never entered (EBUSY).
Removal removeTree(int topFd, const std::string& name);

}  // namespace kt
