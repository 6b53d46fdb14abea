"""A server cannot claim another server's lookup key. Each lookup knows a server by a key of its
own kind, and keys are compared like with like: a server connecting back is known by its address,
an entry of the manual list by its host and port, a multicast DNS answer by its serial. Servers
that connect back from loopback addresses of their own and give other servers' keys as their
serials keep neither a server connecting back from the address they name nor the manual server
out; a multicast DNS answer whose serial such a server gave is dropped as a duplicate, and the log
shows both addresses (the answer's link is a veth pair between two namespaces of the test's own).
"""
import json
import signal
import sys
from pathlib import Path

from peers import PEER_SECONDS, FakeServer, connect_back, copy_peers, log_text, read_records
from sandbox import Sandbox

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "discovery"))

from mdns_namespaces import RESPONDER_ADDRESS, namespaces  # noqa: E402,F401

PORT = 17600


def start_client(box, extra=""):
    config = box.work / "k.ini"
    config.write_text(f"[General]\nReverseLookup=1\nReverseLookupPort={PORT}\n"
                      f"AutoRefreshLookupPeriod=2\n{extra}")
    args = ["-c", str(config), "-l", str(box.work / "k.log")]
    client = box.start(args if "AutoFind=1" in extra else ["-e"] + args)
    assert box.wait_for(lambda: "ReverseLookupService listening" in log_text(box), timeout=15), (
        log_text(box))
    return client


def listed(box, name):
    return f"{name} (fakehost" in box.run(["-t", "LIST"], timeout=30).stdout


def impostor(box, name, source, serial):
    """A server connecting back from `source` that gives `serial` in its hello; once listed."""
    connect_back(box, PORT, name=name, source=source,
                 script={"hello": {"serverName": name, "serverSerial": serial}})
    assert box.wait_for(lambda: listed(box, name), timeout=20, interval=0.2), log_text(box)


def test_servers_claiming_addresses_as_serials_keep_no_server_out(sandbox):
    # Nothing listens at the manual entry yet: its server comes later, after the impostor.
    client = start_client(sandbox, "[Settings]\nManualHubs=127.0.0.1:17602\n")
    try:
        impostor(sandbox, "ClaimsAddress", "127.0.9.7", "127.0.5.1")
        impostor(sandbox, "ClaimsEntry", "127.0.9.8", "127.0.0.1:17602")

        connect_back(sandbox, PORT, name="Real", source="127.0.5.1",
                     script={"hello": {"serverName": "Real"}})
        assert sandbox.wait_for(lambda: listed(sandbox, "Real"), timeout=20, interval=0.2), (
            log_text(sandbox))

        manual = FakeServer(sandbox, name="manual", listen="127.0.0.1:17602",
                            script={"hello": {"serverName": "Manual"}})
        assert manual.wait_for_received("MSG_LOGIN", timeout=30), log_text(sandbox)
        assert sandbox.wait_for(lambda: listed(sandbox, "Manual"), timeout=20, interval=0.2)
        assert "Dropped the server" not in log_text(sandbox)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=30) == 0


def test_an_answer_whose_serial_another_server_gave_is_dropped_with_both_addresses(namespaces):
    responder_ns, client_ns = namespaces
    with Sandbox(netns=responder_ns) as responder_side, Sandbox(netns=client_ns) as client_side:
        client = start_client(client_side, "AutoFind=1\nBonjourLookupTimeout=1\n")
        try:
            impostor(client_side, "ClaimsSerial", "127.0.9.9", "SER-X")
            # Only now does the answer with that serial come, on every search (every 2 s).
            peers = copy_peers(responder_side, "mdns_responder.py", "connect_recorder.py")
            dialled = responder_side.work / "dialled.jsonl"
            responder_side.start_process(
                ["/usr/bin/python3", str(peers / "connect_recorder.py"), "--ports", "17751",
                 "--record", str(dialled), "--max-seconds", str(PEER_SECONDS)], "recorder")
            answers = responder_side.work / "answers.json"
            answers.write_text(json.dumps([{"source": [RESPONDER_ADDRESS, 5353],
                                            "a": RESPONDER_ADDRESS, "port": 17751,
                                            "txt": "SER-X"}]))
            answered = responder_side.work / "responder.jsonl"
            responder_side.start_process(
                ["/usr/bin/python3", str(peers / "mdns_responder.py"), "--interface-address",
                 RESPONDER_ADDRESS, "--answers", str(answers), "--record", str(answered),
                 "--max-seconds", str(PEER_SECONDS)], "responder")

            line = ('WARN  :Dropped the server found at 10.231.7.1:17751 with the serial "SER-X": '
                    'the server at 127.0.9.9:')
            assert client_side.wait_for(lambda: line in log_text(client_side), timeout=30), (
                log_text(client_side), read_records(answered) if answered.exists() else [])
            dropped = [text for text in log_text(client_side).splitlines() if line in text]
            assert dropped[0].endswith("(connection 1) is known by that serial"), dropped
            assert len(dropped) == 1  # later searches' duplicates wait for the minute
            assert not [e for e in read_records(dialled) if "port" in e]
        finally:
            client.signal(signal.SIGTERM)
            assert client.wait(timeout=30) == 0
