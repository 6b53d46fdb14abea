"""Self-tests of the fake server against a raw-socket client that packs its own bytes."""
import contextlib
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import time
from pathlib import Path

import lz4.block
import pytest

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import ktframes  # noqa: E402
from fake_server import FakeServer  # noqa: E402

PYTHON = "/usr/bin/python3"
PKI_SCRIPT = HERE.parent / "link" / "support" / "make_test_pki.sh"


def lz4_cli(args, data):
    done = subprocess.run(["lz4", *args, "-c"], input=data, capture_output=True, check=True,
                          timeout=10)
    return done.stdout


def cli_compress(message):
    """A raw LZ4 block made by the lz4 tool: the legacy format is magic, u32 size, one block."""
    legacy = lz4_cli(["-l"], message)
    assert legacy[:4] == bytes.fromhex("02214c18")
    return legacy[8:8 + struct.unpack_from("<I", legacy, 4)[0]]


def cli_decompress(block):
    return lz4_cli(["-d"], bytes.fromhex("02214c18") + struct.pack("<I", len(block)) + block)


def header(type_, length, address=0):
    return struct.pack("<BIIIIQII", type_, 0, 0, 0, 0, 0, address, length)


class Client:
    def __init__(self, port=None, wrap=None, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=5)
        if wrap:
            self.sock = wrap(self.sock)

    def send(self, type_, payload=b"", address=0, block=None):
        message = header(type_, len(payload), address) + payload
        if block is None:
            self.sock.sendall(struct.pack("<II", 0, len(message)) + message)
        else:
            self.sock.sendall(struct.pack("<II", len(block), len(message)) + block)

    def login(self, user="Fred Bloggs (fred)", host="box"):
        self.send(0, user.encode().ljust(64, b"\0") + host.encode().ljust(64, b"\0"))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def recv_frame(self):
        compressed, size = struct.unpack("<II", self.recv_exact(8))
        return compressed, size, self.recv_exact(compressed or size)

    def recv_msg(self):
        compressed, size, body = self.recv_frame()
        message = cli_decompress(body) if compressed else body
        assert len(message) == size == 33 + struct.unpack_from("<I", message, 29)[0]
        return message


def read_records(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def wait_record(path, **want):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        for entry in read_records(path):
            if all(entry.get(k) == v for k, v in want.items()):
                return entry
        time.sleep(0.05)
    raise AssertionError(f"no record {want} in {read_records(path)}")


@contextlib.contextmanager
def fake_server(tmp_path, script=None, *extra, max_seconds=20):
    port_file, record = tmp_path / "port", tmp_path / "record.jsonl"
    command = [PYTHON, str(HERE / "fake_server.py"), "--listen", "127.0.0.1:0", "--port-file",
               str(port_file), "--record", str(record), "--max-seconds", str(max_seconds), *extra]
    if script is not None:
        (tmp_path / "script.json").write_text(json.dumps(script))
        command += ["--script", str(tmp_path / "script.json")]
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while not port_file.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.02)
        yield int(port_file.read_text()), record
    finally:
        process.terminate()
        process.wait(timeout=10)


def test_hello_after_login_pings_answered_and_recorded(tmp_path):
    with fake_server(tmp_path) as (port, record):
        client = Client(port)
        client.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            client.recv_exact(1)  # nothing before the login
        client.sock.settimeout(5)
        client.login()
        compressed, size, body = client.recv_frame()
        assert compressed and size == 757  # a full hello is over the compression limit
        hello = cli_decompress(body)
        assert lz4.block.decompress(body, uncompressed_size=size) == hello
        assert hello[0] == 1 and struct.unpack_from("<I", hello, 29)[0] == 724
        assert hello[33] == 8 and hello[34:46] == b"fake-server\0"
        assert hello[162:199].rstrip(b"\0") == b"00000000-0000-0000-0000-00000000fa4e"
        assert hello[201:217].hex() == "00112233445566778899aabbccddeeff"
        assert hello[217:220] == bytes([6, 1, 0]) and hello[221:230] == b"fakehost\0"
        client.send(10)
        assert client.recv_frame() == (0, 33, header(11, 0))
        client.sock.close()
        wait_record(record, event="peer-closed")
    entries = read_records(record)
    login = next(e for e in entries if e.get("typeName") == "MSG_LOGIN")
    assert (login["dir"], login["payloadLength"], login["compressed"]) == ("rx", 128, False)
    assert (login["userDescription"], login["hostName"]) == ("Fred Bloggs (fred)", "box")
    assert [e["typeName"] for e in entries if "dir" in e] == [
        "MSG_LOGIN", "MSG_SERVER_HELLO", "MSG_PING", "MSG_PONG"]
    assert entries[0]["event"] == "accepted" and all("t" in e for e in entries)


