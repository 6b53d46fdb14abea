"""What servers may make the client driver hold, with a server of the user's own list beside them
and others connecting back from loopback addresses of their own: bind and unbind
acknowledgements for devices this client never asked to bind take no device id, so a USE of the
manual server's device still attaches it; a USE whose device cannot be attached answers FAILED;
and a crowd flooding acknowledgements for devices it never bound leaves the manual server its USE
and its connection, at the cost of a few log lines."""
import json
import re
import time

import pytest

from peers import FakeServer, client_args_for, copy_peers, log_text, read_records
from sandbox import Sandbox

REVERSE_PORT = 17600
HOSTILE_ADDRESS = "127.0.0.3"
CROWD = 64  # ConnectionManager::kMaxFoundServers


@pytest.fixture
def box():
    with Sandbox(fuse_vhci=True) as sandbox:
        yield sandbox


def start_client(box, devices, options=()):
    """The manual server "benchhost" with `devices` and a client that also takes servers
    connecting back on REVERSE_PORT."""
    server = FakeServer(box, script={"hello": {"hostname": "benchhost"}, "devices": devices,
                                     "record_payload_limit": 4096})
    client = box.start(client_args_for(
        box, server, "[General]\nReverseLookup=1\nSSLReverseLookup=0\n"
                     f"ReverseLookupPort={REVERSE_PORT}\n") + list(options))
    assert box.wait_for(lambda: "ReverseLookupService listening" in log_text(box),
                        timeout=15), log_text(box)
    return server, client


def listed(box, address):
    """LIST's line of the device at `address` ("host.7"), or None."""
    result = box.run(["-t", "LIST"], timeout=30)
    return next((line for line in result.stdout.splitlines() if f"({address})" in line), None)


def use(box, address):
    result = box.run(["-t", f"USE,{address}"], timeout=30)
    return result.returncode, result.stdout


def attach_writes(box):
    text = box.vhci_record.read_text()
    lines = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line]
    return [entry for entry in lines if entry.get("event") == "attach-write"]


def settled(box, count, seconds=1.0):
    """Waits until the attach writes have stopped for `seconds` (at most 60 s)."""
    last, since = -1, time.monotonic()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = len(count())
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return
        time.sleep(0.1)


def stop(client):
    client.signal(15)
    assert client.wait(timeout=30) == 0


def connect_back_from_own_address(box, script, name):
    """The fake server connecting back from HOSTILE_ADDRESS with `script`; its record."""
    peers = copy_peers(box, "fake_server.py", "ktframes.py")
    script_file = box.work / f"{name}-script.json"
    script_file.write_text(json.dumps(script))
    record = box.work / f"{name}.jsonl"
    box.start_process(["/usr/bin/python3", str(peers / "fake_server.py"), "--connect",
                       f"127.0.0.1:{REVERSE_PORT}", "--source", HOSTILE_ADDRESS, "--record",
                       str(record), "--script", str(script_file), "--max-seconds", "90"], name)
    return record


def binds_and_releases(rounds, per_round=15):
    """Rounds of bind acknowledgements for new devices, each round released again (as many as
    vhci_hcd has high-speed ports, so that each could be attached), then a report of device 1:
    once the client lists that, it has read everything before it."""
    actions = []
    for round_ in range(rounds):
        first = 100 + per_round * round_
        actions += [
            {"repeat": "MSG_BIND_ACK", "args": {"deviceAddress": first}, "count": per_round,
             "vary": {"deviceAddress": 1}},
            {"sleep": 0.3},
            {"repeat": "MSG_UNBIND_ACK", "args": {"status": 0, "deviceAddress": first},
             "count": per_round, "vary": {"deviceAddress": 1}},
            {"sleep": 0.3}]
    actions.append({"send_message": "MSG_DEVICE_INFO",
                    "args": {"address": 1, "state": 1, "product": "Last"}})
    return actions


