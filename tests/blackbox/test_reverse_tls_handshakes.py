"""Peers that connect to the TLS reverse listener and stall their handshakes (silent, sending one
byte, or trickling a TLS record a byte a second) do not keep a real server out: the handshakes
run side by side while the listener goes on accepting, a few per peer address and per address
prefix and a bounded number in all. A peer beyond a bound ends an unfinished set-up within it,
whether its peer sent bytes or not: one of the address prefix, then the address, holding the most
set-ups there, never one holding fewer than the peer's own. Such ends are logged at most once a
minute with their count. The peers connect from loopback addresses of their own inside the
sandbox."""
import re
import signal
from collections import Counter

from peers import PEER_SECONDS, connect_back, copy_peers, log_text, make_pki, read_records

PORT = 17599
# A hang guard for what takes a second or less (a peer's start, a handshake, a login).
WAIT_SECONDS = 60


def logged_in(record):
    return record.exists() and '"MSG_LOGIN"' in record.read_text()


def peer_closed(record):
    return record.exists() and '"peer-closed"' in record.read_text()


def start_client(sandbox, pki):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nSSLReverseLookup=1\n"
                      f"SSLReverseLookupPort={PORT}\nSSLCAFile={pki / 'ca.crt'}\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "SSLReverseLookupService listening" in log_text(sandbox)), (
        log_text(sandbox))
    return client


def start_stalling_peers(sandbox, name, peers, reconnect=False, start_file=None):
    folder = copy_peers(sandbox, "stalling_peers.py")
    record = sandbox.work / f"{name}.jsonl"
    argv = ["/usr/bin/python3", str(folder / "stalling_peers.py"), "--connect",
            f"127.0.0.1:{PORT}", "--record", str(record), "--max-seconds", str(PEER_SECONDS)]
    for peer in peers:
        argv += ["--peer", peer]
    if reconnect:
        argv.append("--reconnect")
    if start_file is not None:
        argv += ["--start-file", str(start_file)]
    sandbox.start_process(argv, name)
    return record


def began_by_source(record):
    return Counter(e["source"] for e in read_records(record) if e["event"] == "handshake-began")


def shown(*records, sandbox):
    """What a failed assertion shows: the peers' records and the log, as text (pytest would cut a
    tuple of them short)."""
    return "\n".join([str(read_records(record)) for record in records] + [log_text(sandbox)])


def closed(*records):
    return [e for record in records for e in read_records(record) if e["event"] == "closed"]


