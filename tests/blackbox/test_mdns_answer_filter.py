"""Multicast DNS answers the client must act on, and those it must not. A scripted responder on a
veth pair between two network namespaces of the test's own answers the client's one query with one
packet per case: responses from the link dialled, and none of these: a packet not marked as a
response, one from a port other than 5353, one from an address off the link (routed in through
the responder), and answers naming a loopback, unspecified, multicast or broadcast address (IPv4
and IPv6 alike). This host's own server is dialled at its address even when that address was
added without a broadcast address, and an IPv6 link-local address only on the link it came from.

A dial is seen either by a recorder listening on the case's port (in the responder's namespace
for the responder's own addresses, in the client's for loopback and unspecified addresses) or,
for addresses no TCP connection can reach, by the failed connect the client logs with the
case's port. Every case has a port of its own."""
import json
import signal
import sys
from pathlib import Path

from peers import PEER_SECONDS, copy_peers, log_text, read_records
from sandbox import Sandbox

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "discovery"))

from mdns_namespaces import (CLIENT_ADDRESS, CLIENT_IF, RESPONDER_ADDRESS,  # noqa: E402,F401
                             RESPONDER_IF, namespaces, sh)

OFF_LINK = "10.99.0.1"  # the responder's second address, not on the veth's subnet
RESPONDER_V6, CLIENT_V6 = "fd42:7::1", "fd42:7::2"
ON_LINK = [RESPONDER_ADDRESS, 5353]

# (name, answer fields, dialled?)
CASES = [
    ("response", {"source": ON_LINK, "a": RESPONDER_ADDRESS, "port": 17701}, True),
    ("response_ipv6", {"source": ON_LINK, "aaaa": RESPONDER_V6, "port": 17702}, True),
    ("not_a_response", {"source": ON_LINK, "flags": 0, "a": RESPONDER_ADDRESS, "port": 17711},
     False),
    ("other_source_port", {"source": [RESPONDER_ADDRESS, 40000], "a": RESPONDER_ADDRESS,
                           "port": 17712}, False),
    ("off_link_source", {"source": [OFF_LINK, 5353], "a": RESPONDER_ADDRESS, "port": 17713},
     False),
    ("loopback", {"source": ON_LINK, "a": "127.0.0.1", "port": 17721}, False),
    ("unspecified", {"source": ON_LINK, "a": "0.0.0.0", "port": 17722}, False),
    ("multicast", {"source": ON_LINK, "a": "224.0.0.1", "port": 17723}, False),
    ("limited_broadcast", {"source": ON_LINK, "a": "255.255.255.255", "port": 17724}, False),
    ("subnet_broadcast", {"source": ON_LINK, "a": "10.231.7.255", "port": 17725}, False),
    ("ipv6_loopback", {"source": ON_LINK, "aaaa": "::1", "port": 17731}, False),
    ("ipv6_unspecified", {"source": ON_LINK, "aaaa": "::", "port": 17732}, False),
    ("ipv6_multicast", {"source": ON_LINK, "aaaa": "ff02::1", "port": 17733}, False),
    ("ipv4_mapped_loopback", {"source": ON_LINK, "aaaa": "::ffff:127.0.0.1", "port": 17734},
     False),
]


def recorded_ports(path):
    return {entry["port"] for entry in read_records(path) if "port" in entry}


def start_recorder(box, ports, name):
    peers = copy_peers(box, "connect_recorder.py")
    record = box.work / f"{name}.jsonl"
    box.start_process(["/usr/bin/python3", str(peers / "connect_recorder.py"), "--ports",
                       ",".join(str(p) for p in ports), "--record", str(record),
                       "--max-seconds", str(PEER_SECONDS)], name)
    assert box.wait_for(lambda: record.exists() and "listening" in record.read_text()), (
        (box.work / f"{name}.err").read_text())
    return record


