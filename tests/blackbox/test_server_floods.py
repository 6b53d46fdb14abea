"""Servers that flood the client: one that asks the time without end and never reads, one that
reports devices without end. The client bounds what each costs, closes or drops with one logged
reason, and other servers and the control interface go on."""
import re
import signal
import time
import xml.etree.ElementTree as ElementTree

from peers import FakeServer, log_text
from reports import list_reply

CALM_SERIAL = "00000000-0000-0000-0000-0000000ca1e0"
DEVICE_CAP = 4096
PING_TIMEOUT = re.compile(r"Server ping timeout, shutting down connection (\d+)\.\.\.")


def start_client(sandbox, servers, extra=""):
    config = sandbox.work / "k.ini"
    hubs = ",".join(f"127.0.0.1:{server.port}" for server in servers)
    config.write_text(f"[Settings]\nManualHubs={hubs}\n{extra}")
    return sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])


def test_server_that_floods_time_requests_and_never_reads_is_closed(sandbox):
    flood = FakeServer(sandbox, name="flood", script={
        "hello": {"serverName": "Flood hub", "hostname": "floodhost"},
        "answer_pings": False,
        "after_login": [{"stop_reading": True},
                        {"repeat": "MSG_TIME_REQUEST", "seconds": 40}]})
    calm = FakeServer(sandbox, name="calm", script={
        "hello": {"serverName": "Calm hub", "hostname": "calmhost", "serverSerial": CALM_SERIAL},
        "after_login": [{"send_message": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1}}]})
    client = start_client(sandbox, [flood, calm],
                          "[Transport]\nPingInterval=1\nPingTimeout=3\n")
    try:
        assert flood.wait_for_received("MSG_LOGIN", timeout=15), log_text(sandbox)
        started = time.monotonic()
        peak = 0

        # While the flood runs, the control interface answers and the calm server is served.
        info = None

        def calm_device_known():
            nonlocal info
            info = sandbox.run(["-t", "DEVICE INFO,calmhost.7"], timeout=20)
            return info.returncode == 0

        assert sandbox.wait_for(calm_device_known, timeout=15, interval=0.2), info
        assert (info.returncode, info.stdout) == (0, "ADDRESS: calmhost.7\n"
                                                     "VENDOR: Fake Vendor\n"
                                                     "VENDOR ID: 0x1234\n"
                                                     "PRODUCT: Fake Device\n"
                                                     "PRODUCT ID: 0x5678\n"
                                                     "IN USE BY: NO ONE\n\n")

        # The flooding server is closed by the ping timeout: it never takes what is sent.
        def closed():
            nonlocal peak
            peak = max(peak, client.status("VmRSS"))
            return PING_TIMEOUT.search(log_text(sandbox))

        assert sandbox.wait_for(closed, timeout=60, interval=0.1), log_text(sandbox)
        elapsed = time.monotonic() - started
        assert elapsed < 50, elapsed  # a hang guard; the close comes after about 5 s
        # The flood went on until the client closed the connection under it.
        assert sandbox.wait_for(lambda: flood.events("repeat-sent"), timeout=10)
        assert flood.events("send-failed"), flood.events("repeat-sent")
        assert peak < 128 * 1024, peak  # resident KiB: nothing piled up for the flooder

        # Only the flooder was closed; the calm server still gets pings and the client answers.
        pings = len(calm.received("MSG_PING"))
        assert calm.wait_for_received("MSG_PING", count=pings + 2, timeout=10)
        assert len(PING_TIMEOUT.findall(log_text(sandbox))) == 1, log_text(sandbox)
        listed = sandbox.run(["-t", "LIST"], timeout=20)
        expected = list_reply(f"Calm hub (calmhost:{calm.port}) ",
                              ["   --> Fake Device (calmhost.7) "])
        assert (listed.returncode, listed.stdout) == (0, expected)
        assert not calm.events("peer-closed") and not calm.events("closed")
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0


def test_server_reporting_devices_without_end_is_capped(sandbox):
    many = FakeServer(sandbox, name="many", script={
        "hello": {"serverName": "Many hub", "hostname": "manyhost"},
        "after_login": [
            {"repeat": "MSG_DEVICE_INFO", "args": {"address": 1, "state": 1, "product": "Dev"},
             "count": 20000, "vary": {"address": 1}},
            # Reports are taken in order: once this update shows, all 20,000 were handled.
            {"send_message": "MSG_DEVICE_INFO",
             "args": {"address": 1, "state": 1, "product": "Last"}}]})
    client = start_client(sandbox, [many])
    try:
        assert many.wait_for_received("MSG_LOGIN", timeout=15), log_text(sandbox)
        listed = None

        def all_handled():
            nonlocal listed
            listed = sandbox.run(["-t", "LIST"], timeout=30)
            return "--> Last (manyhost.1) " in listed.stdout

        assert sandbox.wait_for(all_handled, timeout=60, interval=0.5), \
            (listed, log_text(sandbox)[-2000:], many.events("repeat-sent"))
        assert many.events("repeat-sent")[0]["count"] == 20000

        # LIST shows the cap: the first 4096 devices, in the order reported.
        begin = time.monotonic()
        listed = sandbox.run(["-t", "LIST"], timeout=30)
        list_seconds = time.monotonic() - begin
        devices = ["   --> Last (manyhost.1) "] + [f"   --> Dev (manyhost.{address}) "
                                                   for address in range(2, DEVICE_CAP + 1)]
        expected = list_reply(f"Many hub (manyhost:{many.port}) ", devices)
        assert (listed.returncode, listed.stdout) == (0, expected)

        begin = time.monotonic()
        state = sandbox.run(["-t", "GET CLIENT STATE"], timeout=30)
        state_seconds = time.monotonic() - begin
        assert state.returncode == 0, state
        document = ElementTree.fromstring(state.stdout)
        addresses = [int(device.get("address")) for device in document.iter("device")]
        assert addresses == list(range(1, DEVICE_CAP + 1))

        # Hang guards only (about 0.1 and 0.3 s are expected): the times are measured by
        # bench/registry_benchmark and, end to end, bench/control_reply_benchmark.
        assert list_seconds < 10 and state_seconds < 10, (list_seconds, state_seconds)

        errors = [line for line in log_text(sandbox).splitlines() if "devices; the" in line]
        assert len(errors) == 1, errors
        assert errors[0].endswith(" ERROR :Server Many hub (connection 1) reports more than "
                                  "4096 devices; the others are ignored"), errors
        version = sandbox.run(["-t", "VERSION"])
        assert (version.returncode, version.stdout) == (0, "5.4.9\n")
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0
