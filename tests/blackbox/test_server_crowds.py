"""Many servers at once, each connecting back from a loopback address (and address prefix) of its
own (the crowd peer, tests/peers/server_crowd.py): the client serves a bounded number of them at
once and refuses the rest with one logged line, a thread it cannot start fails one connection and
not the client, buffers that grew for one large message are given back, and the devices all
servers together may list are bounded. The control interface answers throughout."""
import os
import re
import signal
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from peers import PEER_SECONDS, copy_peers, log_text, read_records

REVERSE_PORT = 17600
MAX_FOUND_SERVERS = 64       # ConnectionManager::kMaxFoundServers
DEVICES_PER_SERVER = 4096    # ServerRegistry::kMaxDevicesPerServer
OWN_DEVICES = 64             # DeviceReportBudget::kOwnDevices: each server's own share
FOUND_POOL = 3072            # of the 4096 shared by all, what found servers may take
PIDS_CGROUP = Path("/sys/fs/cgroup/pids")
REFUSAL = re.compile(r"ERROR :Refused (\d+) server\(s\) found by lookups since the last report, "
                     r"the latest 127\.0\.\d+\.\d+:\d+: 64 such servers are connected, the most "
                     r"allowed at once$")
SERVER_LINE = re.compile(r"^Crowd (\d+) \(crowd\d+:\d+\) $")
# A hang guard for the largest replies: GET CLIENT STATE at the cap of all servers takes about
# 0.4 s (bench/control_reply_benchmark measures it), LIST less.
COMMAND_HANG_GUARD = 15


def start_client(sandbox, extra=""):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nReverseLookup=1\nSSLReverseLookup=0\n"
                      f"ReverseLookupPort={REVERSE_PORT}\n{extra}")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "ReverseLookupService listening" in log_text(sandbox),
                            timeout=15), log_text(sandbox)
    return client


class Crowd:
    """One crowd peer process: `count` servers connecting back to `port`, numbered from `first`;
    `extra` holds further options of server_crowd.py."""

    def __init__(self, sandbox, name, count, first=1, devices=0, pong_bytes=0,
                 max_seconds=PEER_SECONDS, flood_rounds=0, list_again=False, shared_prefix=False,
                 port=REVERSE_PORT, extra=()):
        peers = copy_peers(sandbox, "server_crowd.py", "ktframes.py")
        self.record = sandbox.work / f"{name}.jsonl"
        self.process = sandbox.start_process(
            ["/usr/bin/python3", str(peers / "server_crowd.py"), "--connect", str(port),
             "--count", str(count), "--first", str(first), "--devices", str(devices),
             "--pong-bytes", str(pong_bytes), "--flood-rounds", str(flood_rounds),
             "--record", str(self.record), "--max-seconds", str(max_seconds), *extra]
            + (["--list-again"] if list_again else [])
            + (["--shared-prefix"] if shared_prefix else []), name)
        self.sandbox = sandbox

    def numbers(self, event):
        """The servers (by number) that recorded `event`."""
        return {entry["conn"] for entry in read_records(self.record)
                if entry.get("event") == event}

    def stop(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=10)


def timed(sandbox, command, timeout=30):
    begin = time.monotonic()
    result = sandbox.run(["-t", command], timeout=timeout)
    return result, time.monotonic() - begin


def listed(sandbox):
    """LIST as {server number: [device lines]}."""
    result = sandbox.run(["-t", "LIST"], timeout=30)
    assert result.returncode == 0, result
    servers, current = {}, None
    for line in result.stdout.splitlines():
        match = SERVER_LINE.match(line)
        if match:
            current = servers.setdefault(int(match.group(1)), [])
        elif line.startswith("   --> ") and current is not None:
            current.append(line)
        else:  # a blank line, or another server's
            current = None
    return servers


