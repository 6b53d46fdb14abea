#!/usr/bin/python3
"""A fake vhci_hcd for the client's black-box tests: a FUSE file system that stands for
/sys/devices/platform/vhci_hcd.0 (attach, detach, status, nports) and the USB/IP host side of
the kernel's driver, which enumerates the attached device as the kernel does and then runs the
transfers a test asks for through a control socket. Strict about every reply; every wait bounded.

usage: fake_vhci.py --mount DIR --record PATH [--control SOCKET] [--ready-file PATH]
       [--controllers N] [--occupy PORTS] [--faulty-speeds CODES] [--reply-timeout S]
       [--max-seconds N] [--record-data-limit N]
The control requests and the record lines are described in README.md beside this file.
"""
import argparse
import ctypes
import errno
import hashlib
import json
import os
import random
import re
import select
import signal
import socket
import stat
import sys
import threading
import time

HUB_PORTS = 15  # a controller has a high-speed and a SuperSpeed root hub of 15 ports each
CONTROLLER_PORTS = 2 * HUB_PORTS
ST_FREE, ST_NOT_ASSIGNED, ST_USED = 4, 5, 6
SPEEDS = (1, 2, 3, 4, 5)  # low, full, high, wireless, super

_libc = ctypes.CDLL(None, use_errno=True)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usbip_host import (POLL, SPEED_SUPER, DeviceLink, LinkClosed,  # noqa: E402
                        Recorder)


def take_fd(pid, fd):
    """A duplicate of descriptor FD of the process that thread PID belongs to."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        tgid = next(int(line.split()[1]) for line in status if line.startswith("Tgid:"))
    pidfd = os.pidfd_open(tgid)
    try:
        if hasattr(_libc, "pidfd_getfd"):
            taken = _libc.pidfd_getfd(pidfd, fd, 0)
        else:
            taken = _libc.syscall(438, pidfd, fd, 0)  # x86-64 and most others
        if taken < 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        return taken, tgid
    finally:
        os.close(pidfd)

class Port:
    def __init__(self, number):
        self.number = number
        self.controller = number // CONTROLLER_PORTS
        self.hub = "ss" if number % CONTROLLER_PORTS >= HUB_PORTS else "hs"
        self.rhport = number % HUB_PORTS
        self.status, self.speed, self.devid, self.sockfd = ST_FREE, 0, 0, 0
        self.link = None
        self.foreign = False  # used by a device the test placed there, no socket

    def line(self):
        """The port's line in the status file, as vhci_hcd prints it."""
        text = f"{self.hub}  {self.number:04d} {self.status:03d} "
        if self.status == ST_USED:
            bus = 2 * self.controller + (4 if self.hub == "ss" else 3)
            return text + (f"{self.speed:03d} {self.devid:08x} {self.sockfd} "
                           f"{bus}-{self.rhport + 1}\n")
        return text + "000 00000000 0000000000000000 0-0\n"

    def describe(self):
        return {"port": self.number, "hub": self.hub, "status": self.status,
                "speed": self.speed, "devid": self.devid, "sockfd": self.sockfd,
                "foreign": self.foreign}