def test_acknowledgements_nobody_asked_for_take_no_device_id(box):
    server, client = start_client(box, [{"address": 7}, {"address": 8}])
    try:
        assert box.wait_for(lambda: listed(box, "benchhost.8"), timeout=20, interval=0.2)
        assert use(box, "benchhost.7") == (0, "OK\n"), log_text(box)[-3000:]
        # 270 devices bound and released again: more than the 251 ids there are.
        connect_back_from_own_address(box, {
            "hello": {"hostname": "hostile", "serverName": "Hostile",
                      "serverSerial": "00000000-0000-0000-0000-0000000000e5",
                      "connectionUUID": "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5"},
            "after_login": binds_and_releases(18)}, "hostile")
        assert box.wait_for(lambda: listed(box, "hostile.1"), timeout=60, interval=0.5), \
            log_text(box)[-3000:]
        settled(box, lambda: attach_writes(box))

        assert use(box, "benchhost.8") == (0, "OK\n"), log_text(box)[-3000:]
        assert [(w["result"], w["devid"]) for w in attach_writes(box)] == [("ok", 4), ("ok", 5)]
        assert listed(box, "benchhost.8") == "   --> Fake Device (benchhost.8) (In-use by you)"
        assert server.received("MSG_STOP_USING_DEVICE") == []
        log = log_text(box)
        assert "out of addresses" not in log
        unasked = [line for line in log.splitlines() if "did not ask to bind" in line]
        assert len(unasked) == 1, unasked
        assert unasked[0].endswith("its server sent a bind acknowledgement (status 1) for device "
                                   "100, which this client did not ask to bind; dropped"), unasked
    finally:
        stop(client)


def test_a_use_whose_device_cannot_be_attached_answers_failed():
    # Every high-speed port of vhci_hcd is taken by some other device.
    with Sandbox(fuse_vhci={"occupy": "0-14"}) as box:
        server = FakeServer(box, script={"hello": {"hostname": "benchhost"},
                                         "devices": [{"address": 7}]})
        client = box.start(client_args_for(box, server))
        try:
            assert box.wait_for(lambda: listed(box, "benchhost.7"), timeout=20, interval=0.2)
            assert use(box, "benchhost.7") == (1, "FAILED\n")
            assert attach_writes(box) == []
            # The server was asked to release the device it had bound.
            assert server.wait_for_received("MSG_STOP_USING_DEVICE")
            assert box.wait_for(
                lambda: listed(box, "benchhost.7") == "   --> Fake Device (benchhost.7) ",
                timeout=10, interval=0.2)
            assert "There are no more free vhci_hcd ports, this device cant be attached!" in \
                log_text(box)
        finally:
            stop(client)


def test_a_crowd_flooding_acknowledgements_leaves_the_manual_server_its_use(box):
    # "-m" traces every message the client driver's transmit thread takes ("u->d:TYPE ADDRESS").
    server, client = start_client(box, [{"address": 7}, {"address": 8}], ["-m"])
    try:
        assert box.wait_for(lambda: listed(box, "benchhost.8"), timeout=20, interval=0.2)
        assert use(box, "benchhost.7") == (0, "OK\n"), log_text(box)[-3000:]
        lines_before = len(log_text(box).splitlines())
        peers = copy_peers(box, "ack_crowd.py", "server_crowd.py", "ktframes.py")
        record = box.work / "crowd.jsonl"
        box.start_process(["/usr/bin/python3", str(peers / "ack_crowd.py"), "--connect",
                           str(REVERSE_PORT), "--count", str(CROWD), "--devices", "2",
                           "--record", str(record), "--max-seconds", "90"], "crowd")

        def flooding():
            return {e["conn"] for e in read_records(record) if e.get("event") == "flooding"}

        assert box.wait_for(lambda: len(flooding()) == CROWD, timeout=60, interval=0.5), \
            (len(flooding()), log_text(box)[-3000:])
        began = time.monotonic()
        time.sleep(10)  # the flood goes on: 64 servers, as fast as the client reads

        assert use(box, "benchhost.8") == (0, "OK\n"), log_text(box)[-3000:]
        assert [w["result"] for w in attach_writes(box)] == ["ok", "ok"]
        # The manual server kept its connection all along.
        assert [e for e in server.records() if e.get("event") in ("peer-closed", "closed")] == []
        lines = log_text(box).splitlines()[lines_before:]
        assert time.monotonic() - began < 60
        # Nothing of the crowd's reached the driver's queue: its devices 1 and 2 were never
        # attached through their connections.
        crowd_taken = [line for line in lines if re.search(r"u->d:\d+ 0[12]$", line)]
        assert crowd_taken == [], (len(crowd_taken), crowd_taken[:5])
        # Each server's drops make one line (then at most one a minute): a few hundred lines in
        # all, however fast they send.
        untraced = [line for line in lines if not re.search(r"(u->d|d->u):\d+ \d+$", line)]
        assert not [line for line in untraced if "closing the connection" in line]
        assert len(untraced) < 4 * CROWD, (len(untraced), untraced[-20:])
        dropped = [line for line in untraced
                   if "which is not attached through this connection" in line]
        assert 0 < len(dropped) <= CROWD, dropped[-5:]
    finally:
        stop(client)
