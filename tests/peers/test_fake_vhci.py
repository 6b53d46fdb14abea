"""Self-tests of the FUSE fake vhci_hcd against a stand-in for the client: the test hands one
end of a socketpair to the attach file and answers as the USB/IP device on the other end, packing
its replies by hand."""
import errno
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import usbdevice  # noqa: E402
from fake_vhci import VhciControl  # noqa: E402
from test_fake_server import Client  # noqa: E402

PYTHON = "/usr/bin/python3"
HEADER = "hub port sta spd dev      sockfd local_busid"
FREE_LINE = "{hub}  {port:04d} 004 000 00000000 0000000000000000 0-0"


def records(path):
    text = path.read_text() if path.exists() else ""
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]


def wait_until(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


class Fake:
    def __init__(self, folder, *extra):
        self.mount = folder / "vhci_hcd.0"
        self.mount.mkdir()
        self.record = folder / "vhci.jsonl"
        ready = folder / "ready"
        self.process = subprocess.Popen(
            [PYTHON, str(HERE / "fake_vhci.py"), "--mount", str(self.mount), "--record",
             str(self.record), "--control", str(folder / "control"), "--ready-file", str(ready),
             "--reply-timeout", "2", "--max-seconds", "60", *extra], stderr=subprocess.PIPE,
            text=True)
        assert wait_until(lambda: ready.exists() or self.process.poll() is not None, 10)
        assert self.process.poll() is None, self.process.stderr.read()
        self.control = VhciControl(folder / "control")

    def file(self, name):
        return self.mount / name

    def status(self):
        return self.file("status").read_text().splitlines()

    def write(self, name, text):
        fd = os.open(self.file(name), os.O_WRONLY | os.O_TRUNC)
        try:
            return os.write(fd, text.encode())
        finally:
            os.close(fd)

    def events(self, name):
        return [r for r in records(self.record) if r.get("event") == name]

    def violations(self):
        return [(v["kind"], v["fatal"]) for v in self.events("violation")]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        finally:
            if os.path.ismount(self.mount):
                subprocess.run(["umount", "-l", str(self.mount)], check=False, timeout=10)


@pytest.fixture
def fake(tmp_path):
    vhci = Fake(tmp_path)
    try:
        yield vhci
    finally:
        vhci.stop()


def pack_ret_submit(seqnum, devid, direction, ep, status, actual, start=0, packets=0, errors=0):
    return struct.pack(">IIIIIiiiii8x", 3, seqnum, devid, direction, ep, status, actual, start,
                       packets, errors)


class StandIn:
    """The client's side: the socket handed over, then the device behind it."""

    def __init__(self, fake, port, devid, speed_code, speed_byte=2, writer_thread=True):
        self.device = usbdevice.Device(speed=speed_byte)
        self.sock, theirs = socket.socketpair()
        self.devid = devid
        result = {}

        def write():  # from a thread of its own: the FUSE request names the thread, not us
            try:
                result["n"] = fake.write("attach", f"{port} {theirs.fileno()} {devid} "
                                                   f"{speed_code}")
            except OSError as error:
                result["error"] = error
        if writer_thread:
            thread = threading.Thread(target=write)
            thread.start()
            thread.join(10)
        else:
            write()
        theirs.close()  # at once, as the client does: the fake must hold its own copy
        if "error" in result:
            raise result["error"]
        self.sock.settimeout(5)
        self.lock = threading.Lock()
        self.auto = True
        self.open = {}  # seqnum -> request not yet answered
        self.unlinked = set()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def recv_exact(self, n):
        return Client(sock=self.sock).recv_exact(n)

    def read_command(self):
        head = self.recv_exact(48)
        words = struct.unpack(">10I", head[:40])
        cmd = dict(zip(("command", "seqnum", "devid", "direction", "ep", "flags", "length",
                        "start", "packets", "interval"), words), setup=head[40:], head=head)
        cmd["data"], cmd["iso"] = b"", []
        if cmd["command"] == 1:
            if not cmd["direction"]:
                cmd["data"] = self.recv_exact(cmd["length"])
            raw = self.recv_exact(16 * cmd["packets"])
            cmd["iso"] = [struct.unpack_from(">IIIi", raw, 16 * i) for i in range(cmd["packets"])]
        return cmd

    def serve(self):
        while self.auto:
            if not select.select([self.sock], [], [], 0.02)[0]:
                continue
            with self.lock:
                if not self.auto:
                    return
                try:
                    self.answer(self.read_command())
                except (EOFError, OSError):
                    return

    def manual(self):
        """Stops answering by itself; the test reads and writes from here on."""
        self.auto = False
        with self.lock:
            pass
        self.thread.join(5)

    def answer(self, cmd):
        seqnum, direction, ep = cmd["seqnum"], cmd["direction"], cmd["ep"]
        if cmd["command"] == 2:
            target = cmd["flags"]  # word 5: the seqnum to unlink
            status = 0
            if target in self.open:
                request = self.open.pop(target)
                self.unlinked.add(target)
                self.device.abort(request["endpoint"])
                status = -104
            return self.sock.sendall(struct.pack(">IIIIIi24x", 4, seqnum, cmd["devid"], 0, 0,
                                                 status))
        endpoint = (direction << 7) | ep
        self.open[seqnum] = {"endpoint": endpoint}

        def reply(status, data, actual=None):
            if seqnum in self.unlinked or self.open.pop(seqnum, None) is None:
                return
            actual = len(data) if actual is None else actual
            self.sock.sendall(pack_ret_submit(seqnum, cmd["devid"], direction, ep, status,
                                              actual) + data)

        if ep == 0:
            status, data, actual = self.device.control(cmd["setup"], cmd["data"])
            return reply(status, data, actual)
        if cmd["packets"]:
            result, packets = self.device.iso(endpoint, [d[1] for d in cmd["iso"]], cmd["data"])
            self.open.pop(seqnum)
            data = b"".join(p[3] for p in packets)
            descriptors = b"".join(struct.pack(">IIIi", d[0], d[1], p[1], p[2])
                                   for d, p in zip(cmd["iso"], packets))
            return self.sock.sendall(pack_ret_submit(
                seqnum, cmd["devid"], direction, ep, min(result, 0), len(data), cmd["start"],
                len(packets)) + data + descriptors)
        self.device.transfer(endpoint, cmd["length"], cmd["data"],
                             lambda result, data: reply(min(result, 0), data, max(result, 0)))


def assert_closed(sock):
    """End of file, or a reset when bytes the fake never read were left in its socket."""
    try:
        assert sock.recv(1) == b""
    except ConnectionResetError:
        pass


def attached_line(port, speed, devid, sockfd, hub="hs"):
    bus = 4 if hub == "ss" else 3
    return f"{hub}  {port:04d} 006 {speed:03d} {devid:08x} {sockfd} {bus}-{port % 15 + 1}"


def test_status_lists_both_root_hubs_and_the_files_pass_the_access_check(fake):
    lines = fake.status()
    assert lines[0] == HEADER and len(lines) == 31
    assert lines[1] == FREE_LINE.format(hub="hs", port=0)
    assert lines[16] == FREE_LINE.format(hub="ss", port=15)
    assert fake.file("nports").read_text() == "30\n"
    assert sorted(os.listdir(fake.mount)) == ["attach", "detach", "nports", "status"]
    assert [os.access(fake.file(name), mode, effective_ids=True) for name, mode in
            (("attach", os.W_OK), ("detach", os.W_OK), ("status", os.R_OK))] == [True] * 3
    assert os.stat(fake.file("attach")).st_mode & 0o777 == 0o200
    check = ("import os; print([os.access(n, m, effective_ids=True) for n, m in "
             "(('attach', os.W_OK), ('detach', os.W_OK), ('status', os.R_OK))])")
    nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             PYTHON, "-c", check], cwd=fake.mount, capture_output=True,
                            text=True, timeout=20)  # started inside: the test's folders are 0700
    assert nobody.stdout.strip() == "[False, False, True]", nobody.stderr
    with pytest.raises(PermissionError):
        open(fake.file("attach"), "rb")
    with pytest.raises(PermissionError):
        open(fake.file("status"), "wb")