class Vhci:
    """The ports of the controllers and the devices attached to them."""

    def __init__(self, controllers, record, reply_timeout, deadline, faulty_speeds=()):
        self.controllers = controllers
        self.faulty_speeds = frozenset(faulty_speeds)
        self.record = record
        self.reply_timeout = reply_timeout
        self.deadline = deadline
        self.changed = threading.Condition()  # guards ports, links, seqnums, violations
        self.ports = [Port(number) for number in range(controllers * CONTROLLER_PORTS)]
        self.links = []
        self.seqnums = {}
        self.violations = []

    def remaining(self):
        return max(0.0, self.deadline - time.monotonic())

    def notify(self):
        with self.changed:
            self.changed.notify_all()

    def note_violation(self, entry):
        with self.changed:
            self.violations.append(entry)
            self.changed.notify_all()

    def next_seqnum(self, port):
        """One counter per root hub, as vhci_hcd numbers its requests."""
        with self.changed:
            key = (port.controller, port.hub)
            self.seqnums[key] = self.seqnums.get(key, 0) + 1
            return self.seqnums[key]

    def address_assigned(self, link):
        with self.changed:
            if link.port.link is link and link.closed is None:
                link.port.status = ST_USED
            self.changed.notify_all()

    def link_ended(self, link):
        with self.changed:
            port = link.port
            if port.link is link:
                port.status, port.speed, port.devid, port.sockfd = ST_FREE, 0, 0, 0
                port.link = None
                self.record.write(event="port-free", port=port.number)
            self.changed.notify_all()

    # -- the sysfs files -----------------------------------------------------------------------

    def status_text(self, controller):
        with self.changed:
            lines = [port.line() for port in self.ports[controller * CONTROLLER_PORTS:
                                                        (controller + 1) * CONTROLLER_PORTS]]
        return "hub port sta spd dev      sockfd local_busid\n" + "".join(lines)

    def attach(self, data, pid):
        """A write to attach: "port sockfd devid speed"; 0 or an errno, as vhci_hcd answers."""
        entry = {"event": "attach-write", "text": data.decode("latin-1"), "pid": pid}
        match = re.match(rb"\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", data)
        if not match:
            return self._refuse(entry, errno.EINVAL, "not four numbers")
        number, sockfd, devid, speed = (int(group) for group in match.groups())
        entry.update(writtenPort=number, sockfd=sockfd, devid=devid, speed=speed)
        controller, rhport = number // CONTROLLER_PORTS, number % HUB_PORTS
        if controller >= self.controllers or max(sockfd, devid, speed) > 0xFFFFFFFF:
            return self._refuse(entry, errno.EINVAL, "no such port")
        if speed not in SPEEDS:
            return self._refuse(entry, errno.EINVAL, f"speed {speed}")
        hub_offset = HUB_PORTS if speed == SPEED_SUPER else 0  # the speed picks the root hub
        port = self.ports[controller * CONTROLLER_PORTS + hub_offset + rhport]
        entry["port"] = port.number
        try:
            fd, entry["tgid"] = take_fd(pid, sockfd)
        except (OSError, StopIteration, ValueError) as error:
            return self._refuse(entry, errno.EINVAL, f"cannot take descriptor {sockfd}: {error}")
        if not stat.S_ISSOCK(os.fstat(fd).st_mode):
            os.close(fd)
            return self._refuse(entry, errno.EINVAL, "not a socket")
        sock = socket.socket(fileno=fd)
        if sock.type != socket.SOCK_STREAM:
            sock.close()
            return self._refuse(entry, errno.EINVAL, f"socket type {sock.type}")
        entry["family"] = sock.family.name
        with self.changed:
            if port.status != ST_FREE:
                sock.close()
                return self._refuse(entry, errno.EBUSY, f"port {port.number} in use")
            link = DeviceLink(self, port, sock, devid, speed, sockfd)
            port.status, port.speed, port.devid, port.sockfd = ST_NOT_ASSIGNED, speed, devid, \
                sockfd
            port.link, port.foreign = link, False
            self.links.append(link)
            self.changed.notify_all()
        self.record.write(result="ok", **entry)
        if (number % CONTROLLER_PORTS >= HUB_PORTS) != (speed == SPEED_SUPER):
            link.violation("port-kind", f"port {number} written for speed {speed}; the device "
                           f"went to {port.hub} port {port.number}", False)
        if speed in self.faulty_speeds:
            # vhci_hcd drops a device it cannot bring up: the stream ends right after the attach.
            timer = threading.Timer(0.01, link.teardown, ("faulty device",))
            timer.daemon = True
            timer.start()
            return 0
        link.start()
        return 0

    def _refuse(self, entry, code, reason):
        self.record.write(result=errno.errorcode[code], reason=reason, **entry)
        return code

    def detach(self, data, source="write"):
        """A write to detach: the port number; the socket is shut down a little later."""
        entry = {"event": "detach-write", "text": data.decode("latin-1"), "source": source}
        if not re.fullmatch(rb"[+-]?\d+\n?", data):
            return self._refuse(entry, errno.EINVAL, "not a number")
        number = int(data)
        entry["port"] = number
        if not 0 <= number < len(self.ports):
            return self._refuse(entry, errno.EINVAL, "no such port")
        with self.changed:
            port = self.ports[number]
            if port.status == ST_FREE:
                return self._refuse(entry, errno.EINVAL, "not connected")
            link = port.link
            if link is None:  # a device the test placed there
                port.status, port.foreign = ST_FREE, False
                self.changed.notify_all()
        self.record.write(result="ok", **entry)
        if link is not None:
            timer = threading.Timer(0.01, link.teardown, ("detach",))
            timer.daemon = True
            timer.start()
        return 0

    def occupy(self, numbers, used):
        with self.changed:
            for number in numbers:
                port = self.ports[number]
                if port.link is not None:
                    raise ValueError(f"port {number} holds an attached device")
                port.status = ST_USED if used else ST_FREE
                port.speed = (SPEED_SUPER if port.hub == "ss" else 3) if used else 0
                port.devid, port.sockfd = (0x10000 + number, 3) if used else (0, 0)
                port.foreign = used
            self.changed.notify_all()

    # -- finding devices for the control requests -----------------------------------------------

    def find_link(self, port=None, count=None):
        """The COUNT-th device attached (from 1), or the newest (on PORT); None when none."""
        with self.changed:
            if count is not None:
                return self.links[count - 1] if len(self.links) >= count else None
            for link in reversed(self.links):
                if port is None or link.number == port:
                    return link
        return None

    def wait_until(self, predicate, timeout):
        deadline = time.monotonic() + min(timeout, self.remaining())
        with self.changed:
            while True:
                value = predicate()
                if value or time.monotonic() >= deadline:
                    return value
                self.changed.wait(min(POLL * 4, max(0.0, deadline - time.monotonic())))

    def shutdown(self):
        with self.changed:
            links = list(self.links)
        for link in links:
            link.teardown("fake vhci_hcd ending")


