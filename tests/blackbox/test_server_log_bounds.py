"""What servers make the client log is bounded over all of them. 64 servers connecting back from
loopback addresses of their own flood alerts and messages of 64 KiB and protocol errors, a server
of the user's own list beside them: the log grows by no more than the stated lines and bytes a
minute, the found servers' alerts and messages are logged cut short, each connection's protocol
errors come at most once a minute, the lines not logged are counted in a line of their own, and
the user's own server still has every alert logged whole. 64 servers that log in and leave at
once, over and over, grow it by no more either: their connections' lines come out of the same
bound."""
import re
import signal
import time

from flood_checks import tell_server, wait_until_listed
from peers import FakeServer, read_records
from test_server_crowds import MAX_FOUND_SERVERS, Crowd, start_client

FLOOD_ROUNDS = 10
# ServerLogBudget::kDefaultLimits: in a minute the servers found by lookups together take at most
# the shared pool less the room kept for the user's own servers, plus each connection's own part.
FOUND_LINES_A_MINUTE = (320 - 64) + MAX_FOUND_SERVERS * 5
FOUND_BYTES_A_MINUTE = (512 - 256) * 1024 + MAX_FOUND_SERVERS * 4 * 1024
# Lines a connection writes of its own (connected, logged in, ...; counted from a run, with room),
# and those counting what was held back (a connection's alerts not shown, servers' lines not
# logged): one a minute each.
CONNECTION_LINES = 8
LINE_BYTES = 400
OWN_ALERTS = ["Own hub alert {}: {}".format(number, "keep every word of this " * 120)
              for number in range(1, 11)]  # 3000 bytes each, far past what a found server shows
FOUND_BOX = re.compile(r"INFO  :Crowd alert ")
PROTOCOL_ERROR = re.compile(r"\(VProtocolHandler\) (no handler function for msg|msg \d+ "
                            r"too short)|Server Crowd \d+ \(connection \d+\) sent a text of 70000 "
                            r"bytes")
PORT_POWER = re.compile(r"INFO  :Change port power returned 1$")
FLOODED = re.compile(r"--> Flooded \(crowd\d+\.1\) ")
NOT_LOGGED = re.compile(r"WARN  :Servers sent more than the log takes from them: \d+ line\(s\) "
                        r"not logged since the last report, the latest of connection \d+$")


def log_since(sandbox, offset):
    with open(sandbox.work / "k.log", "rb") as log:
        log.seek(offset)
        return log.read().decode("utf-8", "replace").splitlines()


