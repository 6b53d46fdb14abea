"""Self-tests of the fake server's emulated devices, byte for byte, against a raw client that
packs its own requests."""
import hashlib
import os
import struct

import pytest

from test_fake_server import Client, fake_server, read_records, wait_record

ADDRESS = 7
UUID = bytes.fromhex("00112233445566778899aabbccddeeff")  # the default hello's
DEVICE = bytes.fromhex("120100020000004034127856000101020301")
CONFIG = bytes.fromhex(
    "090235000101008032" "0904000005ff000000" "07058102000200" "07050202000200"
    "07058303080004" "07058405c00001" "07058502000200")
EPIPE, ECONNRESET, ENODEV = -32, -104, -19


def request(type_, payload, tag, param=0, address=ADDRESS):
    return struct.pack("<BI3IQII", type_, param, 0, 0, 0, tag, address, len(payload)) + payload


class Peer(Client):
    """A client that logs in and takes apart what comes back."""

    def __init__(self, port):
        super().__init__(port)
        self.login(host="standin")
        assert self.recv_msg()[0] == 1  # hello

    def raw(self, type_, payload=b"", tag=0, param=0, address=ADDRESS):
        message = request(type_, payload, tag, param, address)
        self.sock.sendall(struct.pack("<II", 0, len(message)) + message)

    def reply(self, type_, tag=None):
        message = self.recv_msg()
        assert message[0] == type_, message[:40].hex()
        if tag is not None:
            assert struct.unpack_from("<Q", message, 17)[0] == tag
        assert struct.unpack_from("<I", message, 25)[0] == ADDRESS
        return message

    def control(self, setup, data=b"", tag=1):
        self.raw(13, struct.pack("<II", 0, 0) + setup + data, tag, 3000)
        ack = self.reply(14, tag)
        status, actual = struct.unpack_from("<iI", ack, 41)
        assert ack[33:41] == setup
        if setup[0] & 0x80:
            assert len(ack) == 49 + actual
        else:  # OUT: the bytes written, and no data
            assert len(ack) == 49 and actual == (len(data) if status == 0 else 0)
        return status, ack[49:]

    def bulk(self, endpoint, length, data=b"", tag=1, kind=3):
        self.raw(18, struct.pack("<IBII", endpoint, 0, kind, length) + data, tag, 3000)
        return self.result(tag)

    def result(self, tag):
        ack = self.reply(19, tag)
        result = struct.unpack_from("<i", ack, 33)[0]
        return result, ack[37:]

    def use(self):
        self.raw(25)
        ack = self.reply(39)
        info = self.reply(16)
        return ack, info


def device_info_fields(message):
    assert len(message) == 33 + 499
    return {"vendor": message[37:101].rstrip(b"\0"), "product": message[101:165].rstrip(b"\0"),
            "address": struct.unpack_from("<I", message, 165)[0], "state": message[169],
            "uuid": message[170:186], "serial": message[339:467].rstrip(b"\0"),
            "host": message[467:531].rstrip(b"\0"), "ids": message[33:37],
            "clientId": message[259:323].rstrip(b"\0"),
            "interface": message[254:259]}


@pytest.fixture
def served(tmp_path):
    script = {"devices": [{"address": ADDRESS}, {"address": 9, "isoReply": "packed",
                                                 "password": "sesame"}],
              "record_payload_limit": 4096}
    with fake_server(tmp_path, script) as (port, record):
        peer = Peer(port)
        infos = [device_info_fields(peer.reply(16) if i == 0 else peer.recv_msg())
                 for i in range(2)]
        yield peer, infos, record, port


def test_device_information_then_bind_ack_of_full_size(served):
    peer, infos, record, _ = served
    assert infos[0] == {"vendor": b"Fake Vendor", "product": b"Fake Device", "address": ADDRESS,
                        "state": 1, "uuid": bytes(16), "serial": b"FAKE0001", "host": b"",
                        "clientId": b"",
                        "ids": bytes.fromhex("34127856"), "interface": bytes([1, 1, 0xFF, 0, 0])}
    ack, info = peer.use()
    name = b"Fake Device\0"
    assert len(ack) == 33 + 4 + 1 + 18 + 65535 + len(name)
    assert struct.unpack_from("<ii", ack, 29) == (len(ack) - 33, 1) and ack[37] == 2
    assert ack[38:56] == DEVICE
    assert ack[56:56 + len(CONFIG)] == CONFIG and ack[56 + len(CONFIG):65591] == bytes(
        65535 - len(CONFIG))
    assert ack[65591:] == name
    fields = device_info_fields(info)
    assert (fields["state"], fields["uuid"], fields["host"], fields["clientId"]) == (
        3, UUID, b"standin", b"standin")
    assert wait_record(record, event="device-bound")["address"] == ADDRESS
    peer.raw(35)
    assert peer.reply(7)[33:] == struct.pack("<i", 0)
    fields = device_info_fields(peer.reply(16))
    assert (fields["state"], fields["uuid"], fields["host"]) == (1, bytes(16), b"")


