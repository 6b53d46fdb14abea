"""The real client finding a server in each of its three ways and logging in to it: the manual
list (see test_server_link.py), a server connecting back to the reverse listeners, and multicast
DNS answered by avahi-daemon in a pair of network namespaces."""
import signal
import sys
from pathlib import Path

import pytest

from peers import FakeServer, connect_back, make_pki
from sandbox import Sandbox

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "discovery"))

from mdns_namespaces import RESPONDER_ADDRESS, avahi, namespaces  # noqa: E402,F401


def log_text(sandbox):
    path = sandbox.work / "k.log"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_server_connecting_back_becomes_a_logged_in_connection(sandbox, tls):
    pki = make_pki(sandbox.work) if tls else None
    lines = ["[General]", "ReverseLookup=1", "SSLReverseLookup=1",
             "ReverseLookupPort=17600", "SSLReverseLookupPort=17599"]
    if tls:
        lines.append(f"SSLCAFile={pki / 'ca.crt'}")
    config = sandbox.work / "k.ini"
    config.write_text("\n".join(lines) + "\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    listening = "SSLReverseLookupService listening" if tls else "ReverseLookupService listening"
    assert sandbox.wait_for(lambda: listening in log_text(sandbox)), log_text(sandbox)

    record = connect_back(sandbox, 17599 if tls else 17600, tls=pki)
    assert sandbox.wait_for(lambda: record.exists() and '"MSG_LOGIN"' in record.read_text(),
                            timeout=15), (log_text(sandbox), record.read_text()
                                          if record.exists() else "")
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def test_server_found_by_multicast_dns_becomes_a_logged_in_connection(namespaces, avahi):
    responder, client_ns = namespaces
    avahi("ktusb.service")  # "_ktusb._tcp" on port 17602 at RESPONDER_ADDRESS
    # The fake server only listens on loopback; inside the responder's namespace socat carries
    # the advertised address and port to it.
    with Sandbox(netns=responder) as server_side, Sandbox(netns=client_ns) as client_side:
        server = FakeServer(server_side)
        server_side.start_process(
            ["socat", f"TCP-LISTEN:17602,bind={RESPONDER_ADDRESS},reuseaddr,fork",
             f"TCP:127.0.0.1:{server.port}"], "forward")
        config = client_side.work / "k.ini"
        config.write_text("[General]\nAutoFind=1\nBonjourLookupTimeout=2\n")
        client = client_side.start(["-c", str(config), "-l", str(client_side.work / "k.log")])
        assert server.wait_for_received("MSG_LOGIN", timeout=20), (
            log_text(client_side), server.records())
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0


HOLD_PORT = ("import socket, sys, time\n"
             "s = socket.socket(socket.AF_INET6)\n"
             "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
             "s.bind(('::', 17600))\n"
             "s.listen()\n"
             "open(sys.argv[1], 'w').close()\n"
             "time.sleep(120)\n")


def test_a_reverse_port_in_use_is_named_with_the_cause(sandbox):
    held = sandbox.work / "held"
    sandbox.start_process(["/usr/bin/python3", "-c", HOLD_PORT, str(held)], "holder")
    assert sandbox.wait_for(held.exists, timeout=10)
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nReverseLookup=1\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    failed = ("ERROR :Failed to initialize the ReverseLookupService: it cannot listen on port "
              "17600, error 98 (Address already in use)")
    try:
        assert sandbox.wait_for(lambda: failed in log_text(sandbox), timeout=15), \
            log_text(sandbox)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
