/*
 * Reads /proc/self/mountinfo and keeps, for each FUSE mount, its device number and the user named
 * by user_id in its options, so that a device number from stat can be matched to the user who
 * mounted it. The whole file is read before parsing starts. Parsing goes line by line and drops
 * any line it cannot read or whose type is not a FUSE type.
 */
#include "foundation/fuse_mounts.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "foundation/unique_fd.h"

namespace kt {

namespace {

// "fuse", "fuseblk", "fuse.sshfs", "fuseblk.ntfs".
bool isFuseType(const std::string& type) {
    for (const std::string base : {"fuse", "fuseblk"}) {
        // rfind at position 0 tests for a prefix: "fuse.sshfs" matches "fuse.", while "fusefoo"
        // matches neither base.
        if (type == base || type.rfind(base + ".", 0) == 0) {
            return true;
        }
    }
    return false;
}

// "major:minor" as the kernel writes it.
bool parseDevice(const std::string& text, dev_t& device) {
    const size_t colon = text.find(':');
    // A colon at the start or the end would leave one number empty, which strtoul would read as 0
    // without complaint.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    char* end = nullptr;
    const unsigned long major = std::strtoul(text.c_str(), &end, 10);
    // The major number must stop exactly at the colon: "8x:1" stops at the x and fails.
    if (end != text.c_str() + colon) {
        return false;
    }
    const unsigned long minor = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // The minor number must run to the end of the text: "0:52" gives makedev(0, 52), while "0:52a"
    // fails.
    if (*end != '\0') {
        return false;
    }
    device = makedev(major, minor);
    return true;
}

// The value of "user_id=N" among the super block's options, -1 when it is missing.
uid_t mountingUser(const std::string& options) {
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
        if (option.rfind("user_id=", 0) == 0) {
            char* end = nullptr;
            // The offset 8 skips "user_id="; an option with no digits, or one like "user_id=10x",
            // is passed over and the search goes on.
            const unsigned long uid = std::strtoul(option.c_str() + 8, &end, 10);
            if (*end == '\0' && end != option.c_str() + 8) {
                return static_cast<uid_t>(uid);
            }
        }
    }
    return static_cast<uid_t>(-1);
}

// One line: "36 35 0:52 / /mnt rw,nosuid shared:1 - fuse.sshfs host:/ rw,user_id=1000,...".
bool parseLine(const std::string& line, FuseMount& mount) {
    std::istringstream fields(line);
    std::string mountId, parentId, device, field;
    if (!(fields >> mountId >> parentId >> device) || !parseDevice(device, mount.device)) {
        return false;
    }
    // Optional fields such as "shared:1" vary in number, so they are skipped up to the "-"
    // separator.
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    // A line without the separator ends the loop with a field other than "-" and is dropped.
    if (field != "-" || !(fields >> type >> source) || !isFuseType(type)) {
        return false;
    }
    // The options may be missing; the string then stays empty and mountedBy stays -1.
    fields >> options;
    mount.mountedBy = mountingUser(options);
    return true;
}

}  // namespace

std::vector<FuseMount> parseFuseMounts(const std::string& mountInfo) {
    std::vector<FuseMount> mounts;
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        FuseMount mount;
        if (parseLine(line, mount)) {
            mounts.push_back(mount);
        }
    }
    return mounts;
}

int readFuseMounts(std::vector<FuseMount>& mounts) {
    const UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // A read interrupted by a signal is retried; any other error returns errno and leaves
            // `mounts` as it was.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    mounts = parseFuseMounts(text);
    return 0;
}

const FuseMount* fuseMountOf(const std::vector<FuseMount>& mounts, dev_t device) {
    for (const FuseMount& mount : mounts) {
        // The first mount with the device wins; the pointer points into `mounts` and holds only
        // while that vector is unchanged.
        if (mount.device == device) {
            return &mount;
        }
    }
    return nullptr;
}

}  // namespace kt