def test_servers_found_at_once_are_capped_and_the_rest_refused_with_one_line(sandbox):
    # A quick ping timeout: servers that went away are noticed within seconds.
    client = start_client(sandbox, "[Transport]\nPingInterval=1\nPingTimeout=3\n")
    try:
        first = Crowd(sandbox, "first", MAX_FOUND_SERVERS + 16)
        every = set(range(1, MAX_FOUND_SERVERS + 17))

        def settled():
            return (first.numbers("login") | first.numbers("closed") == every
                    and len(listed(sandbox)) == MAX_FOUND_SERVERS
                    and first.numbers("closed") == every - set(listed(sandbox)))

        # A server takes a place once it has logged in: the refused ones were closed, at once or
        # (those that came while the last places were being taken) at their login; the served
        # ones stay open.
        assert sandbox.wait_for(settled, timeout=30, interval=0.2), (
            len(first.numbers("login")), len(first.numbers("closed")), log_text(sandbox)[-3000:])

        # More servers while the cap holds: refused too, and no further line within the minute.
        more = Crowd(sandbox, "more", 4, first=200)
        assert sandbox.wait_for(lambda: len(more.numbers("closed")) == 4, timeout=15)
        assert not more.numbers("login")
        refusals = [line for line in log_text(sandbox).splitlines() if "Refused " in line]
        assert len(refusals) == 1, refusals
        assert REFUSAL.search(refusals[0]), refusals
        assert REFUSAL.search(refusals[0]).group(1) == "1"
        version, seconds = timed(sandbox, "VERSION")
        assert (version.returncode, version.stdout) == (0, "5.4.9\n") and seconds < 5

        # The cap is on servers at once: once the first crowd has gone, others get in.
        first.stop()
        assert sandbox.wait_for(lambda: not listed(sandbox), timeout=20, interval=0.3)
        later = Crowd(sandbox, "later", MAX_FOUND_SERVERS, first=300)
        assert sandbox.wait_for(lambda: len(later.numbers("login")) == MAX_FOUND_SERVERS,
                                timeout=30, interval=0.2)
        assert sorted(listed(sandbox)) == list(range(300, 300 + MAX_FOUND_SERVERS))
        # An exit with the cap reached closes them all and ends in good time.
        begin = time.monotonic()
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0
        assert time.monotonic() - begin < 10
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=30)


@pytest.fixture
def pids_cgroup():
    """A pids cgroup of its own (as a service manager's task limit), removed afterwards."""
    if not os.access(PIDS_CGROUP, os.W_OK):
        pytest.skip("no writable pids cgroup hierarchy at " + str(PIDS_CGROUP))
    group = PIDS_CGROUP / f"kt-test-{os.getpid()}"
    group.mkdir()
    yield group
    for _ in range(100):
        try:
            group.rmdir()
            return
        except OSError:
            time.sleep(0.1)  # a task still leaving it
    raise RuntimeError(f"{group} could not be removed")


def test_a_thread_that_cannot_start_fails_its_connection_not_the_client(sandbox, pids_cgroup):
    client = start_client(sandbox, "[Transport]\nPingInterval=1\nPingTimeout=3\n")
    try:
        # From here on the client may run a few threads more than it does now: enough for a
        # connection or so, not for the crowd.
        (pids_cgroup / "cgroup.procs").write_text(str(client.proc.pid))
        threads = client.status("Threads")
        (pids_cgroup / "pids.max").write_text(str(threads + 6))
        crowd = Crowd(sandbox, "crowd", 12)
        assert sandbox.wait_for(lambda: "could not be started" in log_text(sandbox)
                                or not client.running(), timeout=20), log_text(sandbox)[-3000:]
        time.sleep(1)  # what the failure brings about: the failed connections close
        assert client.running(), (client.proc.returncode, client.stderr, log_text(sandbox)[-3000:])
        assert "Unhandled" not in client.stderr + log_text(sandbox)
        assert re.search(r"ERROR :Connection \d+: its \w+ thread could not be started \(.*\); "
                         r"closing it", log_text(sandbox)), log_text(sandbox)[-3000:]
        # Failed connections closed, so their servers saw the end.
        assert sandbox.wait_for(lambda: crowd.numbers("closed"), timeout=15)

        # With the crowd gone the threads come back and the client carries on as before.
        crowd.stop()
        assert sandbox.wait_for(lambda: client.status("Threads") <= threads, timeout=20)
        version = sandbox.run(["-t", "VERSION"])
        assert (version.returncode, version.stdout) == (0, "5.4.9\n"), version
        (pids_cgroup / "pids.max").write_text("max")
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
        code = client.wait(timeout=30)
    assert code == 0