# The kernel's enumeration of a high-speed device: (setup, buffer length, transfer flags).
ENUMERATION = [
    ("8006000100004000", 64, 0x200), ("8006000100001200", 18, 0x200),
    ("8006000200000900", 9, 0x200), ("8006000200003500", 53, 0x200),
    ("800600030000ff00", 255, 0x200), ("800602030904ff00", 255, 0x200),
    ("800601030904ff00", 255, 0x200), ("800603030904ff00", 255, 0x200),
    ("0009010000000000", 0, 0),
]


def enumeration_commands(fake, port):
    return [r for r in records(fake.record)
            if r.get("dir") == "cmd" and r.get("port") == port and r.get("stage") == "enumeration"]


def test_attach_takes_the_socket_in_the_write_and_enumerates_as_the_kernel(fake):
    standin = StandIn(fake, 3, 65538, 3)
    done = fake.control.request("wait_enumerated", timeout=10)
    assert done["enumeration"]["ok"] and done["port"] == 3
    device = standin.device
    assert done["enumeration"]["deviceDescriptor"] == device.device_descriptor.hex()
    assert done["enumeration"]["configDescriptors"] == [device.configs[0].hex()]
    assert done["enumeration"]["strings"] == {"2": "Fake Device", "1": "Fake Vendor",
                                              "3": "FAKE0001"}
    commands = enumeration_commands(fake, 3)
    assert [(c["setup"], c["bufferLength"], c["transferFlags"]) for c in commands] == ENUMERATION
    assert [c["seqnum"] for c in commands] == list(range(1, 10))
    assert {(c["devid"], c["ep"], c["numberOfPackets"], c["interval"]) for c in commands} == {
        (65538, 0, 0, 0)}
    assert commands[0]["header"] == ("00000001" "00000001" "00010002" "00000001" "00000000"
                                     "00000200" "00000040" "00000000" "00000000" "00000000"
                                     "80060001" "00004000")
    assert commands[-1]["direction"] == 0 and "data" in commands[-1]
    attach = fake.events("attach-write")[0]
    assert (attach["result"], attach["port"], attach["devid"], attach["speed"]) == (
        "ok", 3, 65538, 3)
    assert attach["tgid"] == os.getpid() and attach["pid"] != os.getpid()  # the writing thread
    assert fake.status()[4] == attached_line(3, 3, 65538, attach["sockfd"])
    assert fake.violations() == []


