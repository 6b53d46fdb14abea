"""The real client connecting to the fake server: plain and TLS, login, hello, pings, time."""
import signal
import time

import pytest

from peers import FakeServer, make_pki


def write_config(sandbox, lines):
    config = sandbox.work / "k.ini"
    config.write_text("\n".join(lines) + "\n")
    return config


def start_client(sandbox, config):
    return sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])


def log_text(sandbox):
    path = sandbox.work / "k.log"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_client_logs_in_pings_answers_time_and_closes_in_order(sandbox, tls):
    pki = make_pki(sandbox.work) if tls else None
    server = FakeServer(sandbox, tls=pki, script={
        "hello": {"serverName": "bench", "hostname": "fakehost"},
        "after_login": [{"send_message": "MSG_TIME_REQUEST"}],
    })
    lines = ["[Settings]", f"ManualHubs=127.0.0.1:{server.port}",
             "[Transport]", "PingInterval=1", "PingTimeout=10"]
    if tls:
        lines += ["[General]", f"SSLPort={server.port}", f"SSLCAFile={pki / 'ca.crt'}"]
    client = start_client(sandbox, write_config(sandbox, lines))

    assert server.wait_for_received("MSG_LOGIN"), (log_text(sandbox), server.records())
    login = server.received("MSG_LOGIN")[0]
    assert login["payloadLength"] == 128
    assert server.wait_for_received("MSG_TIME_REPLY"), server.records()
    reply = server.received("MSG_TIME_REPLY")[0]
    assert abs(reply["seconds"] - time.time()) < 5
    assert server.wait_for_received("MSG_PING", count=2, timeout=6)
    if tls:
        assert server.events("tls-established"), server.records()

    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0
    assert sandbox.wait_for(lambda: server.events("peer-closed") or server.events("closed"))


def test_tls_server_with_an_unknown_ca_never_becomes_a_connection(sandbox):
    pki = make_pki(sandbox.work)
    server = FakeServer(sandbox, tls=pki)
    config = write_config(sandbox, [
        "[Settings]", f"ManualHubs=127.0.0.1:{server.port}",
        "[General]", f"SSLPort={server.port}", f"SSLCAFile={pki / 'other-ca.crt'}"])
    client = start_client(sandbox, config)
    assert sandbox.wait_for(lambda: server.events("tls-handshake-failed") or
                            server.events("peer-closed"), timeout=10), server.records()
    time.sleep(0.5)
    assert not server.received("MSG_LOGIN")
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def test_wrong_protocol_version_is_logged_and_the_link_stays(sandbox):
    server = FakeServer(sandbox, script={"hello": {"protocolVersion": 7},
                                         "after_login": [{"send_message": "MSG_TIME_REQUEST"}]})
    config = write_config(sandbox, ["[Settings]", f"ManualHubs=127.0.0.1:{server.port}",
                                    "[Transport]", "PingInterval=1"])
    client = start_client(sandbox, config)
    assert sandbox.wait_for(lambda: "Protocol version 7 is not handled" in log_text(sandbox))
    assert server.wait_for_received("MSG_TIME_REPLY")
    assert server.wait_for_received("MSG_PING", count=2, timeout=6)
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0
