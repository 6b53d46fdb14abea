"""A FUSE file system of another user mounted at a path, as fusermount3 (setuid root on Debian)
makes one for any user who owns the mount point: root opens /dev/fuse and mounts it with that
user's id, then this process becomes that user and serves until SIGTERM or --max-seconds.

By default it serves an empty directory without allow_other, so the kernel refuses it to everyone
else, root included. With --claims-root it is mounted with allow_other (what /etc/fuse.conf's
user_allow_other lets any user ask for) and says that everything in it is root's: on a directory
it serves one file, --file NAME, on a regular file that file itself; the file is "root's, mode
0600, one link", holds --text and keeps what is written to it. With --silent it is mounted with
allow_other and never answers anything: whoever asks it waits until this process ends, which
aborts the file system (every wait then fails).

    planted_fuse.py MOUNTPOINT --uid 65534 --ready-file FILE [--max-seconds 60]
                    [--claims-root [--file NAME] [--text TEXT] | --silent]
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


class ClaimsRoot(pyfuse3.Operations):
    """A directory of root's holding one file of root's, or (on a file) that file alone; what is
    written to the file is kept."""

    FILE_INODE = pyfuse3.ROOT_INODE + 1

    def __init__(self, on_file, name, text):
        super().__init__()
        self.file_inode = pyfuse3.ROOT_INODE if on_file else self.FILE_INODE
        self.name = name.encode()
        self.data = text.encode()

    def attributes(self, inode):
        entry = pyfuse3.EntryAttributes()
        entry.st_ino = inode
        if inode == self.file_inode:
            entry.st_mode, entry.st_nlink, entry.st_size = stat.S_IFREG | 0o600, 1, len(self.data)
        else:
            entry.st_mode, entry.st_nlink = stat.S_IFDIR | 0o755, 2
        entry.st_uid = entry.st_gid = 0
        entry.st_atime_ns = entry.st_mtime_ns = entry.st_ctime_ns = time.time_ns()
        return entry

    async def getattr(self, inode, ctx=None):
        if inode not in (pyfuse3.ROOT_INODE, self.file_inode):
            raise pyfuse3.FUSEError(errno.ENOENT)
        return self.attributes(inode)

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode != pyfuse3.ROOT_INODE or name != self.name or \
                self.file_inode == pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return self.attributes(self.file_inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        if fields.update_size:
            self.data = self.data[:attr.st_size].ljust(attr.st_size, b"\0")
        return self.attributes(inode)

    async def open(self, inode, flags, ctx):
        if flags & os.O_TRUNC:
            self.data = b""
        return pyfuse3.FileInfo(fh=inode, direct_io=True)

    async def read(self, fh, off, size):
        return self.data[off:off + size]

    async def write(self, fh, off, buf):
        self.data = self.data[:off].ljust(off, b"\0") + buf + self.data[off + len(buf):]
        return len(buf)

    async def flush(self, fh):
        pass

    async def release(self, fh):
        pass

    async def statfs(self, ctx):
        data = pyfuse3.StatvfsData()
        data.f_bsize = data.f_frsize = 4096
        data.f_blocks = data.f_bfree = data.f_bavail = 1024
        data.f_files = data.f_ffree = data.f_favail = 1024
        data.f_namemax = 255
        return data

    async def opendir(self, inode, ctx):
        return inode

    async def readdir(self, fh, start_id, token):
        if start_id == 0 and self.file_inode != pyfuse3.ROOT_INODE:
            pyfuse3.readdir_reply(token, self.name, self.attributes(self.file_inode), 1)

    async def releasedir(self, fh):
        pass


def mount_for(mountpoint, uid, allow_other=False):
    """What fusermount3 does for the user: returns the /dev/fuse descriptor of the new mount."""
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    rootmode = "40000" if os.path.isdir(mountpoint) else "100000"
    options = f"fd={fd},rootmode={rootmode},user_id={uid},group_id={uid}"
    if allow_other:
        options += ",allow_other"
    options = options.encode()
    if libc.mount(b"planted", mountpoint.encode(), b"fuse.planted", MS_NOSUID | MS_NODEV,
                  options) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"mount {mountpoint}: {os.strerror(code)}")
    return fd


def stay_silent(fd, ready_file, max_seconds):
    """Holds the mount's /dev/fuse descriptor without reading it, until SIGTERM or the bound."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(ready_file, "w") as ready:
        ready.write(f"{os.getpid()}\n")
    time.sleep(max_seconds)
    os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mountpoint")
    parser.add_argument("--uid", type=int, required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--claims-root", action="store_true")
    parser.add_argument("--file", default="k.ini")
    parser.add_argument("--text", default="")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        stay_silent(mount_for(args.mountpoint, args.uid, allow_other=True), args.ready_file,
                    args.max_seconds)
        return 0
    if args.claims_root:
        operations = ClaimsRoot(not os.path.isdir(args.mountpoint), args.file, args.text)
    else:
        operations = EmptyDirectory(args.uid)
    fd = mount_for(args.mountpoint, args.uid, allow_other=args.claims_root)
    ready = open(args.ready_file, "w")  # where only root may write
    os.setgroups([])
    os.setgid(args.uid)
    os.setuid(args.uid)
    pyfuse3.init(operations, f"/dev/fd/{fd}", {"fsname=planted"})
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
