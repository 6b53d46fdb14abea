"""The sockets that carry a used device's USB/IP stream between the client and vhci_hcd: each is one
end of a socketpair, so nothing listens for them under any name. /proc/net/unix lists every
abstract name to every user; with no listener there is nothing another user could connect to,
flood the log through, or crowd an attach out of."""
import os
import re

import pytest

from peers import start_served_client
from sandbox import Sandbox

SO_ACCEPTCON = 0x10000  # the flag /proc/net/unix shows for a listening socket


@pytest.fixture
def box():
    with Sandbox(fuse_vhci=True) as sandbox:
        yield sandbox


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if match:
            inodes.add(int(match.group(1)))
    return inodes


def unix_sockets(pid):
    """(flags, inode, path) of every AF_UNIX socket in the network namespace of process `pid`."""
    with open(f"/proc/{pid}/net/unix", encoding="ascii", errors="replace") as table:
        lines = table.read().splitlines()[1:]
    sockets = []
    for line in lines:
        fields = line.split()
        sockets.append((int(fields[3], 16), int(fields[6]), fields[7] if len(fields) > 7 else ""))
    return sockets


def test_a_used_device_streams_over_a_socketpair_and_nothing_listens_for_it(box):
    server, client, _, log = start_served_client(
        box, {"hello": {"hostname": "benchhost"}, "devices": [{"address": 7}]})
    try:
        assert box.wait_for(lambda: "(benchhost.7)" in box.run(["-t", "LIST"], timeout=10).stdout,
                            timeout=20, interval=0.2), log.read_text() if log.exists() else ""
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.returncode, used.stdout) == (0, "OK\n"), (used, log.read_text())
        attached = box.vhci.request("wait_enumerated", timeout=10)
        assert attached["enumeration"]["ok"], attached

        pid = client.pid_in_namespace()
        own = socket_inodes(pid)
        table = unix_sockets(pid)
        assert not [path for _, _, path in table if "ktclient-usbip" in path], table
        # The client listens on its control socket only, a file of its own; under no abstract
        # name ("@...") at all.
        listening = [path for flags, inode, path in table
                     if inode in own and flags & SO_ACCEPTCON]
        assert listening and not [path for path in listening if not path.startswith("/")], \
            listening
        assert not [path for _, inode, path in table if inode in own and path.startswith("@")], \
            table

        # The device carries data both ways.
        out = box.vhci.request("submit", endpoint=0x02, pattern={"seed": 5, "size": 4096},
                               timeout=20)
        assert (out["status"], out["actualLength"]) == (0, 4096), out
        back = box.vhci.request("submit", endpoint=0x81, length=4096, timeout=20)
        assert (back["status"], back["actualLength"]) == (0, 4096), back
        assert back["dataSha256"] == out["sentSha256"]
        assert box.vhci.request("violations")["violations"] == []
        assert "local USB/IP" not in log.read_text()
    finally:
        client.signal(15)
        assert client.wait(timeout=15) == 0
