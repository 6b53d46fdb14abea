// Files a user names on the command line ("-c", "-l", "-r"). The client often runs as root, and
// such a file may sit in a directory other users can write (/tmp): one of them could plant the
// file first, or a link to one of root's files. A file is used only when it is a regular file
// owned by the user running the process or by root that neither group nor others can write, that
// has no other name (a second hard link is another user's handle on it where the kernel's
// protected_hardlinks is off), and that does not live on a kernel file system (proc, sysfs and
// the like hold kernel settings, not files). A link is either refused or, where the caller
// allows it, followed only when every link on the way belongs to that user or root (the kernel's
// protected_symlinks rule, whatever the kernel's setting); a link in a directory component is
// judged the same way, and followed to the directory it leads to (as /var/run to /run), which is
// judged as any directory; only a link at the last name makes a missing file "a link to a missing
// file". Every directory on the way, to a link's final target too, must belong to that user or
// root and not be writable by group or others unless it is sticky (OpenSSH's StrictModes): then no
// other user can swap anything on the path, and later opens, renames and removals by path reach
// the file that was judged. On a FUSE file system, which says whatever its server makes up about
// owners, the file and every directory on the way count as owned by the user who mounted it (see
// fuse_mounts.h): only root's and the user's own mounts pass, and another user's is refused before
// its server is asked anything. Opens never block: a FIFO or a device is
// refused, never waited on. A missing file is created with O_EXCL, so that nothing planted
// meanwhile is taken for it. What was judged by path is judged again on the opened descriptor.
//
// Device file systems are judged by what they hold: the kernel puts only device nodes, links and
// directories on devtmpfs and devpts, and a device is refused wherever it is. devpts is refused
// by its magic number too; devtmpfs shares tmpfs's, so it cannot be told from /tmp that way, but
// a regular file on it can only be made by root and is plain memory, not a kernel setting.
//
// Thread-safe (no shared state).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "foundation/unique_fd.h"

namespace kt {

enum class NamedFileLinks {
    Refuse,         // a link as the file itself is refused
    FollowTrusted,  // followed when it and every link after it belong to the user or root
};

struct NamedFileUse {
    // The access mode with O_APPEND or O_TRUNC as wanted; O_PATH only judges (nothing is read,
    // written or created). O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are always added; O_NONBLOCK is
    // cleared again on the regular file that was opened.
    int openFlags = O_RDONLY;
    NamedFileLinks links = NamedFileLinks::Refuse;
    bool create = false;  // a missing file is created with O_EXCL and `createMode` (less umask)
    mode_t createMode = 0600;
};

// The verdict on one named file.
struct NamedFile {
    enum class Verdict {
        Usable,            // `fd` is open on it
        Missing,           // nothing is there and nothing was created
        Link,              // a link where links are refused
        ForeignLink,       // a link on the way (`link`) belongs to another user (`owner`)
        LinkToMissing,     // a followed link names nothing
        Directory,         //
        NotRegular,        // a FIFO, a socket or a device
        ForeignOwner,      // it belongs to `owner`, neither the user nor root
        WritableByOthers,  // group or others can write it
        HardLinks,         // it has `linkCount` names
        KernelFile,        // it is on the kernel file system `fileSystem`
        ForeignDirectory,  // a directory on the way (`directory`) belongs to `owner`
        OpenDirectory,     // group or others can write a directory on the way (`directory`), which
                           // is not sticky
        ForeignMount,      // it, or a directory on the way (`directory`), is on a FUSE file system
                           // that another user (`owner`) mounted
        Failed,            // a system call failed with `error`
    };
    Verdict verdict = Verdict::Failed;
    int error = 0;
    std::string path;       // the file itself: the final target when links were followed
    std::string link;       // the refused link (ForeignLink)
    std::string directory;  // the refused directory (ForeignDirectory, OpenDirectory, ForeignMount)
    std::string fileSystem;  // KernelFile: its name ("proc", "sysfs", ...)
    uid_t owner = 0;
    nlink_t linkCount = 0;      // HardLinks
    bool followedLink = false;  // `path` is a link's target
    bool created = false;
    UniqueFd fd;

    bool usable() const { return verdict == Verdict::Usable; }
    // Why it cannot be used, to follow "... cannot be used: "; empty when it can.
    std::string reason() const;
    // An errno value for texts that report numbers: ELOOP for a refused link, EISDIR for a
    // directory, EINVAL for what is not a file, EPERM for an owner, a mode or a second name,
    // ENOENT for a missing file.
    int errorNumber() const;
};

// Decides whether `path` may be used by the user running the process and, when it may, opens it.
NamedFile openUserNamedFile(const std::string& path, const NamedFileUse& use);

// True for the owners a named file may have: the effective user and root.
bool trustedOwner(uid_t uid);

}  // namespace kt