# (setup, OUT data, status, reply bytes)
CONTROL_CASES = [
    ("8006000100004000", b"", 0, DEVICE),
    ("8006000200000900", b"", 0, CONFIG[:9]),
    ("800600020000ff00", b"", 0, CONFIG),
    ("800600030000ff00", b"", 0, bytes.fromhex("04030904")),
    ("800602030904ff00", b"", 0, b"\x18\x03" + "Fake Device".encode("utf-16-le")),
    ("800603030904ff00", b"", 0, b"\x12\x03" + "FAKE0001".encode("utf-16-le")),
    ("800609030904ff00", b"", EPIPE, b""),
    ("800600060000ff00", b"", 0, bytes.fromhex("0a060002000000400100")),
    ("0009010000000000", b"", 0, b""),
    ("8008000000000100", b"", 0, b"\x01"),
    ("0009050000000000", b"", EPIPE, b""),
    ("4001000000000300", b"abc", 0, b""),
    ("c001000000004000", b"", 0, b"abc"),
    ("a101000000000800", b"", EPIPE, b""),
]


def test_control_requests_answered_with_setup_echo_status_and_data(served):
    peer, _, _, _ = served
    peer.use()
    for tag, (setup, data, status, reply) in enumerate(CONTROL_CASES, start=100):
        assert peer.control(bytes.fromhex(setup), data, tag) == (status, reply), setup


def test_bulk_loopback_of_a_mebibyte_and_short_reads(served):
    peer, _, record, _ = served
    peer.use()
    payload = os.urandom(1 << 20)
    assert peer.bulk(0x02, len(payload), payload, tag=1) == (len(payload), b"")
    result, data = peer.bulk(0x81, len(payload), tag=2)
    assert result == len(payload) and hashlib.sha256(data).digest() == hashlib.sha256(
        payload).digest()
    assert peer.bulk(0x02, 10, b"0123456789", tag=3) == (10, b"")
    assert peer.bulk(0x81, 4, tag=4) == (4, b"0123")
    assert peer.bulk(0x81, 100, tag=5) == (6, b"456789")
    assert not [e for e in read_records(record) if e.get("event") == "request-fault"]
    big = next(e for e in read_records(record) if e.get("typeName") == "MSG_BULK_INT_TRANSFER")
    assert big["payloadTruncated"] and "data" not in big and len(big["payload"]) == 2 * 4096
    assert big["payloadSha256"] == hashlib.sha256(
        struct.pack("<IBII", 0x02, 0, 3, len(payload)) + payload).hexdigest()


def test_pending_in_completes_on_out_or_ends_with_the_abort(served):
    peer, _, _, _ = served
    peer.use()
    peer.raw(18, struct.pack("<IBII", 0x81, 0, 3, 64), 11, 3000)  # waits: the loopback is empty
    assert peer.bulk(0x02, 3, b"xyz", tag=12) == (3, b"")
    assert peer.result(11) == (3, b"xyz")
    peer.raw(18, struct.pack("<IBII", 0x81, 0, 3, 64), 13, 3000)
    peer.raw(30, struct.pack("<I", 0x81))
    assert peer.result(13) == (ECONNRESET, b"")
    assert peer.reply(31, 0)[33:] == struct.pack("<i", 0)


def test_interrupt_reports_and_the_stalling_endpoint(served):
    peer, _, _, _ = served
    peer.use()
    assert peer.bulk(0x83, 8, tag=1, kind=1) == (8, b"INTR\x01\0\0\0")
    assert peer.bulk(0x83, 6, tag=2, kind=1) == (6, b"INTR\x02\0")
    assert peer.bulk(0x85, 512, tag=3) == (EPIPE, b"")
    peer.raw(26, struct.pack("<I", 0x85), 4)
    assert peer.reply(27, 4)[33:] == struct.pack("<i", 0)
    assert peer.bulk(0x85, 512, tag=5) == (4, b"\x01\x02\x03\x04")
    assert peer.bulk(0x85, 512, tag=6) == (EPIPE, b"")
    assert peer.bulk(0x04, 8, bytes(8), tag=7) == (EPIPE, b"")  # no such endpoint


def iso_request(count, start=77, slot=192):
    return struct.pack("<IBIII", 0x84, 4, count * slot, start, count) + struct.pack(
        "<III", slot, 0, 0) * count


def expected_packets(count):
    """(slot, actual, status, data) with the documented actual-length pattern 192, 96, 0."""
    actuals = [(192, 96, 0)[i % 3] for i in range(count)]
    return [(192, a, 0, bytes((0x40 + i + j) & 0xFF for j in range(a)))
            for i, a in enumerate(actuals)]