def parse_speeds(text):
    return [int(code) for code in filter(None, (text or "").split(","))]


def parse_ports(text):
    numbers = set()
    for part in filter(None, (text or "").split(",")):
        low, _, high = part.partition("-")
        numbers.update(range(int(low), int(high or low) + 1))
    return sorted(numbers)


class Control:
    """The control socket: one JSON request per line, one JSON reply per line."""

    def __init__(self, vhci, path):
        self.vhci, self.path = vhci, path
        if os.path.exists(path) or os.path.islink(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o600)
        self.listener.listen(8)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while self.vhci.remaining() > 0:
            if select.select([self.listener], [], [], POLL * 4)[0]:
                conn, _ = self.listener.accept()
                threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn, conn.makefile("rwb") as stream:
            conn.settimeout(self.vhci.remaining() + 1)
            try:
                for line in stream:
                    stream.write(json.dumps(self.answer(line)).encode() + b"\n")
                    stream.flush()
            except OSError:
                pass

    def answer(self, line):
        try:
            request = json.loads(line)
            handler = getattr(self, "op_" + str(request.get("op")), None)
            if handler is None:
                raise ValueError(f"unknown op {request.get('op')!r}")
            return dict(handler(request), ok=True)
        except LinkClosed as error:
            return {"ok": False, "error": f"device gone: {error}"}
        except Exception as error:  # a bad request, or a fault of this peer: the test hears it
            return {"ok": False, "error": f"{type(error).__name__}: {error}"}

    def link(self, request, enumerated=False):
        link = self.vhci.find_link(request.get("port"), request.get("count"))
        if link is None:
            raise ValueError(f"no device attached (port {request.get('port')})")
        if enumerated and not (link.enumeration or {}).get("ok"):
            raise ValueError(f"port {link.number}: not enumerated")
        return link

    def op_status(self, request):
        with self.vhci.changed:
            ports = [port.describe() for port in self.vhci.ports if port.status != ST_FREE]
            links = list(self.vhci.links)
        return {"ports": ports, "devices": [link.describe() for link in links]}

    def op_violations(self, request):
        with self.vhci.changed:
            return {"violations": list(self.vhci.violations)}

    def op_wait_attached(self, request):
        found = self.vhci.wait_until(
            lambda: self.vhci.find_link(request.get("port"), request.get("count")),
            float(request.get("timeout", 10)))
        if not found:
            raise ValueError("no device attached in time")
        return found.describe()

    def op_wait_enumerated(self, request):
        timeout = float(request.get("timeout", 10))
        link = self.vhci.wait_until(
            lambda: self.vhci.find_link(request.get("port"), request.get("count")), timeout)
        if not link or not self.vhci.wait_until(lambda: link.enumeration is not None, timeout):
            raise ValueError("no device enumerated in time")
        return link.describe()

    def op_wait_closed(self, request):
        link = self.link(request)
        self.vhci.wait_until(lambda: link.closed is not None and link.port.link is not link,
                             float(request.get("timeout", 10)))
        return link.describe()

    def op_submit(self, request):
        link = self.link(request, enumerated=request.get("requireEnumerated", True))
        endpoint = int(request["endpoint"])  # the address: direction in bit 7
        direction, ep = (1 if endpoint & 0x80 else 0), endpoint & 0x0F
        if "pattern" in request:
            pattern = request["pattern"]
            data = random.Random(pattern["seed"]).randbytes(int(pattern["size"]))
        else:
            data = bytes.fromhex(request.get("data", ""))
        length = int(request["length"]) if direction else len(data)
        iso = request.get("iso")
        sent = link.submit(direction, ep, length, data, request.get("flags"),
                           bytes.fromhex(request.get("setup", "00" * 8)), iso,
                           request.get("interval", link.default_interval(endpoint)),
                           request.get("startFrame", 0), "script", request.get("expect"))
        answer = {"seqnum": sent.seqnum}
        if not direction:
            answer["sentSha256"] = hashlib.sha256(data).hexdigest()
        if not request.get("wait", True):
            return answer
        return dict(self._wait(link, sent, request), **answer)

    def _wait(self, link, sent, request):
        result = link.wait(sent, float(request.get("timeout", self.vhci.reply_timeout)),
                           request.get("unlinkOnTimeout", True))
        if request.get("returnData") and "data" not in result and "dataLength" in result:
            raise ValueError("the data is over the record's data limit")
        return result

    def op_result(self, request):
        link = self.link(request)
        seqnum = int(request["seqnum"])
        with link.changed:
            sent = link.requests.get(seqnum)
        if sent is None:
            raise ValueError(f"no request {seqnum}")
        return self._wait(link, sent, request)

    def op_unlink(self, request):
        link = self.link(request)
        return link.unlink(int(request["seqnum"]), float(request.get("timeout",
                                                                     self.vhci.reply_timeout)))

    def op_send_raw(self, request):
        link = self.link(request)
        data = bytes.fromhex(request["hex"])
        link.record.write(port=link.number, dir="cmd", command="raw", hex=data.hex())
        link._send(data)
        return {"sent": len(data)}

    def op_detach(self, request):
        code = self.vhci.detach(str(request["port"]).encode(), source="control")
        if code:
            raise ValueError(f"detach: {errno.errorcode[code]}")
        return {}

    def op_occupy(self, request):
        self.vhci.occupy(parse_ports(request["ports"]), request.get("used", True))
        return {}