# (builder, args, message length, offset, bytes expected there), offsets as the layouts give them.
LAYOUT_CASES = [
    ("MSG_SERVER_HELLO", {"include": "base"}, 220, 219, b"\0"),
    ("MSG_SERVER_HELLO", {"include": "hostname", "remoteAdmin": 1}, 477, 220, b"\1fakehost\0"),
    ("MSG_SERVER_HELLO", {"farReachPin": 0x01020304, "uaspSupported": 1}, 757, 751,
     bytes([4, 3, 2, 1, 0, 1])),
    ("MSG_SERVER_HELLO", {"payloadLength": 186}, 219, 33, b"\x08fake-server\0"),
    ("MSG_DEVICE_INFO", {"include": "base", "address": 7, "state": 0x83}, 259, 165,
     bytes([7, 0, 0, 0, 0x83])),
    ("MSG_DEVICE_INFO", {"hideClientInfo": 1, "deviceSerial": "S1"}, 532, 339, b"S1\0"),
    ("MSG_DEVICE_INFO", {"hideClientInfo": 1}, 532, 531, b"\1"),
    ("MSG_SERVER_CONFIG_CHANGED", {"farReachPin": 9, "farReachAuthorized": 2}, 225, 220,
     bytes([9, 0, 0, 0, 2])),
    ("MSG_SERVER_CONFIG_CHANGED", {"include": "farReach", "farReachEnabled": 1}, 220, 202, b"\0\1"),
    ("MSG_BIND_ACK", {"status": -6, "include": "base"}, 37, 33, struct.pack("<i", -6)),
    ("MSG_BIND_ACK", {"speed": 3, "deviceName": "Stick"}, 65597, 65591, b"Stick\0"),
    ("MSG_SERVER_ALERT", {"text": "Hi"}, 68, 65, b"Hi\0"),
    ("MSG_SERVER_MESSAGE", {"key": "k", "deviceAddress": 3}, 35, 25,
     bytes([3, 0, 0, 0, 2, 0, 0, 0, ord("k"), 0])),
    ("MSG_ISO_TRANSFER_PACKED_ACK", {"packets": [[8, 2, 0, "aabb"], [8, 1, -18, "cc"]],
                                     "startFrame": 5}, 72, 33,
     struct.pack("<iII", 3, 0, 5) + struct.pack("<IIiIIi", 8, 2, 0, 8, 1, -18) + b"\xaa\xbb\xcc"),
    ("MSG_ISO_TRANSFER_PACKED_ACK", {"packets": [[8, 2, 0, "aabb"]], "result": -1}, 59, 33,
     struct.pack("<i", -1)),
    ("MSG_CTRL_TRANSFER_ACK", {"bmRequestType": 0x80, "bRequest": 6, "wValue": 0x0200,
                               "data": "0902"}, 51, 33,
     bytes([0x80, 6, 0, 2, 0, 0, 0, 0]) + struct.pack("<iI", 0, 2) + b"\x09\x02"),
]


@pytest.mark.parametrize("name, args, size, offset, expected", LAYOUT_CASES)
def test_builders_put_fields_where_the_layouts_say(name, args, size, offset, expected):
    message = ktframes.build_message(name, args)
    assert len(message) == size and message[0] == ktframes.NUMBERS[name]
    assert struct.unpack_from("<I", message, 29)[0] == size - 33
    assert message[offset:offset + len(expected)] == expected


# (message length, compressible, compressed on the wire by default)
COMPRESSION_CASES = [(33, True, False), (384, True, False), (385, True, True), (385, False, False)]


@pytest.mark.parametrize("size, compressible, compressed", COMPRESSION_CASES)
def test_default_compression_follows_the_clients_rule(size, compressible, compressed):
    filler = bytes if compressible else os.urandom  # random header fields too
    message = bytes([57]) + filler(28) + struct.pack("<I", size - 33) + filler(size - 33)
    frame = ktframes.encode_frame(message)
    assert (struct.unpack_from("<I", frame)[0] != 0) == compressed
    assert (cli_decompress(frame[8:]) if compressed else frame[8:]) == message