def test_detach_shuts_the_socket_and_frees_the_port_soon_after(fake):
    standin = StandIn(fake, 2, 4, 3)
    fake.control.request("wait_enumerated", timeout=10)
    standin.manual()
    assert fake.write("detach", "2") == 1
    standin.sock.settimeout(2)
    assert standin.sock.recv(1) == b""  # end of file
    assert wait_until(lambda: fake.status()[3] == FREE_LINE.format(hub="hs", port=2), 2)
    with pytest.raises(OSError) as refused:
        fake.write("detach", "2")
    assert refused.value.errno == errno.EINVAL
    assert fake.events("teardown")[0]["reason"] == "detach"


def test_a_device_of_a_faulty_speed_is_dropped_right_after_its_attach(tmp_path):
    fake = Fake(tmp_path, "--faulty-speeds", "3")
    try:
        faulty = StandIn(fake, 2, 4, 3)
        faulty.manual()
        faulty.sock.settimeout(2)
        assert faulty.sock.recv(1) == b""  # end of file, without a request
        assert wait_until(lambda: fake.status()[3] == FREE_LINE.format(hub="hs", port=2), 2)
        assert fake.events("teardown")[0]["reason"] == "faulty device"
        assert enumeration_commands(fake, 2) == []
        held = StandIn(fake, 1, 5, 2, speed_byte=1)  # full speed: not one of the faulty ones
        assert fake.control.request("wait_enumerated", port=1, timeout=10)["enumeration"]["ok"]
        assert held and fake.control.request("status")["devices"][1]["closed"] is None
    finally:
        fake.stop()