class VhciFiles:
    """The FUSE side: vhci_hcd.0's sysfs files."""

    def __init__(self, vhci, pyfuse3):
        self.vhci, self.fuse = vhci, pyfuse3
        self.inodes = {b"attach": (2, 0o200), b"detach": (3, 0o200), b"nports": (4, 0o444),
                       b"status": (16, 0o444)}
        for number in range(1, vhci.controllers):
            self.inodes[f"status.{number}".encode()] = (16 + number, 0o444)
        self.by_inode = {inode: (name, mode) for name, (inode, mode) in self.inodes.items()}
        self.handles, self.next_handle = {}, 1

    def operations(self):
        files, fuse = self, self.fuse

        class Operations(fuse.Operations):
            async def getattr(self, inode, ctx=None):
                return files.attributes(inode)

            async def lookup(self, parent_inode, name, ctx=None):
                if parent_inode != fuse.ROOT_INODE or name not in files.inodes:
                    raise fuse.FUSEError(errno.ENOENT)
                return files.attributes(files.inodes[name][0])

            async def opendir(self, inode, ctx):
                if inode != fuse.ROOT_INODE:
                    raise fuse.FUSEError(errno.ENOTDIR)
                return inode

            async def readdir(self, fh, start_id, token):
                names = sorted(files.inodes)
                for index in range(start_id, len(names)):
                    attributes = files.attributes(files.inodes[names[index]][0])
                    if not fuse.readdir_reply(token, names[index], attributes, index + 1):
                        break

            async def releasedir(self, fh):
                pass

            async def open(self, inode, flags, ctx):
                return files.open(inode, flags, ctx.pid)

            async def read(self, fh, off, size):
                return files.read(fh, off, size)

            async def write(self, fh, off, buf):
                return files.write(fh, buf)

            async def setattr(self, inode, attr, fields, fh, ctx):
                return files.attributes(inode)  # the truncation of an open for writing

            async def flush(self, fh):
                pass

            async def release(self, fh):
                files.handles.pop(fh, None)

            async def statfs(self, ctx):
                return fuse.StatvfsData()

        return Operations()

    def attributes(self, inode):
        entry = self.fuse.EntryAttributes()
        entry.st_ino = inode
        if inode == self.fuse.ROOT_INODE:
            entry.st_mode, entry.st_nlink = stat.S_IFDIR | 0o755, 2
        elif inode in self.by_inode:
            entry.st_mode, entry.st_nlink = stat.S_IFREG | self.by_inode[inode][1], 1
            entry.st_size = 4096
        else:
            raise self.fuse.FUSEError(errno.ENOENT)
        now = time.time_ns()
        entry.st_atime_ns = entry.st_mtime_ns = entry.st_ctime_ns = now
        entry.st_uid = entry.st_gid = 0
        entry.entry_timeout = entry.attr_timeout = 0
        return entry

    def open(self, inode, flags, pid):
        if inode not in self.by_inode:
            raise self.fuse.FUSEError(errno.ENOENT)
        writes = self.by_inode[inode][1] & 0o200
        mode = flags & os.O_ACCMODE
        if (mode != os.O_RDONLY and not writes) or (mode != os.O_WRONLY and writes):
            raise self.fuse.FUSEError(errno.EACCES)  # sysfs: no store, or no show
        handle = self.next_handle
        self.next_handle += 1
        self.handles[handle] = {"inode": inode, "pid": pid, "text": b""}
        return self.fuse.FileInfo(fh=handle, direct_io=True, keep_cache=False)

    def read(self, fh, off, size):
        handle = self.handles[fh]
        if off == 0:  # sysfs makes the text at the first read
            name = self.by_inode[handle["inode"]][0].decode()
            if name == "nports":
                text = f"{self.vhci.controllers * CONTROLLER_PORTS}\n"
            else:
                text = self.vhci.status_text(int(name.partition(".")[2] or 0))
            handle["text"] = text.encode()
        return handle["text"][off:off + size]

    def write(self, fh, buf):
        handle = self.handles[fh]
        name = self.by_inode[handle["inode"]][0]
        try:
            if name == b"attach":
                code = self.vhci.attach(bytes(buf), handle["pid"])
            else:
                code = self.vhci.detach(bytes(buf))
        except Exception as error:  # a fault of this peer: say so, fail the write
            self.vhci.record.write(event="internal-error", error=repr(error))
            code = errno.EIO
        if code:
            raise self.fuse.FUSEError(code)
        return len(buf)


