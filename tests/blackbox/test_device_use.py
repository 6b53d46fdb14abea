"""A server's device used end to end through the fake vhci_hcd: USE attaches it and the fake
kernel enumerates it with the server's bytes, bulk data goes both ways intact, LIST shows it in
use, STOP USING detaches it; the hooks run around bind and unbind; automatic use takes a device
reported free without any command."""
import hashlib
import json
import re
import signal

import pytest

from peers import FakeServer, start_served_client
from sandbox import Sandbox

# The emulated device's descriptors, written out from their byte layouts (high speed).
DEVICE_DESCRIPTOR = "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01".replace(" ", "")
CONFIG_DESCRIPTOR = ("09 02 35 00 01 01 00 80 32  09 04 00 00 05 ff 00 00 00"
                     "  07 05 81 02 00 02 00  07 05 02 02 00 02 00  07 05 83 03 08 00 04"
                     "  07 05 84 05 c0 00 01  07 05 85 02 00 02 00").replace(" ", "")
HIGH_SPEED = 3  # the speed code vhci_hcd's attach file takes


@pytest.fixture
def box():
    with Sandbox(fuse_vhci=True) as sandbox:
        yield sandbox


def start_client(box, devices, extra_config=""):
    server, client, _, log = start_served_client(
        box, {"hello": {"hostname": "benchhost"}, "devices": devices, "record_payload_limit": 4096},
        extra_config)
    return server, client, log


def device_line(box):
    """LIST's line of device 7, or None."""
    listed = box.run(["-t", "LIST"], timeout=10).stdout
    return next((line for line in listed.splitlines() if "(benchhost.7)" in line), None)


def vhci_events(box, name):
    text = box.vhci_record.read_text()
    lines = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line]
    return [r for r in lines if r.get("event") == name]


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def test_use_attaches_carries_a_megabyte_and_stop_using_detaches(box):
    trace = box.work / "hooks.txt"
    hooks = "".join(f"{kind}.1234.5678=echo {kind} >> {trace}\n" for kind in (
        "onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"))
    server, client, log = start_client(box, [{"address": 7}], "[Events]\n" + hooks)
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2), \
            (log.read_text() if log.exists() else "", server.records())
        assert device_line(box) == "   --> Fake Device (benchhost.7) "

        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.returncode, used.stdout) == (0, "OK\n"), (used, log.read_text())

        attached = box.vhci.request("wait_enumerated", timeout=10)
        writes = vhci_events(box, "attach-write")
        assert len(writes) == 1, writes
        write = writes[0]
        assert write["result"] == "ok", write
        assert re.fullmatch(r"\d+ \d+ \d+ \d+\n?", write["text"]), write
        assert [int(n) for n in write["text"].split()] == \
            [write["writtenPort"], write["sockfd"], write["devid"], HIGH_SPEED], write
        assert 0 <= write["port"] < 15, "a high-speed device goes to a high-speed port"
        enumeration = attached["enumeration"]
        assert enumeration["ok"], attached
        assert enumeration["deviceDescriptor"] == DEVICE_DESCRIPTOR
        assert enumeration["configDescriptors"] == [CONFIG_DESCRIPTOR]
        assert enumeration["strings"]["2"] == "Fake Device"

        out = box.vhci.request("submit", endpoint=0x02, pattern={"seed": 11, "size": 1 << 20},
                               timeout=20)
        assert (out["status"], out["actualLength"]) == (0, 1 << 20), out
        back = box.vhci.request("submit", endpoint=0x81, length=1 << 20, timeout=20)
        assert (back["status"], back["actualLength"]) == (0, 1 << 20), back
        assert back["dataSha256"] == out["sentSha256"]

        assert device_line(box) == "   --> Fake Device (benchhost.7) (In-use by you)"

        stopped = box.run(["-t", "STOP USING,benchhost.7"], timeout=15)
        assert (stopped.returncode, stopped.stdout) == (0, "OK\n"), stopped
        box.vhci.request("wait_closed", timeout=10)
        # The detach write ends the link, as vhci_hcd does: the socket is shut down.
        assert [(e["port"], e["reason"]) for e in vhci_events(box, "teardown")] == \
            [(write["port"], "detach")]
        assert [(d["source"], d["port"], d["result"]) for d in vhci_events(box, "detach-write")] \
            == [("write", write["port"], "ok")]
        assert box.wait_for(lambda: device_line(box) == "   --> Fake Device (benchhost.7) ",
                            timeout=10, interval=0.2), device_line(box)
        assert box.vhci.request("violations")["violations"] == []
        assert trace.read_text() == ("onClientBeforeBind\nonClientAfterBind\n"
                                     "onClientBeforeUnbind\nonClientAfterUnbind\n")
        assert f'Executed /Events/onClientAfterBind.1234.5678 "echo onClientAfterBind >> {trace}"' \
            ' returned 0' in log.read_text()
    finally:
        stop(client)