def test_attach_and_detach_refusals(fake, tmp_path):
    a, b = socket.socketpair()
    datagram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    read_end, write_end = os.pipe()
    try:
        cases = [("2 x 4 3", errno.EINVAL), (f"30 {a.fileno()} 4 3", errno.EINVAL),
                 (f"2 {a.fileno()} 4 7", errno.EINVAL), (f"2 {read_end} 4 3", errno.EINVAL),
                 (f"2 {datagram.fileno()} 4 3", errno.EINVAL), ("2 999 4 3", errno.EINVAL)]
        for text, code in cases:
            with pytest.raises(OSError) as refused:
                fake.write("attach", text)
            assert refused.value.errno == code, text
        StandIn(fake, 2, 4, 3)
        with pytest.raises(OSError) as busy:
            fake.write("attach", f"2 {a.fileno()} 5 3")
        assert busy.value.errno == errno.EBUSY
        for text in ("x", "2 ", "40", "5"):
            with pytest.raises(OSError) as refused:
                fake.write("detach", text)
            assert refused.value.errno == errno.EINVAL, text
    finally:
        for fd in (read_end, write_end):
            os.close(fd)
        a.close()
        b.close()
        datagram.close()
    assert [e["result"] for e in fake.events("attach-write")] == ["EINVAL"] * 6 + ["ok", "EBUSY"]


def test_high_and_super_speed_hubs_count_seqnums_apart(fake):
    high = StandIn(fake, 0, 4, 3)
    superspeed = StandIn(fake, 15, 5, 5, speed_byte=3)
    for port in (0, 15):
        assert fake.control.request("wait_enumerated", port=port, timeout=10)["enumeration"]["ok"]
    assert [fake.control.request("wait_attached", count=n)["port"] for n in (1, 2)] == [0, 15]
    assert [c["seqnum"] for c in enumeration_commands(fake, 0)] == list(range(1, 10))
    ss = enumeration_commands(fake, 15)
    assert [c["seqnum"] for c in ss] == list(range(1, 12))
    assert [c["setup"] for c in ss[:4]] == ["8006000100000800", "8006000100001200",
                                           "8006000f00000500", "8006000f00001600"]
    assert fake.status()[16] == attached_line(15, 5, 5, fake.events("attach-write")[1]["sockfd"],
                                              "ss")
    assert high and superspeed and fake.violations() == []


def test_port_kind_that_does_not_fit_the_speed_is_noted(fake):
    StandIn(fake, 1, 4, 5, speed_byte=3)  # a SuperSpeed device written to a high-speed port
    fake.control.request("wait_enumerated", timeout=10)
    assert fake.violations() == [("port-kind", False)]
    assert fake.control.request("status")["ports"][0]["port"] == 16


def test_scripted_transfers_loopback_interrupt_stall_iso_and_unlink(fake):
    StandIn(fake, 4, 4, 3)
    fake.control.request("wait_enumerated", timeout=10)
    submit = fake.control.request
    out = submit("submit", endpoint=0x02, pattern={"seed": 1, "size": 1 << 20}, timeout=10)
    assert (out["status"], out["actualLength"]) == (0, 1 << 20)
    back = submit("submit", endpoint=0x81, length=1 << 20, timeout=10)
    assert (back["status"], back["actualLength"], back["dataSha256"]) == (
        0, 1 << 20, out["sentSha256"])
    report = submit("submit", endpoint=0x83, length=8)
    assert (report["data"], report["violations"]) == ((b"INTR" + struct.pack("<I", 1)).hex(), [])
    assert submit("submit", endpoint=0x85, length=512)["status"] == -32
    expected = [[a, usbdevice.iso_data(i, a).hex()] for i, a in enumerate((192, 96, 0, 192))]
    iso = submit("submit", endpoint=0x84, length=768, iso=[192] * 4,
                 expect={"packets": expected})
    assert (iso["actualLength"], iso["violations"]) == (480, [])
    assert [p["offset"] for p in iso["packets"]] == [0, 192, 384, 576]
    queued = submit("submit", endpoint=0x02, data="aa", wait=False)
    for _ in range(2):  # waited for, then once more after it came
        assert submit("result", seqnum=queued["seqnum"])["actualLength"] == 1
    assert submit("submit", endpoint=0x81, length=64)["data"] == "aa"
    waiting = submit("submit", endpoint=0x81, length=64, wait=False)
    unlinked = submit("unlink", seqnum=waiting["seqnum"])
    assert (unlinked["status"], unlinked["gaveBack"]) == (-104, True)
    assert unlinked["seqnum"] == waiting["seqnum"] + 1  # one counter for both commands
    interrupt = [r for r in records(fake.record) if r.get("dir") == "cmd" and r.get("ep") == 3]
    assert (interrupt[0]["interval"], interrupt[0]["transferFlags"]) == (8, 0x200)
    assert fake.violations() == []