SCRIPTED = {
    "hello": None,
    "answer_pings": False,
    "after_login": [
        {"send_message": "MSG_TIME_REQUEST"},
        {"wait_for": {"type": 15}, "timeout": 5},
        {"send_message": "MSG_SERVER_HELLO", "args": {"include": "base", "serverName": "scripted"}},
        {"send": {"type": 16, "deviceAddress": 9, "payload_hex": "abcd"}, "compress": True},
    ],
    "on_message": {"25": [{"send_message": "MSG_BIND_ACK",
                           "args": {"deviceAddress": 7, "status": -1, "include": "base"}}]},
    "then": [{"wait_for": {"type": 80}, "timeout": 5}, {"close": "reset"}],
}


def test_script_time_request_on_message_compressed_send_and_reset(tmp_path):
    with fake_server(tmp_path, SCRIPTED) as (port, record):
        client = Client(port)
        client.login()
        assert client.recv_msg() == header(12, 0)
        client.send(15, struct.pack("<I", 1700000000))
        hello = client.recv_msg()
        assert len(hello) == 220 and hello[34:43] == b"scripted\0"
        compressed, size, body = client.recv_frame()
        assert compressed and cli_decompress(body) == header(16, 2, 9) + b"\xab\xcd"
        client.send(10)  # pings go unanswered in this script
        client.send(25, address=7)
        assert client.recv_msg() == header(39, 4, 7) + struct.pack("<i", -1)
        text = b"lots of text " * 80 + b"\0"  # compressed by the lz4 tool, not by python3-lz4
        client.send(80, text, block=cli_compress(header(80, len(text)) + text))
        with pytest.raises(ConnectionResetError):
            client.recv_exact(1)
    reply = wait_record(record, typeName="MSG_TIME_REPLY")
    assert reply["seconds"] == 1700000000
    sent_text = wait_record(record, typeName="MSG_SEND_TEXT")
    assert sent_text["compressed"] and sent_text["text"] == text[:-1].decode()
    assert wait_record(record, event="closed")["reset"] is True
    assert not [e for e in read_records(record) if e.get("typeName") == "MSG_PONG"]


LIES = [
    ("size over the limit", struct.pack("<II", 0, 52428801)),
    ("payloadLength beyond the message", struct.pack("<II", 0, 33) + header(16, 226)),
    ("corrupt lz4 block", struct.pack("<II", 3, 41) + b"\xff\xff\xff"),
    ("bytes after the payload", struct.pack("<II", 0, 40) + header(16, 0) + bytes(7)),
]


@pytest.mark.parametrize("what, frame", LIES, ids=[lie[0] for lie in LIES])
def test_lying_frames_go_out_raw_and_come_in_as_bad_frames(tmp_path, what, frame):
    script = {"hello": None, "after_login": [{"raw_hex": frame.hex()}]}
    with fake_server(tmp_path, script) as (port, record):
        client = Client(port)
        client.login()
        assert client.recv_exact(len(frame)) == frame
        client.sock.sendall(frame)
        bad = wait_record(record, event="bad-frame")
        with pytest.raises(EOFError):  # the stream is out of step: the server closes it
            client.recv_exact(1)
    assert bad["uncompressedSize"] == struct.unpack_from("<I", frame, 4)[0]
    assert wait_record(record, dir="tx")["raw"] == frame.hex()


def test_stop_reading_fills_the_clients_send_buffer(tmp_path):
    script = {"hello": None, "answer_pings": False, "after_login": [{"stop_reading": True}]}
    with fake_server(tmp_path, script) as (port, record):
        client = Client(port)
        client.login()
        wait_record(record, typeName="MSG_LOGIN")
        time.sleep(0.2)
        client.sock.setblocking(False)
        ping, sent, deadline = struct.pack("<II", 0, 33) + header(10, 0), 0, time.monotonic() + 10
        with pytest.raises(BlockingIOError):
            while time.monotonic() < deadline:
                sent += client.sock.send(ping * 1000)
        assert sent > 0
        assert select.select([], [client.sock], [], 1.0)[1] == []  # and nothing drains it