def test_a_refused_use_answers_failed_and_attaches_nothing(box):
    server, client, log = start_client(box, [{"address": 7, "bindStatuses": [-5]}])
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.returncode, used.stdout) == (1, "FAILED\n"), used
        assert len(server.received("MSG_USE_DEVICE")) == 1
        assert vhci_events(box, "attach-write") == []
        assert device_line(box) == "   --> Fake Device (benchhost.7) "
    finally:
        stop(client)


def test_automatic_use_attaches_a_device_reported_free(box):
    server, client, log = start_client(box, [{"address": 7}], "[AutoShare]\nAll=1\n")
    try:
        attached = box.vhci.request("wait_enumerated", timeout=15)
        assert attached["enumeration"]["ok"], attached
        assert attached["enumeration"]["deviceDescriptor"] == DEVICE_DESCRIPTOR
        assert box.wait_for(
            lambda: device_line(box) == "  *--> Fake Device (benchhost.7) (In-use by you)",
            timeout=10, interval=0.2), device_line(box)
        assert len(server.received("MSG_USE_DEVICE")) == 1
    finally:
        stop(client)


SERIAL = "00000000-0000-0000-0000-00000000fa4e"  # the fake server's own


@pytest.mark.parametrize("stored, servers, reply, sent, serial_after", [
    # A hand-written pair goes out once and gets the serial of the server it worked for.
    ("secret", "", ("OK\n", 0), 1, SERIAL),
    # A refused stored password is not sent again for the same request.
    ("wrong", "", ("FAILED\n", 1), 1, None),
    # A pair saved for another server never reaches this one.
    ("secret", "[PresavedPasswordServers]\nfake-server.7=another-serial\n", ("FAILED\n", 1), 0,
     "another-serial"),
], ids=["sent_once_and_bound", "refused_not_resent", "other_server_gets_nothing"])
def test_a_stored_password_answers_the_servers_question(box, stored, servers, reply, sent,
                                                        serial_after):
    server, client, log = start_client(
        box, [{"address": 7, "password": "secret"}],
        f"[General]\nPresavedPasswords=fake-server.7,{stored}\n{servers}")
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.stdout, used.returncode) == reply, (used, log.read_text())
        digests = [r["payload"] for r in server.received("MSG_DEVICE_PASSWORD")]
        assert digests == [hashlib.md5(stored.encode()).hexdigest().encode().hex()] * sent
        recorded = box.run(["-t", "CONFIG_READ_STRING,/PresavedPasswordServers/fake-server.7"])
        assert recorded.stdout == (serial_after or "") + "\n"
        assert stored not in log.read_text(), "a password reached the log"
    finally:
        stop(client)


def test_use_with_a_password_readies_the_driver_and_attaches(box):
    server, client, log = start_client(box, [{"address": 7, "password": "secret"}])
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        used = box.run(["-t", "USE,benchhost.7,secret"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0), (used, log.read_text())
        # The first use of the client: the bind acknowledgement found a driver to attach to.
        attached = box.vhci.request("wait_enumerated", timeout=10)
        assert attached["enumeration"]["ok"], attached
        assert [r["payload"] for r in server.received("MSG_DEVICE_PASSWORD")] == \
            [hashlib.md5(b"secret").hexdigest().encode().hex()]
        assert server.received("MSG_USE_DEVICE") == []
    finally:
        stop(client)


def test_a_servers_serial_in_a_hook_command_stays_one_shell_word(box):
    serial = "x';touch PWN;'"
    server = FakeServer(box, script={"hello": {"hostname": "benchhost", "serverSerial": serial},
                                     "devices": [{"address": 7}]})
    config = box.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n")
    client = box.start(["-e", "-c", str(config), "-l", str(box.work / "k.log")])
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        hook = ("CUSTOM EVENT,benchhost.7,onClientBeforeBind.$VENDOR_ID$.$PRODUCT_ID$="
                f"cd {box.work} && echo $SERVER_SERIAL$ > serial.txt")
        defined = box.run(["-t", hook])
        assert (defined.stdout, defined.returncode) == ("OK\n", 0)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0)
        assert (box.work / "serial.txt").read_text() == serial + "\n"
        assert not (box.work / "PWN").exists()
    finally:
        stop(client)