def test_only_responses_from_the_link_naming_a_single_remote_host_are_dialled(namespaces):
    responder_ns, client_ns = namespaces
    # An address off the link for the responder, routed in through it as through a router; IPv6
    # on the link so that the client may dial IPv6 at all.
    sh("ip", "-n", responder_ns, "addr", "add", f"{OFF_LINK}/32", "dev", RESPONDER_IF)
    sh("ip", "-n", client_ns, "route", "add", "10.99.0.0/24", "via", RESPONDER_ADDRESS)
    sh("ip", "-n", responder_ns, "addr", "add", f"{RESPONDER_V6}/64", "dev", RESPONDER_IF, "nodad")
    sh("ip", "-n", client_ns, "addr", "add", f"{CLIENT_V6}/64", "dev", CLIENT_IF, "nodad")

    remote_ports = [answer["port"] for _, answer, _ in CASES if answer["port"] < 17720]
    local_ports = [answer["port"] for _, answer, _ in CASES if answer["port"] >= 17720]
    with Sandbox(netns=responder_ns) as responder_side, Sandbox(netns=client_ns) as client_side:
        remote = start_recorder(responder_side, remote_ports, "remote")
        local = start_recorder(client_side, local_ports, "local")
        answers = responder_side.work / "answers.json"
        # Each its own key: the client takes answers with a key it knows for the same server.
        answers.write_text(json.dumps([dict(answer, txt=f"SER-{name}") for name, answer, _ in CASES]))
        peers = copy_peers(responder_side, "mdns_responder.py")
        answered = responder_side.work / "responder.jsonl"
        responder_side.start_process(
            ["/usr/bin/python3", str(peers / "mdns_responder.py"),
             "--interface-address", RESPONDER_ADDRESS, "--answers", str(answers), "--record",
             str(answered), "--max-seconds", str(PEER_SECONDS)], "responder")
        assert responder_side.wait_for(
            lambda: answered.exists() and "listening" in answered.read_text()), (
            (responder_side.work / "responder.err").read_text())

        config = client_side.work / "k.ini"
        config.write_text("[General]\nAutoFind=1\nBonjourLookupTimeout=2\n")
        client = client_side.start(["-c", str(config), "-l", str(client_side.work / "k.log")])

        dialled_cases = {name for name, _, dialled in CASES if dialled}
        good_ports = {answer["port"] for _, answer, dialled in CASES if dialled}
        assert client_side.wait_for(lambda: good_ports <= recorded_ports(remote), timeout=60), (
            log_text(client_side), (responder_side.work / "responder.err").read_text(),
            answered.read_text() if answered.exists() else "no query answered")
        # The bad answers came in the same burst as the good ones; give a connect that the
        # kernel refuses time to be logged.
        client_side.wait_for(lambda: False, timeout=1.5)

        seen = recorded_ports(remote) | recorded_ports(local)
        text = log_text(client_side)
        dialled = {name for name, answer, _ in CASES
                   if answer["port"] in seen or f":{answer['port']}" in text}
        assert dialled == dialled_cases, (sorted(dialled), text)

        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0


def run_answers(namespaces, side, answers, ports, interface_address):
    """A client searching once its responder (in the client's namespace for side "client", else
    the responder's) answers with `answers`; returns the ports dialled (a recorder on `ports` in
    the same namespace as the responder) and the client's log."""
    responder_ns, client_ns = namespaces
    with Sandbox(netns=responder_ns) as responder_side, Sandbox(netns=client_ns) as client_side:
        home = client_side if side == "client" else responder_side
        dialled = start_recorder(home, ports, "dialled")
        answers_file = home.work / "answers.json"
        answers_file.write_text(json.dumps(answers))
        peers = copy_peers(home, "mdns_responder.py")
        answered = home.work / "responder.jsonl"
        home.start_process(
            ["/usr/bin/python3", str(peers / "mdns_responder.py"), "--interface-address",
             interface_address, "--answers", str(answers_file), "--record", str(answered),
             "--max-seconds", str(PEER_SECONDS)], "responder")
        assert home.wait_for(lambda: answered.exists() and "listening" in answered.read_text()), (
            (home.work / "responder.err").read_text())
        config = client_side.work / "k.ini"
        config.write_text("[General]\nAutoFind=1\nBonjourLookupTimeout=2\n")
        client = client_side.start(["-c", str(config), "-l", str(client_side.work / "k.log")])
        try:
            client_side.wait_for(lambda: set(ports) <= recorded_ports(dialled), timeout=60)
            return recorded_ports(dialled), log_text(client_side)
        finally:
            client.signal(signal.SIGTERM)
            assert client.wait(timeout=15) == 0


def test_this_hosts_own_server_is_dialled_at_an_address_added_without_a_broadcast(namespaces):
    # The fixture adds the client's address without a broadcast address ("ip addr add A/24"),
    # which the C library reports as the address's own broadcast. This host's own responder names
    # this host by that address and by its IPv6 link-local address.
    _, client_ns = namespaces
    sh("ip", "-n", client_ns, "addr", "add", "fe80::2/64", "dev", CLIENT_IF, "nodad")
    answers = [{"source": [CLIENT_ADDRESS, 5353], "a": CLIENT_ADDRESS, "aaaa": "fe80::2",
                "port": 17741, "txt": "SER-own"}]
    dialled, log = run_answers(namespaces, "client", answers, [17741], CLIENT_ADDRESS)
    assert dialled == {17741}, log
    assert "Could not connect" not in log, log


def test_a_link_local_ipv6_answer_is_dialled_on_the_link_it_came_from(namespaces):
    responder_ns, client_ns = namespaces
    sh("ip", "-n", responder_ns, "addr", "add", "fe80::1/64", "dev", RESPONDER_IF, "nodad")
    sh("ip", "-n", client_ns, "addr", "add", "fe80::2/64", "dev", CLIENT_IF, "nodad")
    answers = [{"source": ON_LINK, "aaaa": "fe80::1", "port": 17742, "txt": "SER-ll"}]
    dialled, log = run_answers(namespaces, "responder", answers, [17742], RESPONDER_ADDRESS)
    assert dialled == {17742}, log
    assert "Could not connect" not in log, log
