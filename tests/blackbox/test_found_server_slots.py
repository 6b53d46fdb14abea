"""Crowds aimed at the places of servers found by lookups do not keep a real server out. A found
server holds one of the 64 places only once it has logged in, which it must do within 5 seconds;
at most 32 servers from one address prefix (an IPv4 /24, an IPv6 /48) are connected or logging
in; a newcomer past a bound takes the place of one not logged in yet of the prefix, then the
address, that holds the most there, never of a prefix holding fewer than its own, for plain
logins as for TLS set-ups (at most 16 at once, 8 per prefix, 4 per address); and a server whose
stream has ended holds no place. The crowds connect back from loopback addresses of their own
(IPv6 ones added to the sandbox's loopback interface), and reconnect as soon as they are closed;
the real server from an address of another prefix, or from the crowd's own."""
import re
import signal

from peers import PEER_SECONDS, connect_back, copy_peers, log_text, make_pki, read_records
from test_server_crowds import MAX_FOUND_SERVERS, Crowd, listed

PLAIN_PORT, TLS_PORT = 17600, 17599
PER_PREFIX = 32             # ConnectionManager::kMaxFoundPerPrefix
# A real server logs in within a fraction of a second; a try ends at its login or its close, the
# wait is a hang guard (its peer's start is slow on a busy machine).
TRIES, TRY_SECONDS = 3, 60


def start_client(sandbox, extra="", options=()):
    config = sandbox.work / "k.ini"
    config.write_text(f"[General]\nReverseLookup=1\nReverseLookupPort={PLAIN_PORT}\n"
                      f"SSLReverseLookupPort={TLS_PORT}\n{extra}")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log"),
                            *options])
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


def real_server_gets_in(sandbox, port, source, tls=None, hello_delay=0):
    """A real server connecting back from `source` until it has logged in, a few tries at most.
    With `hello_delay` its hello is sent that many seconds after the client's login arrived, and
    pings are not answered: nothing from it reaches the client before then, as over a slow link.
    The number of the try that got in, or None."""
    script = {"hello": {"serverName": "Real"}}
    if hello_delay:
        script.update(hello_delay=hello_delay, answer_pings=False)
    for attempt in range(1, TRIES + 1):
        record = connect_back(sandbox, port, tls=tls, name=f"real{attempt}", source=source,
                              script=script)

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
        assert "Ended the unfinished SSL reverse set-up from 127.0.0." in log_text(sandbox)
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


def test_a_slow_server_alone_on_its_prefix_logs_in_beside_a_churning_silent_crowd(sandbox):
    client = start_client(sandbox, LONG_PING)
    try:
        # 90 silent peers from three /24s, 30 each: no prefix reaches its 32, together they pass
        # the 64 logins at once, and each comes back the moment it is ended.
        silent = start_silent_peers(sandbox, PLAIN_PORT, [f"127.1.{p}.{n}" for p in (1, 2, 3)
                                                          for n in range(1, 31)])
        assert sandbox.wait_for(lambda: len(events(silent, "closed")) >= 90, timeout=60), (
            log_text(sandbox)[-3000:])
        # A server alone on its prefix whose hello is a second on its way: the crowd's newcomers
        # end their own members, never its login.
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.0.5.1", hello_delay=1.0) == 1, (
            log_text(sandbox)[-3000:])
        assert len(events(silent, "closed")) > 90 + 64  # the crowd ran throughout
    finally:
        stop(client)


IPV6_SITE = "fd00:1:2"  # a /48 whose /64s the crowd's servers connect from


def test_servers_from_40_ipv6_64s_of_one_48_take_the_places_of_one_prefix(sandbox):
    added = sandbox.run_shell(f"for n in $(seq 1 40); do ip -6 addr add {IPV6_SITE}:$(printf %x "
                              f"$n)::1/128 dev lo nodad || exit 1; done")
    assert added.returncode == 0, added
    client = start_client(sandbox, options=["-p"])
    try:
        crowd = Crowd(sandbox, "site", 40, extra=("--ipv6", IPV6_SITE))
        every = set(range(1, 41))

        def settled():
            served = set(listed(sandbox))
            return crowd.numbers("closed") | served == every and len(served) == PER_PREFIX

        assert sandbox.wait_for(settled, timeout=60, interval=0.3), (
            sorted(listed(sandbox)), log_text(sandbox)[-3000:])
        assert re.search(r" :(Refused|Disconnected) the server .*: 32 servers found by lookups at "
                         r"addresses in fd00:1:2::/48 are connected or logging in, the most "
                         r"allowed for one address prefix\n", log_text(sandbox)), (
            log_text(sandbox)[-3000:])
        # Another site still gets in.
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.0.5.1") == 1, log_text(sandbox)[-3000:]
    finally:
        stop(client)


def test_servers_that_log_in_and_leave_at_once_keep_no_newcomer_out(sandbox):
    client = start_client(sandbox)
    try:
        # 64 servers, as many as may be logged in at once, each logging in and leaving at once,
        # over and over: a connection whose stream ended waits for its next ping to close, but
        # gives its place back at once.
        churn = Crowd(sandbox, "churn", MAX_FOUND_SERVERS, extra=("--churn",))
        assert sandbox.wait_for(lambda: len(churn.numbers("left")) == MAX_FOUND_SERVERS,
                                timeout=60, interval=0.3), log_text(sandbox)[-3000:]
        assert real_server_gets_in(sandbox, PLAIN_PORT, "127.3.0.1") == 1, (
            log_text(sandbox)[-3000:])
        left = [e for e in read_records(churn.record) if e.get("event") == "left"]
        assert len(left) > 2 * MAX_FOUND_SERVERS  # the churn ran throughout
        assert "Real (fakehost" in sandbox.run(["-t", "LIST"], timeout=30).stdout
    finally:
        stop(client)