def serve(args):
    import pyfuse3
    import trio

    record = Recorder(args.record, args.record_data_limit)
    vhci = Vhci(args.controllers, record, args.reply_timeout,
                time.monotonic() + args.max_seconds, parse_speeds(args.faulty_speeds))
    vhci.occupy(parse_ports(args.occupy), True)
    control = Control(vhci, args.control) if args.control else None
    files = VhciFiles(vhci, pyfuse3)
    pyfuse3.init(files.operations(), args.mount,
                 {"fsname=fake_vhci", "allow_other", "default_permissions"})
    record.write(event="mounted", mountpoint=os.path.abspath(args.mount))
    if args.ready_file:
        temp = f"{args.ready_file}.{os.getpid()}.tmp"
        with open(temp, "w") as out:
            out.write(f"{os.getpid()}\n")
        os.replace(temp, args.ready_file)
    stop = threading.Event()

    async def supervise():
        with trio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as signals:
            async with trio.open_nursery() as nursery:
                async def on_signal():
                    async for _ in signals:
                        stop.set()
                        return
                nursery.start_soon(on_signal)
                while not stop.is_set() and vhci.remaining() > 0:
                    await trio.sleep(POLL)
                nursery.cancel_scope.cancel()
        pyfuse3.terminate()

    async def main():
        async with trio.open_nursery() as nursery:
            nursery.start_soon(supervise)
            await pyfuse3.main()

    try:
        trio.run(main)
    finally:
        vhci.shutdown()
        pyfuse3.close(unmount=True)
        if control:
            control.listener.close()
            try:
                os.unlink(args.control)
            except OSError:
                pass
        record.write(event="exit", reason="max-seconds" if vhci.remaining() <= 0 else "stopped")
    return 0


class VhciControl:
    """A test's handle on the control socket: request(op, **fields) -> reply (dict)."""

    def __init__(self, path):
        self.path = str(path)

    def request(self, op, **fields):
        wait = float(fields.get("timeout", 10)) + 10
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(wait)
            sock.connect(self.path)
            sock.sendall(json.dumps(dict(fields, op=op)).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("the fake vhci_hcd closed the control socket")
                data += chunk
        reply = json.loads(data)
        if not reply.pop("ok"):
            raise RuntimeError(f"fake vhci_hcd: {op}: {reply['error']}")
        return reply


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mount", required=True)
    parser.add_argument("--record")
    parser.add_argument("--control")
    parser.add_argument("--ready-file")
    parser.add_argument("--controllers", type=int, default=1)
    parser.add_argument("--occupy", default="")
    parser.add_argument("--faulty-speeds", default="")
    parser.add_argument("--reply-timeout", type=float, default=5)
    parser.add_argument("--max-seconds", type=float, default=120)
    parser.add_argument("--record-data-limit", type=int, default=65536)
    args = parser.parse_args(argv)
    if not 1 <= args.controllers <= 8:
        parser.error("--controllers: 1 to 8")
    try:
        return serve(args)
    except (OSError, ValueError, RuntimeError) as error:
        print(f"fake_vhci: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