def test_repeat_sends_the_message_count_times_with_varied_fields(tmp_path):
    script = {"hello": None, "after_login": [
        {"repeat": "MSG_DEVICE_INFO", "args": {"address": 10, "state": 1}, "count": 600,
         "vary": {"address": 2}},
        {"repeat": "MSG_TIME_REQUEST", "count": 3}]}
    with fake_server(tmp_path, script) as (port, record):
        client = Client(port)
        client.login()
        messages = [client.recv_msg() for _ in range(603)]
        assert [m[0] for m in messages] == [16] * 600 + [12] * 3
        assert [struct.unpack_from("<I", m, 165)[0] for m in messages[:600]] == \
            list(range(10, 1210, 2))
        assert all(m[169] == 1 for m in messages[:600])
        assert wait_record(record, event="repeat-sent", typeName="MSG_DEVICE_INFO")["count"] == 600
        assert wait_record(record, event="repeat-sent", typeName="MSG_TIME_REQUEST")["count"] == 3
        assert not [r for r in read_records(record) if r.get("dir") == "tx"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    out = tmp_path_factory.mktemp("pki")
    subprocess.run(["bash", str(PKI_SCRIPT), str(out)], check=True, capture_output=True,
                   timeout=120)
    return out


@pytest.mark.parametrize("with_cert", [True, False])
def test_tls_with_required_client_certificate(tmp_path, pki, with_cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(pki / "ca.crt")
    context.check_hostname = False
    if with_cert:  # as the client's TLS library speaks it
        context.load_cert_chain(pki / "client.crt", pki / "client.key")
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    tls = ["--tls", "--cert", str(pki / "server.crt"), "--key", str(pki / "server.key"),
           "--ca", str(pki / "ca.crt"), "--require-client-cert"]
    with fake_server(tmp_path, {}, *tls) as (port, record):
        client = Client(port, wrap=context.wrap_socket)
        if with_cert:
            client.login()
            assert client.recv_msg()[33] == 8
            established = wait_record(record, event="tls-established")
            assert established["version"] == "TLSv1.2" and established["peerCommonName"]
        else:
            with pytest.raises((ssl.SSLError, EOFError, ConnectionResetError)):
                client.login()  # TLS 1.3 reports a refused certificate on the first read
                client.recv_msg()
            assert "error" in wait_record(record, event="tls-handshake-failed")


@pytest.mark.parametrize("args, code", [(["--listen", "0.0.0.0:0"], 1),
                                        (["--listen", "10.1.2.3:0"], 1),
                                        (["--max-seconds", "0.5"], 0)])
def test_refuses_non_loopback_and_ends_by_itself(tmp_path, args, code):
    record = tmp_path / "record.jsonl"
    command = [PYTHON, str(HERE / "fake_server.py"), "--record", str(record), *args]
    assert subprocess.run(command, capture_output=True, timeout=10).returncode == code
    if code == 0:
        assert read_records(record)[-1]["event"] == "max-seconds"


def test_connects_out_for_reverse_connections(tmp_path):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)
    record = tmp_path / "record.jsonl"
    command = [PYTHON, str(HERE / "fake_server.py"), "--record", str(record), "--max-seconds", "10",
               "--connect", f"127.0.0.1:{listener.getsockname()[1]}"]
    with subprocess.Popen(command) as process:
        sock, _ = listener.accept()
        sock.settimeout(5)
        client = Client(sock=sock)
        client.login()
        assert client.recv_msg()[0] == 1
        sock.close()
        assert process.wait(timeout=10) == 0
    assert read_records(record)[0]["event"] == "connected"


def test_importable_server_accepts_count_connections_and_half_closes(tmp_path):
    script = {"hello": None, "after_login": [{"shutdown": "wr"}]}
    server = FakeServer(script, str(tmp_path / "record.jsonl"), accept_count=2, max_seconds=20)
    port = server.start()
    try:
        for number in (1, 2):
            client = Client(port)
            client.login()
            with pytest.raises(EOFError):
                client.recv_exact(1)  # our side is shut for writing ...
            client.send(10)  # ... but still read
            wait_record(tmp_path / "record.jsonl", conn=number, typeName="MSG_PING")
            client.sock.close()
        assert server.wait(10)
        with pytest.raises(ConnectionRefusedError):
            Client(port)
    finally:
        server.stop()
    records = read_records(tmp_path / "record.jsonl")
    failed = [e["conn"] for e in records if e.get("event") == "send-failed"]
    assert failed == [1, 2]  # the pongs could not go out