def bad_replies():
    """(what, reply for a 64-byte bulk IN, violations expected, torn down)."""
    def ret(cmd, **change):
        fields = dict(seqnum=cmd["seqnum"], devid=cmd["devid"], direction=1, ep=cmd["ep"],
                      status=0, actual=4)
        fields.update(change)
        return pack_ret_submit(**fields) + bytes(fields["actual"] if fields["actual"] > 0 else 0)
    return [
        ("seqnum not waiting", lambda c: ret(c, seqnum=c["seqnum"] + 50),
         [("unknown-seqnum", True)], True),
        ("actual over the request", lambda c: ret(c, actual=65), [("actual-length", True)], True),
        ("unknown command", lambda c: struct.pack(">I44x", 9), [("unknown-command", True)], True),
        ("another devid", lambda c: ret(c, devid=99), [("header-echo", False)], False),
        ("zeros are fine", lambda c: ret(c, devid=0, direction=0, ep=0), [], False),
        ("padding", lambda c: ret(c)[:40] + b"\1" + ret(c)[41:], [("padding", False)], False),
        ("short header", lambda c: ret(c)[:30], [("truncated", True)], True),
        ("unlink nobody sent", lambda c: struct.pack(">IIIIIi24x", 4, 77, c["devid"], 0, 0, 0),
         [("unknown-unlink", False)], False),
    ]


@pytest.mark.parametrize("what, reply, expected, torn", bad_replies(),
                         ids=[case[0] for case in bad_replies()])
def test_strict_about_bulk_replies(fake, what, reply, expected, torn):
    standin = StandIn(fake, 5, 4, 3)
    fake.control.request("wait_enumerated", timeout=10)
    standin.manual()
    fake.control.request("submit", endpoint=0x81, length=64, wait=False)
    cmd = standin.read_command()
    data = reply(cmd)
    standin.sock.sendall(data)
    if what == "short header":
        standin.sock.shutdown(socket.SHUT_WR)
    assert wait_until(lambda: len(fake.violations()) >= len(expected), 3)
    time.sleep(0.1)
    assert fake.violations() == expected
    if torn:
        assert_closed(standin.sock)  # the device is torn down, as vhci_hcd does
        assert wait_until(lambda: fake.status()[6] == FREE_LINE.format(hub="hs", port=5), 2)


def iso_case(standin, fake, reply):
    fake.control.request("submit", endpoint=0x84, length=384, iso=[192, 192], wait=False,
                         expect={"packets": [[10, usbdevice.iso_data(0, 10).hex()],
                                             [5, usbdevice.iso_data(1, 5).hex()]]})
    cmd = standin.read_command()
    standin.sock.sendall(reply(cmd))


def test_strict_about_isochronous_replies(fake):
    standin = StandIn(fake, 6, 4, 3)
    fake.control.request("wait_enumerated", timeout=10)
    standin.manual()
    data = usbdevice.iso_data(0, 10) + usbdevice.iso_data(1, 5)

    def reply(cmd, payload, actuals, actual=15):
        descriptors = b"".join(struct.pack(">IIIi", off, size, a, 0)
                               for (off, size, _, _), a in zip(cmd["iso"], actuals))
        return pack_ret_submit(cmd["seqnum"], cmd["devid"], 1, 4, 0, actual, 0, 2) + payload + \
            descriptors

    iso_case(standin, fake, lambda cmd: reply(cmd, data, (10, 5)))  # packed: right
    slots = data[:10] + bytes(182) + data[10:]  # the data left in its slots: wrong
    iso_case(standin, fake, lambda cmd: reply(cmd, slots[:15], (10, 5)))
    assert wait_until(lambda: fake.violations() == [("unexpected-data", False)], 3)
    iso_case(standin, fake, lambda cmd: reply(cmd, data, (10, 4)))  # sum is not actual_length
    assert wait_until(lambda: fake.violations()[-1] == ("iso-total", True), 3)
    assert_closed(standin.sock)


