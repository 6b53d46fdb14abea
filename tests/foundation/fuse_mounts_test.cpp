// Who mounted a FUSE file system, as /proc/PID/mountinfo tells it.
#include "foundation/fuse_mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kt {
namespace {

// The mountinfo text covers each case the parser must sort out. It has FUSE mounts under several
// type spellings, an octal-escaped space in a mount point, and a mount whose options lack user_id.
// It also has non-FUSE types, including fusectl and a tmpfs with a uid option, and a line too
// short to parse.
const char* const kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "40 27 0:52 / /tmp/fs rw,nosuid,nodev,relatime shared:9 - fuse.planted planted "
    "rw,user_id=65534,group_id=65534,allow_other\n"
    "41 27 0:53 / /mnt/my\\040files rw,relatime - fuse sshfs rw,user_id=1000,group_id=1000\n"
    "42 27 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,default_permissions\n"
    "43 27 0:54 / /mnt/odd rw - fuse.odd odd rw,group_id=5\n"
    "44 27 0:55 / /mnt/fusectl rw - fusectl fusectl rw\n"
    "45 27 0:56 / /tmp rw master:3 - tmpfs tmpfs rw,uid=65534\n"
    "broken line\n";

TEST(FuseMounts, EachFuseMountWithWhoMountedIt) {
    const std::vector<FuseMount> mounts = parseFuseMounts(kMountInfo);
    // Exactly four lines qualify. fusectl, proc, ext4 and tmpfs are left out, and the broken line
    // is skipped rather than failing the parse.
    ASSERT_EQ(mounts.size(), 4u);
    // Devices come from the major:minor third field. The mount with group_id but no user_id must
    // report static_cast<uid_t>(-1) as its mounter.
    const struct {
        dev_t device;
        uid_t mountedBy;
    } expected[] = {{makedev(0, 52), 65534},
                    {makedev(0, 53), 1000},
                    {makedev(8, 17), 0},
                    {makedev(0, 54), static_cast<uid_t>(-1)}};
    for (const auto& mount : expected) {
        const FuseMount* found = fuseMountOf(mounts, mount.device);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->mountedBy, mount.mountedBy);
    }
    // These devices belong to the excluded lines, so looking them up must find nothing.
    for (const dev_t other : {makedev(0, 20), makedev(259, 2), makedev(0, 55), makedev(0, 56)}) {
        EXPECT_EQ(fuseMountOf(mounts, other), nullptr);
    }
}

TEST(FuseMounts, ThisProcessesMountsAreRead) {
    // readFuseMounts reads this process's own mountinfo into the given vector, here one that is
    // not empty beforehand, and returns 0 on success.
    std::vector<FuseMount> mounts{FuseMount{}};
    ASSERT_EQ(readFuseMounts(mounts), 0);
    struct stat root {};
    ASSERT_EQ(::stat("/proc/self", &root), 0);
    EXPECT_EQ(fuseMountOf(mounts, root.st_dev), nullptr);  // proc is no FUSE
}

}  // namespace
}  // namespace kt