def test_buffers_that_grew_for_one_large_message_are_given_back(sandbox):
    # The ten large messages are taken one after another; on a busy machine that outlasts the
    # default ping timeout of the last ones' connections.
    client = start_client(sandbox, "[Transport]\nPingTimeout=120\n")
    try:
        baseline = client.status("VmRSS")
        # Each server sends one 200 KB LZ4 frame that expands to a 50 MiB message, then a report.
        crowd = Crowd(sandbox, "crowd", 10, pong_bytes=(50 << 20) - 33)

        def all_read():
            servers = listed(sandbox)
            return len(servers) == 10 and all(
                lines == [f"   --> Last (crowd{number}.1) "] for number, lines in servers.items())

        assert sandbox.wait_for(all_read, timeout=60, interval=0.5), log_text(sandbox)[-3000:]
        assert len(crowd.numbers("login")) == 10
        grown = client.status("VmRSS") - baseline
        # Before: each connection kept a 50 MiB decompression buffer, 500 MiB for the ten.
        assert grown < 100 * 1024, (baseline, grown)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0


def test_devices_over_all_servers_are_capped_early_and_commands_keep_answering(sandbox):
    client = start_client(sandbox)
    try:
        baseline = client.status("VmRSS")
        # 24 servers with 4096 devices each: 98,304 devices; they may list their own 64 each and
        # what found servers may take of the shared pool.
        found_total = 24 * OWN_DEVICES + FOUND_POOL
        crowd = Crowd(sandbox, "crowd", 24, devices=DEVICES_PER_SERVER)
        assert sandbox.wait_for(lambda: len(crowd.numbers("login")) == 24, timeout=20)
        version, seconds = timed(sandbox, "VERSION")
        assert (version.returncode, version.stdout, seconds < 5) == (0, "5.4.9\n", True), seconds

        def total():
            return sum(len(lines) for lines in listed(sandbox).values())

        assert sandbox.wait_for(lambda: total() == found_total
                                and len(crowd.numbers("sent")) == 24, timeout=60, interval=0.5)
        servers = listed(sandbox)
        assert min(len(lines) for lines in servers.values()) == OWN_DEVICES

        for command in ("LIST", "GET CLIENT STATE", "VERSION"):
            result, seconds = timed(sandbox, command)
            assert result.returncode == 0, (command, result)
            assert seconds < COMMAND_HANG_GUARD, (command, seconds)
        state, _ = timed(sandbox, "GET CLIENT STATE")
        assert len(list(ElementTree.fromstring(state.stdout).iter("device"))) == found_total

        # Every connection that lost reports logged it once; the others logged nothing.
        dropped = {number for number, lines in servers.items()
                   if len(lines) < DEVICES_PER_SERVER}
        dropped |= set(range(1, 25)) - set(servers)
        lines = [line for line in log_text(sandbox).splitlines()
                 if "than there is room for" in line]
        logged = [int(re.search(r"Server Crowd (\d+) \(connection", line).group(1))
                  for line in lines]
        assert sorted(logged) == sorted(dropped), lines
        assert all(line.endswith(f"reports more devices than there is room for ({OWN_DEVICES} "
                                 "of its own, the rest shared by all servers); the others are "
                                 "ignored until room comes free, when the server is asked for "
                                 "them again")
                   for line in lines), lines
        peak = client.status("VmHWM") - baseline
        assert peak < 300 * 1024, peak
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0
