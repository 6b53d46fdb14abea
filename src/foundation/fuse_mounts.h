// File systems served by a process (FUSE: "fuse", "fuseblk" and their "fuse.NAME" subtypes) report
// whatever owners and modes their server makes up: any user who may mount one can show a file
// "of root, mode 0600" there. What the kernel itself fixed when the file system was mounted is who
// mounted it (the mount's user_id), so a file on such a file system counts as owned by that user.
// Mounts are found in /proc/self/mountinfo by the device number that stat gives for any file on
// them, which needs no round trip to the server.
//
// Pure functions but readFuseMounts (which reads the file); any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kt {

struct FuseMount {
    dev_t device = 0;
    uid_t mountedBy = static_cast<uid_t>(-1);  // -1 when the mount does not say
};

// The FUSE mounts listed in a text of /proc/PID/mountinfo's format.
std::vector<FuseMount> parseFuseMounts(const std::string& mountInfo);

// The FUSE mounts this process sees: 0 or the errno value of the failed read.
int readFuseMounts(std::vector<FuseMount>& mounts);

// The mount in `mounts` that holds the files of `device`, or nullptr when none does.
const FuseMount* fuseMountOf(const std::vector<FuseMount>& mounts, dev_t device);

}  // namespace kt