def test_servers_together_log_a_bounded_amount_and_the_users_own_are_still_logged(sandbox):
    own = FakeServer(sandbox, name="own", script={
        "hello": {"serverName": "Own hub", "hostname": "ownhost"},
        "after_login": [
            {"send_message": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1}},
            {"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 150},
            *[{"send_message": "MSG_SERVER_ALERT", "args": {"text": text}}
              for text in OWN_ALERTS],
            {"wait_for": {"type": "MSG_CUSTOM_EVENT"}, "timeout": 150},
            {"close": True}]}, max_seconds=200)
    client = start_client(sandbox, f"[Settings]\nManualHubs=127.0.0.1:{own.port}\n")
    log = sandbox.work / "k.log"
    try:
        assert wait_until_listed(sandbox, "ownhost.7")
        before = log.stat().st_size
        began = time.monotonic()
        crowd = Crowd(sandbox, "crowd", MAX_FOUND_SERVERS, flood_rounds=FLOOD_ROUNDS,
                      max_seconds=180)

        def flooded():
            listing = sandbox.run(["-t", "LIST"], timeout=30).stdout
            return len(FLOODED.findall(listing)) == MAX_FOUND_SERVERS

        assert sandbox.wait_for(flooded, timeout=150, interval=0.5), \
            log_since(sandbox, before)[-20:]
        # The crowd has had its say (and filled what servers may log this minute): now the user's
        # own server sends its alerts.
        tell_server(sandbox, "ownhost.7", "alerts please")
        assert sandbox.wait_for(
            lambda: all(any(line.endswith(" INFO  :" + text) for line in log_since(sandbox, before))
                        for text in OWN_ALERTS), timeout=30), log_since(sandbox, before)[-20:]
        lines = log_since(sandbox, before)
        grown = log.stat().st_size - before
        minutes = int((time.monotonic() - began) // 60) + 2  # the budget's minutes this spans
        assert len(crowd.numbers("flooded")) == MAX_FOUND_SERVERS

        # What the crowd's messages made the client log: within the bound a minute.
        budgeted = [line for line in lines if FOUND_BOX.search(line) or
                    PROTOCOL_ERROR.search(line) or PORT_POWER.search(line)]
        assert len(budgeted) <= minutes * FOUND_LINES_A_MINUTE, (len(budgeted), minutes)
        assert sum(len(line.encode()) + 1 for line in budgeted) <= \
            minutes * FOUND_BYTES_A_MINUTE, minutes
        # The found servers' alerts and messages are logged cut short; their protocol errors come
        # first at once, then at most once a minute for each connection (21 for each before).
        boxes = [line for line in lines if FOUND_BOX.search(line)]
        assert boxes and all("[cut after 512 of 65536 bytes]" in line for line in boxes), boxes[:2]
        errors = [line for line in lines if PROTOCOL_ERROR.search(line)]
        assert errors and len(errors) <= MAX_FOUND_SERVERS * minutes, len(errors)
        # The whole log: the crowd's bound, the own server's alerts, the connections' own lines.
        own_bytes = sum(len(text) + 28 for text in OWN_ALERTS)
        assert len(lines) <= (minutes * FOUND_LINES_A_MINUTE + len(OWN_ALERTS) +
                              MAX_FOUND_SERVERS * (CONNECTION_LINES + minutes)), len(lines)
        assert grown <= (minutes * FOUND_BYTES_A_MINUTE + own_bytes +
                         MAX_FOUND_SERVERS * (CONNECTION_LINES + minutes) * LINE_BYTES), grown

        # What was not logged is counted.
        assert any(NOT_LOGGED.search(line) for line in lines)
        version = sandbox.run(["-t", "VERSION"], timeout=20)
        assert (version.returncode, version.stdout) == (0, "5.4.9\n"), version
        crowd.stop()
        tell_server(sandbox, "ownhost.7", "close please")
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0


# Logins of servers that leave at once, each of which logs a line or two of its connection's end
# (its stream's end, a failed send, the ping time-out) without the bound: far more than the bound.
CHURN_LOGINS = 1500
# Lines in a minute besides the servers' bound: the limiters of refusals, of lines before login
# and of lines not logged, each at most one a minute and one more with its count.
LIMITER_LINES = 20


def test_servers_that_log_in_and_leave_over_and_over_stay_within_the_bound(sandbox):
    client = start_client(sandbox)
    log = sandbox.work / "k.log"
    try:
        before = log.stat().st_size
        began = time.monotonic()
        churn = Crowd(sandbox, "churn", MAX_FOUND_SERVERS, devices=3, extra=("--churn",))

        def logins():
            return sum(1 for entry in read_records(churn.record) if entry.get("event") == "login")

        # A hang guard: the churn makes some hundred logins a second.
        assert sandbox.wait_for(lambda: logins() >= CHURN_LOGINS, timeout=600, interval=0.5), (
            logins(), log_since(sandbox, before)[-20:])
        churn.stop()
        # Lines logged on the connections' threads reach the file once the main thread is free:
        # it answers, and the log stops growing.
        version = sandbox.run(["-t", "VERSION"], timeout=20)
        assert (version.returncode, version.stdout) == (0, "5.4.9\n"), version
        sizes = []
        assert sandbox.wait_for(lambda: sizes.append(log.stat().st_size) or sizes[-5:] == [
            sizes[-1]] * 5, timeout=120, interval=0.5), sizes[-5:]
        lines = log_since(sandbox, before)
        grown = log.stat().st_size - before
        # The bound's minutes begin with the first server's line, after `began`.
        minutes = int((time.monotonic() - began) // 60) + 1
        assert len(lines) <= minutes * (FOUND_LINES_A_MINUTE + LIMITER_LINES), (
            len(lines), minutes, lines[-20:])
        assert grown <= minutes * (FOUND_BYTES_A_MINUTE + LIMITER_LINES * LINE_BYTES), (
            grown, minutes)
        assert any(NOT_LOGGED.search(line) for line in lines), lines[-20:]
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0