def test_stalling_peers_that_come_back_do_not_keep_a_real_server_out(sandbox):
    pki = make_pki(sandbox.work)
    client = start_client(sandbox, pki)
    hostile = start_stalling_peers(
        sandbox, "hostile", ["silent:127.0.0.2", "silent:127.0.0.3", "silent:127.0.0.4",
                             "trickle:127.0.0.5", "trickle:127.0.0.6"], reconnect=True)
    # The stalling peers are in line before the real server.
    assert sandbox.wait_for(lambda: len(began_by_source(hostile)) >= 1,
                            timeout=WAIT_SECONDS), shown(hostile, sandbox=sandbox)

    record = connect_back(sandbox, PORT, tls=pki)
    assert sandbox.wait_for(lambda: logged_in(record), timeout=WAIT_SECONDS), shown(
        hostile, sandbox=sandbox)
    # Every stalling peer's handshake was under way meanwhile.
    assert len(began_by_source(hostile)) == 5, read_records(hostile)
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def test_handshakes_are_bounded_and_unfinished_ones_give_way(sandbox):
    pki = make_pki(sandbox.work)
    client = start_client(sandbox, pki)
    # Six silent ones from one address: four at once, then each newcomer past them ending the
    # oldest. The newcomers come once the four are under way (a busy machine may otherwise take
    # them in before it has begun the four).
    four = start_stalling_peers(sandbox, "four", ["silent:127.0.0.9*4"])
    assert sandbox.wait_for(lambda: began_by_source(four)["127.0.0.9"] == 4,
                            timeout=WAIT_SECONDS), shown(four, sandbox=sandbox)
    two = start_stalling_peers(sandbox, "two", ["silent:127.0.0.9*2"])
    assert sandbox.wait_for(lambda: began_by_source(two)["127.0.0.9"] == 2 and len(
        closed(four, two)) == 2, timeout=WAIT_SECONDS), shown(four, two, sandbox=sandbox)
    # The two ended were among the four, each under way.
    assert [e["began"] for e in closed(four)] == [True, True], read_records(four)
    ended = re.compile(r"INFO  :Ended the unfinished SSL reverse set-up from 127\.0\.0\.9:\d+ "
                       r"for a peer from 127\.0\.0\.9: TLS set-ups are limited to 16 at once, 8 "
                       r"per address prefix and 4 per address\n")
    assert sandbox.wait_for(lambda: ended.search(log_text(sandbox)), timeout=WAIT_SECONDS), (
        log_text(sandbox))

    # A real server from another address still gets in.
    record = connect_back(sandbox, PORT, tls=pki)
    assert sandbox.wait_for(lambda: logged_in(record), timeout=WAIT_SECONDS), log_text(sandbox)

    # Sixteen at once in all: peers from sixteen prefixes of their own that send a byte fill the
    # table, ending the silent ones (their prefix holds the most); then a newcomer alone on its
    # prefix ends the oldest of those that talked, every prefix holding as many, its own set-up
    # under way at once. The talking set-ups end at the client's time limit of 10 s: the
    # newcomer's process is started beforehand and comes the moment the table is full.
    come = sandbox.work / "late.start"
    late = start_stalling_peers(sandbox, "late", ["silent:127.0.5.1"], start_file=come)
    talking = start_stalling_peers(sandbox, "talking",
                                   [f"trickle:127.1.{n}.1" for n in range(1, 17)])
    assert sandbox.wait_for(lambda: sum(began_by_source(talking).values()) == 16 and sum(
        e["event"] == "talked" for e in read_records(talking)) == 16 and len(
        closed(four, two)) == 6, timeout=WAIT_SECONDS, interval=0.02), shown(
        four, two, talking, sandbox=sandbox)
    come.touch()
    assert sandbox.wait_for(lambda: began_by_source(late)["127.0.5.1"] == 1 and closed(talking),
                            timeout=WAIT_SECONDS), shown(late, talking, sandbox=sandbox)
    assert [e["began"] for e in closed(talking)] == [True], read_records(talking)
    assert "Refused" not in log_text(sandbox), log_text(sandbox)
    assert log_text(sandbox).count("Ended the unfinished SSL reverse set-up") == 1  # the minute

    client.signal(signal.SIGTERM)
    assert client.wait(timeout=WAIT_SECONDS) == 0


def test_peers_that_send_one_byte_keep_no_real_server_out(sandbox):
    pki = make_pki(sandbox.work)
    client = start_client(sandbox, pki)
    # Sixteen peers from four addresses in two prefixes fill the table of set-ups: each sends one
    # byte of a record once its set-up began, then nothing until the client ends the set-up at
    # its time limit, and comes back at once.
    crowd = start_stalling_peers(sandbox, "crowd", [f"onebyte:127.0.{p}.{a}*4"
                                                    for p in (1, 2) for a in (1, 2)],
                                 reconnect=True)
    assert sandbox.wait_for(lambda: sum(e["event"] == "talked" for e in read_records(crowd)) >= 16,
                            timeout=WAIT_SECONDS), shown(crowd, sandbox=sandbox)
    # A real server alone on its prefix ends one of the crowd's set-ups, bytes or none, and logs
    # in while the crowd runs.
    record = connect_back(sandbox, PORT, tls=pki, source="127.0.5.1")
    assert sandbox.wait_for(lambda: logged_in(record) or peer_closed(record),
                            timeout=WAIT_SECONDS), shown(crowd, sandbox=sandbox)
    assert logged_in(record), shown(record, crowd, sandbox=sandbox)
    assert re.search(r"INFO  :Ended the unfinished SSL reverse set-up from 127\.0\.[12]\.[12]:\d+ "
                     r"for a peer from 127\.0\.5\.1: ", log_text(sandbox)), log_text(sandbox)
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=WAIT_SECONDS) == 0
