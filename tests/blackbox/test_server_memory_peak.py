"""64 servers connecting back from loopback addresses of their own, each sending LZ4 frames of
some 200 KB that expand to 50 MiB (the crowd peer, tests/peers/server_crowd.py), plain and TLS,
after their hello or before it: every frame is charged against the receive budget before it is
decompressed, so the client's PEAK resident memory stays within what the README says servers
found by lookups may make it hold, plus what each connection costs of its own. The user's own
server beside them stays listed and the control interface answers throughout; every crowd server
is read to its end, or, with its bomb before its hello, closed for not logging in in time."""
import signal
import time

import pytest

from flood_checks import VersionProbe, wait_until_listed
from peers import FakeServer, log_text, make_pki
from test_server_crowds import Crowd, listed

CROWD = 64
PLAIN_PORT = 17600
TLS_PORT = 17599
# The README's "all servers together": what servers found by lookups may make the client hold,
# 192 MiB of received messages (128 MiB of the shared pool and 1 MiB each of their own) and
# 60 MiB of events for the main thread, in KiB.
FOUND_SERVERS_TOTAL_KIB = (192 + 60) * 1024
# The README's constant: what a connection costs of its own besides (threads, TLS state, the
# buffers kept between messages), in KiB.
PER_CONNECTION_KIB = 768
PEAK_BOUND_KIB = FOUND_SERVERS_TOTAL_KIB + (CROWD + 1) * PER_CONNECTION_KIB


def start_client(sandbox, tls, pki):
    own = FakeServer(sandbox, name="own", max_seconds=300, script={
        "hello": {"serverName": "Own hub", "hostname": "ownhost"},
        "after_login": [{"send_message": "MSG_DEVICE_INFO", "args": {"address": 7, "state": 1}}]})
    config = sandbox.work / "k.ini"
    config.write_text(
        f"[General]\nReverseLookup={0 if tls else 1}\nReverseLookupPort={PLAIN_PORT}\n"
        f"SSLReverseLookup={1 if tls else 0}\nSSLReverseLookupPort={TLS_PORT}\n"
        f"SSLCAFile={pki / 'ca.crt'}\n[Settings]\nManualHubs=127.0.0.1:{own.port}\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    listening = ("SSLReverseLookupService" if tls else "ReverseLookupService") + " listening"
    assert sandbox.wait_for(lambda: listening in log_text(sandbox), timeout=30), log_text(sandbox)
    assert wait_until_listed(sandbox, "ownhost.7", timeout=60), log_text(sandbox)[-3000:]
    return client


def read_to_the_end(sandbox, crowd, before_hello):
    """True once every crowd server's last report is listed: the client has read all it sent.
    A server whose bomb comes before its hello may instead have been closed for not logging in in
    time, its bomb waiting behind the others'. (The own server's device may follow a crowd
    server's in LIST's parse.)"""
    servers = listed(sandbox)
    closed = crowd.numbers("closed") if before_hello else set()
    return all(number in closed or f"   --> Last (crowd{number}.1) " in servers.get(number, [])
               for number in range(1, CROWD + 1))


@pytest.mark.parametrize("tls, extra", [
    (False, ["--bombs", "2"]),
    (True, ["--bombs", "2"]),
    (False, ["--bombs", "1", "--bombs-before-hello"]),
], ids=["plain", "tls", "before-hello"])
def test_decompression_bombs_of_a_crowd_keep_the_peak_within_the_stated_total(sandbox, tls, extra):
    pki = make_pki(sandbox.work)
    client = start_client(sandbox, tls, pki)
    try:
        baseline = client.status("VmHWM")
        if tls:
            extra = extra + ["--tls", str(pki / "server.crt"), str(pki / "server.key")]
        crowd = Crowd(sandbox, "crowd", CROWD, port=TLS_PORT if tls else PLAIN_PORT,
                      extra=extra, max_seconds=400)
        version = VersionProbe(sandbox)
        own_listed = True
        deadline = time.monotonic() + 300
        before_hello = "--bombs-before-hello" in extra
        while time.monotonic() < deadline and not read_to_the_end(sandbox, crowd, before_hello):
            grown = client.status("VmHWM") - baseline
            assert grown <= PEAK_BOUND_KIB, (grown, len(crowd.numbers("login")))
            version.ask()
            own_listed = own_listed and wait_until_listed(sandbox, "ownhost.7", timeout=30)
            time.sleep(0.5)
        grown = client.status("VmHWM") - baseline
        assert read_to_the_end(sandbox, crowd, before_hello), (
            len(listed(sandbox)), log_text(sandbox)[-3000:])
        assert len(crowd.numbers("login")) == CROWD
        assert grown <= PEAK_BOUND_KIB, grown
        # The user's own server stayed listed, and the control interface answered, throughout.
        assert own_listed
        assert version.replies == {(0, "5.4.9\n")}, version.replies
        assert version.slowest < 30, version.slowest
        assert wait_until_listed(sandbox, "ownhost.7", timeout=5)
        crowd.stop()
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=60) == 0
