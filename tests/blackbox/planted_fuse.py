"""A FUSE file system of another user mounted at a path, as fusermount3 (setuid root on Debian)
makes one for any user who owns the mount point: root opens /dev/fuse and mounts it with that
user's id (no allow_other, so the kernel refuses it to everyone else, root included), then this
process becomes that user and serves an empty directory until SIGTERM or --max-seconds.

    planted_fuse.py MOUNTPOINT --uid 65534 --ready-file FILE [--max-seconds 60]
"""
import argparse
import ctypes
import errno
import os
import signal
import stat
import sys
import time

import pyfuse3
import trio

MS_NOSUID, MS_NODEV = 2, 4


class EmptyDirectory(pyfuse3.Operations):
    def __init__(self, uid):
        super().__init__()
        self.uid = uid

    async def getattr(self, inode, ctx=None):
        if inode != pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOENT)
        entry = pyfuse3.EntryAttributes()
        entry.st_ino = inode
        entry.st_mode, entry.st_nlink = stat.S_IFDIR | 0o755, 2
        entry.st_uid = entry.st_gid = self.uid
        entry.st_atime_ns = entry.st_mtime_ns = entry.st_ctime_ns = time.time_ns()
        return entry

    async def lookup(self, parent_inode, name, ctx=None):
        raise pyfuse3.FUSEError(errno.ENOENT)

    async def opendir(self, inode, ctx):
        return inode

    async def readdir(self, fh, start_id, token):
        pass

    async def releasedir(self, fh):
        pass


def mount_for(mountpoint, uid):
    """What fusermount3 does for the user: returns the /dev/fuse descriptor of the new mount."""
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fd},rootmode=40000,user_id={uid},group_id={uid}".encode()
    if libc.mount(b"planted", mountpoint.encode(), b"fuse.planted", MS_NOSUID | MS_NODEV,
                  options) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"mount {mountpoint}: {os.strerror(code)}")
    return fd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mountpoint")
    parser.add_argument("--uid", type=int, required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--max-seconds", type=float, default=60)
    args = parser.parse_args()
    fd = mount_for(args.mountpoint, args.uid)
    ready = open(args.ready_file, "w")  # where only root may write
    os.setgroups([])
    os.setgid(args.uid)
    os.setuid(args.uid)
    pyfuse3.init(EmptyDirectory(args.uid), f"/dev/fd/{fd}", {"fsname=planted"})
    with ready:
        ready.write(f"{os.getpid()}\n")

    async def run():
        async with trio.open_nursery() as nursery:
            nursery.start_soon(pyfuse3.main)
            with trio.move_on_after(args.max_seconds):
                with trio.open_signal_receiver(signal.SIGTERM) as signals:
                    async for _ in signals:
                        break
            nursery.cancel_scope.cancel()

    try:
        trio.run(run)
    finally:
        pyfuse3.close(unmount=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