@pytest.mark.parametrize("type_", [36, 77])
def test_isochronous_in_plain_with_slots(served, type_):
    peer, _, _, _ = served
    peer.use()
    peer.raw(type_, iso_request(4), 21)
    ack = peer.reply(37, 21)
    packets = expected_packets(4)
    head = struct.pack("<iII", 192 + 96 + 192, 0, 77)
    entries = b"".join(struct.pack("<IIi", s, a, st) for s, a, st, _ in packets)
    slots = b"".join(d.ljust(s, b"\0") for s, _, _, d in packets)
    assert ack[33:] == head + entries + slots


def test_isochronous_in_packed_and_the_password(served):
    peer, _, _, _ = served
    peer.raw(25, address=9)
    ack = peer.recv_msg()
    assert ack == request(39, struct.pack("<i", -7), 0, address=9)
    peer.raw(66, hashlib.md5(b"wrong").hexdigest().encode() + b"user", address=9)
    assert peer.recv_msg() == request(39, struct.pack("<i", -8), 0, address=9)
    peer.raw(66, hashlib.md5(b"sesame").hexdigest().encode(), address=9)
    ack = peer.recv_msg()
    assert ack[0] == 39 and struct.unpack_from("<i", ack, 33)[0] == 1
    assert peer.recv_msg()[0] == 16
    peer.raw(36, iso_request(3, start=5), 22, address=9)
    ack = peer.recv_msg()
    packets = expected_packets(3)
    assert ack[0] == 76 and struct.unpack_from("<Q", ack, 17)[0] == 22
    assert ack[33:] == struct.pack("<iII", 288, 0, 5) + b"".join(
        struct.pack("<IIi", s, a, st) for s, a, st, _ in packets) + b"".join(
        d for *_, d in packets)


def test_unbound_device_gets_enodev_and_faults_are_recorded(served):
    peer, _, record, _ = served
    assert peer.bulk(0x81, 8, tag=1) == (ENODEV, b"")
    assert peer.control(bytes.fromhex("8006000100001200"), tag=2) == (ENODEV, b"")
    peer.raw(35)
    assert peer.reply(7)[33:] == struct.pack("<i", -1)
    peer.use()
    peer.raw(18, struct.pack("<IBII", 0x02, 0, 1, 4) + b"ab", 3, 0)  # lies three ways
    assert peer.result(3) == (2, b"")
    reasons = [e["reason"] for e in read_records(record) if e.get("event") == "request-fault"]
    assert reasons == ["transferParam 0, not 3000", "2 data bytes for length 4",
                       "endpoint type 1 for endpoint 0x2, not 3"]


def test_closing_the_connection_frees_the_device_for_the_next(tmp_path):
    script = {"devices": [{"address": ADDRESS}]}
    with fake_server(tmp_path, script, "--accept-count", "2") as (port, record):
        first = Peer(port)
        first.reply(16)
        first.use()
        first.sock.close()
        wait_record(record, event="device-released", reason="connection-closed")
        second = Peer(port)
        assert device_info_fields(second.reply(16))["state"] == 1
        ack, info = second.use()
        assert struct.unpack_from("<i", ack, 33)[0] == 1


def test_scripted_bind_statuses_another_user_and_the_servers_own_release(tmp_path):
    other = "ffeeddccbbaa99887766554433221100"
    script = {"devices": [{"address": ADDRESS, "bindStatuses": [-6]},
                          {"address": 8, "inUseBy": other}],
              "then": [{"wait_for": {"type": 25, "deviceAddress": ADDRESS}},
                       {"wait_for": {"type": 25, "deviceAddress": ADDRESS}}, {"sleep": 0.2},
                       {"release_device": {"address": ADDRESS}}]}
    with fake_server(tmp_path, script) as (port, record):
        peer = Peer(port)
        peer.reply(16)
        taken = device_info_fields(peer.recv_msg())
        assert (taken["state"], taken["uuid"].hex(), taken["host"]) == (3, other, b"otherhost")
        peer.raw(25)
        assert peer.recv_msg() == request(39, struct.pack("<i", -6), 0)  # deferred
        ack, info = peer.use()
        assert struct.unpack_from("<i", ack, 33)[0] == 1
        assert peer.reply(7)[33:] == struct.pack("<i", 2)  # taken away by the server
        assert device_info_fields(peer.reply(16))["state"] == 1
        peer.raw(25, address=8)
        assert peer.recv_msg() == request(39, struct.pack("<i", -1), 0, address=8)
    assert wait_record(record, event="device-released")["reason"] == "server"


def test_short_requests_are_answered_with_eproto(served):
    peer, _, record, _ = served
    peer.use()
    peer.raw(13, bytes(10), 5, 3000)
    ack = peer.reply(14, 5)
    assert ack[33:] == bytes(8) + struct.pack("<iI", -71, 0)
    peer.raw(36, struct.pack("<IBIII", 0x84, 0, 192, 0, 2) + bytes(12), 6)  # two packets named
    assert peer.reply(37, 6)[33:] == struct.pack("<iII", -71, 0, 0)
    assert len([e for e in read_records(record) if e.get("event") == "request-fault"]) == 2
