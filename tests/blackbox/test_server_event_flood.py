"""A server that logs in and then sends small messages as fast as it can: alerts, then device
reports. What waits for the main thread is bounded (the server is read only as fast as the client
handles what it sent), the control interface answers throughout, ten alerts a minute reach the log
and the rest are counted in one line, and the client still exits at once."""
import re
import signal

from flood_checks import VersionProbe, tell_server, wait_until_listed
from peers import FakeServer, client_args_for

ALERT = "Hub 3 restarts now; unplug nothing. " * 50  # 1800 bytes
SHOWN_ALERTS = 10
FLOOD_SECONDS = 4
# The receive queue (32 MiB a server) and the events for the main thread (1 MiB) with room to
# spare; without their bounds the client grew by some 260 MiB in this test.
GROWTH_BOUND_KIB = 64 * 1024
HELD = re.compile(r" WARN  :Server Flood hub \(connection 1\) sent (\d+) more alerts or messages "
                  r"that were not shown; at most 10 a minute are shown for a server$")


def held_counts(log):
    """The counts of the lines that report alerts held back."""
    lines = log.read_text(errors="replace").splitlines() if log.exists() else []
    return [int(match.group(1)) for match in map(HELD.search, lines) if match]


def test_server_flooding_alerts_and_device_reports_costs_bounded_memory_and_log(sandbox):
    server = FakeServer(sandbox, name="flood", script={
        "hello": {"serverName": "Flood hub", "hostname": "floodhost"},
        "after_login": [
            {"send_message": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1}},
            # The test measures the client first, then asks for the flood.
            {"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 30},
            {"repeat": "MSG_SERVER_ALERT", "args": {"text": ALERT}, "seconds": FLOOD_SECONDS},
            {"repeat": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1, "product": "Dev"},
             "seconds": FLOOD_SECONDS},
            {"send_message": "MSG_DEVICE_INFO",
             "args": {"address": 7, "state": 1, "product": "Last"}},
            # Open until the test has seen the last report: a closed server leaves the list.
            {"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 40},
            {"close": True}],
        "record_payload_limit": 64})
    log = sandbox.work / "k.log"
    client = sandbox.start(client_args_for(sandbox, server))
    try:
        assert wait_until_listed(sandbox, "floodhost.7"), server.records()
        before = client.status("VmRSS")
        tell_server(sandbox, "floodhost.7", "flood please")

        # While the server floods, the control interface answers and memory stays bounded.
        version = VersionProbe(sandbox)
        peak = before

        def flood_over():
            nonlocal peak
            peak = max(peak, client.status("VmRSS"))
            version.ask()
            peak = max(peak, client.status("VmRSS"))
            return len(server.events("repeat-sent")) == 2

        assert sandbox.wait_for(flood_over, timeout=3 * FLOOD_SECONDS + 10, interval=0.2), \
            server.records()[-5:]
        sent = {entry["typeName"]: entry["count"] for entry in server.events("repeat-sent")}
        assert sent["MSG_SERVER_ALERT"] > SHOWN_ALERTS * 10 and sent["MSG_DEVICE_INFO"] > 1000, sent

        # Everything sent was handled, in order: the last report shows; once the server has
        # closed, the held alerts are counted in one line at the connection's end.
        def caught_up():
            nonlocal peak
            peak = max(peak, client.status("VmRSS"))
            return "--> Last (floodhost.7) " in sandbox.run(["-t", "LIST"], timeout=20).stdout

        assert sandbox.wait_for(caught_up, timeout=30, interval=0.2), log.read_text()[-2000:]
        tell_server(sandbox, "floodhost.7", "close please")
        assert sandbox.wait_for(lambda: server.events("closed"), timeout=10), server.records()[-5:]
        assert peak - before < GROWTH_BOUND_KIB, (before, peak, sent)
        # A hang guard: about 0.2 s each (0.3 at load average 25); one that never came would
        # have failed with the invocation's own 4 s wait for the reply.
        assert version.slowest < 10, version.slowest
        assert version.replies == {(0, "5.4.9\n")}, version.replies
        assert sandbox.wait_for(lambda: held_counts(log), timeout=10), \
            log.read_text(errors="replace")[-2000:]

        lines = log.read_text(errors="replace").splitlines()
        assert [line[19:] for line in lines if ALERT in line] == \
            [" INFO  :" + ALERT] * SHOWN_ALERTS
        assert held_counts(log) == [sent["MSG_SERVER_ALERT"] - SHOWN_ALERTS], held_counts(log)

        client.exits_at_once_on_request()
    finally:
        if client.running():
            client.signal(signal.SIGKILL)
            client.wait(timeout=15)