def test_unlink_answered_late_then_a_submit_reply_for_what_it_gave_back(fake):
    standin = StandIn(fake, 7, 4, 3)
    fake.control.request("wait_enumerated", timeout=10)
    standin.manual()
    waiting = fake.control.request("submit", endpoint=0x81, length=64, wait=False)
    submit = standin.read_command()
    late = fake.control.request("unlink", seqnum=waiting["seqnum"], timeout=0.3)
    assert late["timedOut"] and fake.violations() == [("no-ret-unlink", False)]
    unlink = standin.read_command()
    assert (unlink["command"], unlink["seqnum"], unlink["devid"], unlink["direction"],
            unlink["ep"], unlink["flags"]) == (2, waiting["seqnum"] + 1, 4, 0, 0,
                                               waiting["seqnum"])
    standin.sock.sendall(struct.pack(">IIIIIi24x", 4, unlink["seqnum"], 4, 0, 0, -104))
    assert wait_until(lambda: [r for r in records(fake.record)
                               if r.get("command") == "RET_UNLINK" and r["gaveBack"]], 2)
    standin.sock.sendall(pack_ret_submit(submit["seqnum"], 4, 1, 1, 0, 0))
    assert wait_until(lambda: len(fake.violations()) == 2, 2)
    assert fake.violations()[1] == ("ret-submit-after-ret-unlink", True)
    assert_closed(standin.sock)


def test_ends_by_itself_and_unmounts(tmp_path):
    mount = tmp_path / "vhci_hcd.0"
    mount.mkdir()
    done = subprocess.run([PYTHON, str(HERE / "fake_vhci.py"), "--mount", str(mount),
                           "--record", str(tmp_path / "r.jsonl"), "--max-seconds", "0.5"],
                          capture_output=True, timeout=20)
    assert done.returncode == 0 and not os.path.ismount(mount)
    assert records(tmp_path / "r.jsonl")[-1]["event"] == "exit"


STANDIN_SCRIPT = r'''
import socket, struct, sys
sys.path.insert(0, sys.argv[1])
import usbdevice
device = usbdevice.Device()
ours, theirs = socket.socketpair()
with open("/sys/devices/platform/vhci_hcd.0/attach", "w") as attach:
    attach.write(f"0 {theirs.fileno()} 65538 3")
theirs.close()
ours.settimeout(20)

def exact(n):
    data = b""
    while len(data) < n:
        chunk = ours.recv(n - len(data))
        if not chunk:
            print("eof" if not data else "short"); sys.exit(0)
        data += chunk
    return data

while True:
    words = struct.unpack(">10I8s", exact(48))
    seqnum, devid, direction, ep, length, setup = words[1], words[2], words[3], words[4], \
        words[6], words[10]
    data = b"" if direction else exact(length)
    status, reply, actual = device.control(setup, data)
    ours.sendall(struct.pack(">IIIIIiiiii8x", 3, seqnum, devid, direction, ep, status, actual,
                             0, 0, 0) + reply)
'''


def test_sandbox_mounts_the_fake_under_sys_for_its_processes():
    sys.path.insert(0, str(HERE.parent / "blackbox"))
    from sandbox import Sandbox
    with Sandbox(fuse_vhci={"controllers": 2}) as box:
        (box.work / "standin.py").write_text(STANDIN_SCRIPT)
        (box.work / "peers").mkdir()
        (box.work / "peers" / "usbdevice.py").write_text((HERE / "usbdevice.py").read_text())
        standin = box.start_process([PYTHON, str(box.work / "standin.py"),
                                     str(box.work / "peers")], "standin")
        assert box.vhci.request("wait_enumerated", timeout=10)["enumeration"]["ok"]
        status = box.run_shell("cat /sys/devices/platform/vhci_hcd.0/status.1; "
                               "cat /sys/devices/platform/vhci_hcd.0/status")
        lines = status.stdout.splitlines()
        assert lines[1] == FREE_LINE.format(hub="hs", port=30)
        assert lines[32].startswith("hs  0000 006 003 00010002 ")
        assert box.run_shell("echo 0 > /sys/devices/platform/vhci_hcd.0/detach").returncode == 0
        assert standin.wait(timeout=10) == 0
        assert (box.work / "standin.out").read_text() == "eof\n"
        mount = box.vhci_mount
        assert os.path.ismount(mount)
    assert not os.path.ismount(mount) and not mount.exists()
