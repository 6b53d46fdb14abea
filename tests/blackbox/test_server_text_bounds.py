"""A server that sends texts far longer than any real one: two alerts of 48 MiB each (LZ4 frames
of about 200 KB). The client reads at most 64 KiB of a text, shows it with a mark that says it was
cut, and logs the cut as a protocol error (the first at once, the next held for a line at most a
minute later or at the connection's end); commands go on being answered, the log keeps records of
a sane size, memory stays bounded and the client still exits at once."""
import signal

from flood_checks import VersionProbe, tell_server, wait_until_listed
from peers import FakeServer, client_args_for

ALERT_BYTES = 48 << 20
KEPT_BYTES = 64 << 10
NOTICE = (f" WARN  :Server Alert hub (connection 1) sent a text of {ALERT_BYTES} bytes in "
          f"MSG_SERVER_ALERT; only its first {KEPT_BYTES} bytes are kept")
SHOWN = "A" * KEPT_BYTES + f" [cut after {KEPT_BYTES} of {ALERT_BYTES} bytes]"


def test_alerts_of_48_mib_are_cut_and_cost_little(sandbox):
    server = FakeServer(sandbox, name="alerts", script={
        "hello": {"serverName": "Alert hub", "hostname": "alerthost"},
        "after_login": [
            {"send_message": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1}},
            # The test measures the client first, then asks for the alerts.
            {"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 40},
            {"repeat": "MSG_SERVER_ALERT", "args": {"text": "A" * ALERT_BYTES}, "count": 2}],
        "record_payload_limit": 64})
    log = sandbox.work / "k.log"
    client = sandbox.start(client_args_for(sandbox, server))
    try:
        assert wait_until_listed(sandbox, "alerthost.7"), server.records()
        before = client.status("VmHWM")
        tell_server(sandbox, "alerthost.7", "alerts please")
        assert sandbox.wait_for(lambda: server.events("repeat-sent"), timeout=40), \
            server.records()[-5:]
        frames = server.events("repeat-sent")[0]
        assert (frames["typeName"], frames["count"]) == ("MSG_SERVER_ALERT", 2)

        # While the alerts are read, shown and logged, the control interface goes on answering.
        version = VersionProbe(sandbox)

        def both_shown():
            version.ask()
            text = log.read_text(errors="replace")
            return text.count(SHOWN) == 2 and text.count(NOTICE) == 1

        shown = sandbox.wait_for(both_shown, timeout=30, interval=0.1)
        # A hang guard: about 0.2 s each (0.3 at load average 25); one that never came would
        # have failed with the invocation's own 4 s wait for the reply.
        assert version.slowest < 10, version.slowest
        assert version.replies == {(0, "5.4.9\n")}
        assert shown, [line[:200] for line in log.read_text(errors="replace").splitlines()]
        lines = log.read_text(errors="replace").splitlines()
        assert max(len(line) for line in lines) < 1 << 20
        assert [line[19:] for line in lines if SHOWN in line] == [" INFO  :" + SHOWN] * 2
        grown = client.status("VmHWM") - before
        assert grown < 300 * 1024, grown  # KiB

        client.exits_at_once_on_request()
        lines = log.read_text(errors="replace").splitlines()
        # The second cut waited for its line until the connection's end.
        assert [line[19:] for line in lines if NOTICE in line] == [NOTICE] * 2
    finally:
        if client.running():
            client.signal(signal.SIGKILL)
            client.wait(timeout=15)
