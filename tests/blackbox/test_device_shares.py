"""The devices servers may have the client list are shared out: each connection has a share of its
own and room is kept for the servers of the user's own list. Two servers connecting back with
4096 devices each (crowd peer, tests/peers/server_crowd.py, each from a loopback address of its
own) leave a manual server's devices listed, a device plugged into it later too, and a server
whose reports found no room is asked for its list again once room comes free."""
import re
import signal
import time

from flood_checks import tell_server
from peers import FakeServer, log_text, read_records
from test_server_crowds import Crowd, FOUND_POOL, OWN_DEVICES, listed, start_client

CROWD_DEVICES = 4096
LATE_DEVICES = 100
ASK_INTERVAL = 5  # ProtocolHandler::kDeviceListReaskInterval, seconds
OWN_HUB = {
    "hello": {"serverName": "Own hub", "hostname": "ownhost"},
    "after_login": [{"send_message": "MSG_DEVICE_INFO",
                     "args": {"address": n, "product": f"Own {n}", "state": 1}}
                    for n in range(1, 6)],
    # A device plugged in once the test says so.
    "then": [{"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 200},
             {"send_message": "MSG_DEVICE_INFO",
              "args": {"address": 6, "product": "Plugged", "state": 1}}],
}
OWN_LINES = [f"   --> Own {n} (ownhost.{n}) " for n in range(1, 6)]
DROPPED = re.compile(r"ERROR :Server Crowd (\d+) \(connection \d+\) reports more devices than "
                     r"there is room for \(64 of its own, the rest shared by all servers\); the "
                     r"others are ignored until room comes free, when the server is asked for "
                     r"them again$")


def own_hub_lines(sandbox):
    """The device lines LIST shows under the manual server (None while it shows no such server)."""
    lines = sandbox.run(["-t", "LIST"], timeout=30).stdout.splitlines()
    for at, line in enumerate(lines):
        if line.startswith("Own hub (ownhost:"):
            devices = []
            for device in lines[at + 1:]:
                if not device.startswith("   --> "):
                    break
                devices.append(device)
            return devices
    return None


def read_to_the_last(sandbox, numbers):
    """True once LIST shows each crowd server's last report (all it sent before was read)."""
    servers = listed(sandbox)
    return all(f"   --> Last (crowd{n}.1) " in servers.get(n, []) for n in numbers)


def logged_drops(sandbox):
    return sorted(int(m.group(1)) for m in map(DROPPED.search, log_text(sandbox).splitlines())
                  if m)


def test_a_crowd_leaves_the_manual_servers_devices_and_dropped_reports_are_asked_again(sandbox):
    client = start_client(sandbox, "[Transport]\nPingInterval=1\nPingTimeout=3\n")
    try:
        crowd = Crowd(sandbox, "crowd", 2, devices=CROWD_DEVICES, max_seconds=400)
        assert sandbox.wait_for(lambda: read_to_the_last(sandbox, (1, 2)), timeout=120,
                                interval=0.5), log_text(sandbox)[-3000:]

        # A server of the user's own list, added now: its devices are listed, and so is one
        # plugged into it later.
        own = FakeServer(sandbox, script=OWN_HUB, name="own", max_seconds=400)
        added = sandbox.run(["-t", f"MANUAL HUB ADD,127.0.0.1:{own.port}"])
        assert (added.returncode, added.stdout) == (0, "OK\n"), added
        assert sandbox.wait_for(lambda: own_hub_lines(sandbox) == OWN_LINES, timeout=60,
                                interval=0.5), (own_hub_lines(sandbox), log_text(sandbox)[-3000:])
        tell_server(sandbox, "ownhost.1", "plug")
        plugged = OWN_LINES + ["   --> Plugged (ownhost.6) "]
        assert sandbox.wait_for(lambda: own_hub_lines(sandbox) == plugged, timeout=60,
                                interval=0.5), own_hub_lines(sandbox)

        # Each of the two lists its own share; together they took what found servers may take of
        # the pool.
        counts = [len(lines) for lines in listed(sandbox).values()]
        assert (len(counts), min(counts) >= OWN_DEVICES, sum(counts)) == \
            (2, True, 2 * OWN_DEVICES + FOUND_POOL), counts

        # A third found server, with more devices than its own share while the pool is full.
        late = Crowd(sandbox, "late", 1, first=3, devices=LATE_DEVICES, max_seconds=400,
                     list_again=True)
        assert sandbox.wait_for(lambda: read_to_the_last(sandbox, (3,)), timeout=120,
                                interval=0.5), log_text(sandbox)[-3000:]
        late_in = time.monotonic()
        assert len(listed(sandbox)[3]) == OWN_DEVICES
        assert logged_drops(sandbox) == [1, 2, 3], log_text(sandbox)[-3000:]
        # No room, no asking: the third server is not asked again, however long it waits.
        time.sleep(max(0.0, late_in + ASK_INTERVAL + 2 - time.monotonic()))
        assert not late.numbers("asked-again")

        # The two close: the third is asked for its list again, and all of it is listed.
        crowd.stop()

        def all_of_the_third_listed():
            servers = listed(sandbox)
            return sorted(servers) == [3] and len(servers[3]) == LATE_DEVICES and \
                "   --> Last (crowd3.1) " in servers[3]

        assert sandbox.wait_for(all_of_the_third_listed, timeout=120, interval=0.5), (
            {n: len(lines) for n, lines in listed(sandbox).items()}, read_records(late.record))
        assert own_hub_lines(sandbox) == plugged
        # It was asked once: everything found room, so nothing more is asked for.
        time.sleep(ASK_INTERVAL + 2)
        asked = [entry for entry in read_records(late.record)
                 if entry.get("event") == "asked-again"]
        assert len(asked) == 1, asked
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0
