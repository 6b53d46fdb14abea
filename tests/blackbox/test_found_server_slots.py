"""Crowds aimed at the places of servers found by lookups do not keep a real server out. A found
server holds one of the 64 places only once it has logged in, which it must do within 5 seconds;
at most 32 servers from one address prefix (/24) are connected or logging in; and a newcomer past
a bound takes the place of a silent one, for plain logins as for TLS set-ups (at most 16 at once,
8 per prefix, 4 per address). The crowds connect back from loopback addresses of their own, and
reconnect as soon as they are closed; the real server from an address of another prefix, or from
the crowd's own."""
import re
import signal

from peers import PEER_SECONDS, connect_back, copy_peers, log_text, make_pki, read_records
from test_server_crowds import Crowd, listed

PLAIN_PORT, TLS_PORT = 17600, 17599
PER_PREFIX = 32             # ConnectionManager::kMaxFoundPerPrefix
# A real server logs in within a fraction of a second; a try ends at its login or its close, the
# wait is a hang guard (its peer's start is slow on a busy machine).
TRIES, TRY_SECONDS = 3, 60


def start_client(sandbox, extra=""):
    config = sandbox.work / "k.ini"
    config.write_text(f"[General]\nReverseLookup=1\nReverseLookupPort={PLAIN_PORT}\n"
                      f"SSLReverseLookupPort={TLS_PORT}\n{extra}")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "ReverseLookupService listening" in log_text(sandbox),
                            timeout=15), log_text(sandbox)
    return client


def start_silent_peers(sandbox, port, sources):
    """Peers that connect, say nothing, and connect again as soon as the client closes them."""
    folder = copy_peers(sandbox, "stalling_peers.py")
    record = sandbox.work / f"silent{port}.jsonl"
    argv = ["/usr/bin/python3", str(folder / "stalling_peers.py"), "--connect",
            f"127.0.0.1:{port}", "--record", str(record), "--max-seconds", str(PEER_SECONDS),
            "--reconnect"]
    for source in sources:
        argv += ["--peer", f"silent:{source}"]
    sandbox.start_process(argv, f"silent{port}")
    return record


def events(record, name):
    return [entry for entry in read_records(record) if entry["event"] == name]


def real_server_gets_in(sandbox, port, source, tls=None):
    """A real server connecting back from `source` until it has logged in, a few tries at most.
    The number of the try that got in, or None."""
    for attempt in range(1, TRIES + 1):
        record = connect_back(sandbox, port, tls=tls, name=f"real{attempt}", source=source,
                              script={"hello": {"serverName": "Real"}})

        def logged_in():
            return '"MSG_LOGIN"' in (record.read_text() if record.exists() else "") and \
                "Real (fakehost" in sandbox.run(["-t", "LIST"], timeout=30).stdout

        def closed():
            text = record.read_text() if record.exists() else ""
            return '"peer-closed"' in text or '"tls-handshake-failed"' in text

        if sandbox.wait_for(lambda: logged_in() or closed(), timeout=TRY_SECONDS, interval=0.2) \
                and logged_in():
            return attempt
    return None


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=30) == 0


# A ping timeout far away: only the login deadline ends a silent peer's connection.
LONG_PING = "[Transport]\nPingTimeout=600\n"


def test_a_found_server_that_does_not_log_in_is_disconnected_at_its_deadline(sandbox):
    client = start_client(sandbox, LONG_PING)
    try:
        silent = start_silent_peers(sandbox, PLAIN_PORT, ["127.0.0.2"])
        assert sandbox.wait_for(lambda: events(silent, "closed"), timeout=60), (
            read_records(silent), log_text(sandbox))
        assert re.search(r"INFO  :Server at 127\.0\.0\.2:\d+ did not log in within 5000 ms, "
                         r"shutting down connection 1\.\.\.\n", log_text(sandbox)), (
            log_text(sandbox))
    finally:
        stop(client)


def test_silent_peers_from_64_addresses_keep_no_real_server_out(sandbox):
    client = start_client(sandbox, LONG_PING)
    try:
        silent = start_silent_peers(sandbox, PLAIN_PORT,
                                    [f"127.0.0.{n}" for n in range(2, 66)])
        # Every silent peer got a login to answer.
        assert sandbox.wait_for(lambda: len({e["peer"] for e in events(silent, "handshake-began")})
                                == 64, timeout=30), log_text(sandbox)[-3000:]
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.0.5.1") == 1, log_text(sandbox)[-3000:]
        version = sandbox.run(["-t", "VERSION"], timeout=30)
        assert (version.returncode, version.stdout) == (0, "5.4.9\n")
    finally:
        stop(client)


def test_a_logged_in_crowd_of_one_prefix_keeps_no_real_server_out(sandbox):
    client = start_client(sandbox)
    try:
        crowd = Crowd(sandbox, "idle", 64, shared_prefix=True)
        # Half the places at most for one prefix: the rest of the crowd is refused.
        assert sandbox.wait_for(lambda: crowd.numbers("login") | crowd.numbers("closed")
                                == set(range(1, 65)) and len(listed(sandbox)) == PER_PREFIX,
                                timeout=60, interval=0.3), log_text(sandbox)[-3000:]
        # Refused, or taking the place of one that had not yet answered its login: either way
        # one line says why.
        assert re.search(r" :(Refused|Disconnected) the server .*: 32 servers found by lookups at "
                         r"addresses in 127\.0\.0\.0/24 are connected or logging in, the most "
                         r"allowed for one address prefix\n", log_text(sandbox)), (
            log_text(sandbox)[-3000:])
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.0.5.1") == 1, log_text(sandbox)[-3000:]
        assert len(listed(sandbox)) == PER_PREFIX
    finally:
        stop(client)


def test_silent_tls_peers_from_four_addresses_keep_no_real_server_out(sandbox):
    pki = make_pki(sandbox.work)
    client = start_client(sandbox, f"SSLReverseLookup=1\nSSLCAFile={pki / 'ca.crt'}\n")
    try:
        assert sandbox.wait_for(lambda: "SSLReverseLookupService listening" in log_text(sandbox),
                                timeout=15), log_text(sandbox)
        silent = start_silent_peers(sandbox, TLS_PORT,
                                    [f"127.0.0.{n}" for n in range(2, 6) for _ in range(4)])
        assert sandbox.wait_for(lambda: len(events(silent, "handshake-began")) >= 8, timeout=30), (
            read_records(silent)[-20:], log_text(sandbox)[-3000:])
        # From the crowd's own prefix: a silent set-up of the crowd gives way to it, and the
        # crowd's newcomers, reconnecting at once, end their own kind, not the real server's
        # set-up in the moment before it answers.
        assert real_server_gets_in(sandbox, TLS_PORT, "127.0.0.1", tls=pki) == 1, (
            log_text(sandbox)[-3000:])
        assert "whose peer has sent nothing, for a peer from " in log_text(sandbox)
    finally:
        stop(client)


def test_silent_peers_from_four_addresses_of_its_prefix_keep_no_real_server_out(sandbox):
    client = start_client(sandbox, LONG_PING)
    try:
        silent = start_silent_peers(sandbox, PLAIN_PORT,
                                    [f"127.0.0.{n}" for n in range(2, 6) for _ in range(16)])
        # Twice the prefix's places: every newcomer of the crowd ends one of the crowd.
        assert sandbox.wait_for(lambda: len({e["peer"] for e in events(silent, "connected")})
                                == 64, timeout=30), log_text(sandbox)[-3000:]
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.0.0.1") == 1, (
            log_text(sandbox)[-3000:])
    finally:
        stop(client)