def test_a_hook_named_by_a_servers_serial_with_an_equals_sign_runs(box):
    server = FakeServer(box, script={"hello": {"hostname": "benchhost", "serverSerial": "a=b/c"},
                                     "devices": [{"address": 7}]})
    config = box.work / "k.ini"
    # The servers' part of the hook keys is their serial.
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n"
                      "[General]\nQualifyByName=0\n")
    client = box.start(["-e", "-c", str(config), "-l", str(box.work / "k.log")])
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        hook = f"CUSTOM EVENT,benchhost.7,onClientBeforeBind.$SERVER_SERIAL$=echo ran >> {box.work}/t"
        defined = box.run(["-t", hook])
        assert (defined.stdout, defined.returncode) == ("OK\n", 0)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0)
        assert (box.work / "t").read_text() == "ran\n"
        assert "onClientBeforeBind.a%3Db%2Fc=echo ran" in config.read_text()
    finally:
        stop(client)


def line_of(box, address):
    """LIST's line of the device with this address, or None."""
    listed = box.run(["-t", "LIST"], timeout=10).stdout
    return next((line for line in listed.splitlines() if f"(benchhost.{address})" in line), None)


def test_a_second_use_of_a_device_in_use_leaves_it_attached(box):
    server, client, log = start_client(box, [{"address": 7}])
    try:
        assert box.wait_for(lambda: device_line(box) is not None, timeout=20, interval=0.2)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0), (used, log.read_text())
        attached = box.vhci.request("wait_enumerated", timeout=10)
        again = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (again.stdout, again.returncode) == ("OK\n", 0), (again, log.read_text())
        # The driver has had the server's second bind acknowledgement.
        assert box.wait_for(lambda: "Device 7 of connection 1 is bound again" in log.read_text(),
                            timeout=10, interval=0.2), log.read_text()
        # The kernel saw nothing: no detach, no second attach, the same device answers.
        assert vhci_events(box, "detach-write") == [], log.read_text()
        assert len(vhci_events(box, "attach-write")) == 1
        out = box.vhci.request("submit", endpoint=0x02, pattern={"seed": 3, "size": 4096})
        assert (out["status"], out["actualLength"]) == (0, 4096), out
        devices = box.vhci.request("status")["devices"]
        assert [(d["port"], d["closed"]) for d in devices] == [(attached["port"], None)], devices
        assert device_line(box) == "   --> Fake Device (benchhost.7) (In-use by you)"
        assert box.vhci.request("violations")["violations"] == []
    finally:
        stop(client)


def test_a_device_the_kernel_drops_is_released_and_its_port_goes_to_the_next(box):
    server, client, log = start_client(box, [{"address": 7}, {"address": 8}])
    try:
        assert box.wait_for(lambda: line_of(box, 8) is not None, timeout=20, interval=0.2)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0), (used, log.read_text())
        first = box.vhci.request("wait_enumerated", timeout=10)
        # vhci_hcd drops the device on its own: the stream ends without a detach of ours.
        box.vhci.request("detach", port=first["port"])
        box.vhci.request("wait_closed", port=first["port"], timeout=10)
        assert box.wait_for(lambda: line_of(box, 7) == "   --> Fake Device (benchhost.7) ",
                            timeout=10, interval=0.2), (line_of(box, 7), log.read_text())
        assert [r["deviceAddress"] for r in server.received("MSG_STOP_USING_DEVICE")] == [7]

        used = box.run(["-t", "USE,benchhost.8"], timeout=15)
        assert (used.stdout, used.returncode) == ("OK\n", 0), (used, log.read_text())
        second = box.vhci.request("wait_enumerated", count=2, timeout=10)
        assert second["port"] == first["port"], "vhci_hcd freed the port with the stream"
        # The first device is no longer this client's: releasing it touches nothing.
        stopped = box.run(["-t", "STOP USING,benchhost.7"], timeout=15)
        assert (stopped.stdout, stopped.returncode) == ("FAILED\n", 1), stopped
        assert [e for e in vhci_events(box, "detach-write") if e["source"] == "write"] == []
        out = box.vhci.request("submit", count=2, endpoint=0x02,
                               pattern={"seed": 5, "size": 4096})
        assert (out["status"], out["actualLength"]) == (0, 4096), out
        assert line_of(box, 8) == "   --> Fake Device (benchhost.8) (In-use by you)"
        assert box.vhci.request("violations")["violations"] == []
    finally:
        stop(client)
