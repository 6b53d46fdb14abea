"""GET CLIENT STATE from the outside: the document of a running client read back by Python's XML
parser, with every value a TLS fake server sent; hostile server texts; no server at all."""
import base64
import signal
import sys
import xml.etree.ElementTree as ElementTree

from peers import PEERS, FakeServer, make_pki
from sandbox import ktclient_binary

sys.path.insert(0, str(PEERS))
import ktframes  # noqa: E402

SERIAL = "00000000-0000-0000-0000-00000000fa4e"
CONNECTION_UUID = "00112233445566778899aabbccddeeff"
OTHER_CLIENT_UUID = "ff" * 16
FAR_REACH_ID = "ab" * 16
IP_127_0_0_2 = int.from_bytes(bytes([127, 0, 0, 2]), "little")  # as the wire carries it
IP6_LOOPBACK = "00" * 15 + "01"
ZONE = "IST-5:30"  # the client runs in a zone away from UTC

HELLO = {"serverName": "BenchHub", "hostname": "benchhost", "serverSerial": SERIAL,
         "interfaceName": "lo", "connectionUUID": CONNECTION_UUID,
         "serverMajor": 6, "serverMinor": 1, "serverRevision": 2, "remoteAdmin": 1,
         "farReachAvailable": 1, "farReachEnabled": 0, "farReachId": FAR_REACH_ID,
         "farReachPin": 0x01020304, "farReachAuthorized": 1}
WIDGET = {"address": 7, "vendor": "Acme", "product": "Widget", "idVendor": 0x1234,
          "idProduct": 0xabcd, "state": 1, "numConfigurations": 1,
          "numInterfacesInFirstConfiguration": 2, "firstInterfaceClass": 255,
          "deviceSerial": "W-0001"}
PRINTER = {"address": 9, "vendor": "Gadgets", "product": "Gadget", "nickname": "Label printer",
           "idVendor": 2, "idProduct": 43, "state": 3, "boundConnectionUUID": OTHER_CLIENT_UUID,
           "boundConnectionIp": IP_127_0_0_2, "boundConnectionIp6": IP6_LOOPBACK,
           "clientId": "bob", "boundClientHostname": "bobs-pc", "numConfigurations": 1,
           "numInterfacesInFirstConfiguration": 1, "firstInterfaceClass": 7,
           "firstInterfaceSubClass": 1, "firstInterfaceProtocol": 2, "hideClientInfo": 1}


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


def connection_attributes(port):
    return [
        ("connectionId", "1"), ("secure", "true"), ("serverMajor", "6"), ("serverMinor", "1"),
        ("serverRevision", "2"), ("remoteAdmin", "true"), ("serverName", "BenchHub"),
        ("interfaceName", "lo"), ("hostname", "benchhost"), ("serverSerial", SERIAL),
        ("state", "3"), ("host", "127.0.0.1"), ("port", str(port)), ("error", "false"),
        ("uuid", b64(CONNECTION_UUID)), ("transportId", "A" * 22 + "=="),
        ("farReachEnabled", "false"), ("farReachAvailable", "true"),
        ("farReachId", b64(FAR_REACH_ID)), ("farReachPin", "BAMCAQ=="),
        ("farReachAuthorized", "1"), ("ip", "127.0.0.1")]


def device_attributes(sent, auto_use):
    def text(name):
        return sent.get(name, "")

    def number(name):
        return str(sent.get(name, 0))

    return [
        ("vendor", text("vendor")), ("product", text("product")), ("idVendor", number("idVendor")),
        ("idProduct", number("idProduct")), ("address", number("address")),
        ("connectionId", "1"), ("state", number("state")), ("serverSerial", SERIAL),
        ("serverName", "BenchHub"), ("serverInterfaceName", "lo"),
        ("deviceSerial", text("deviceSerial")), ("connectionUUID", b64(CONNECTION_UUID)),
        ("boundConnectionUUID", b64(sent.get("boundConnectionUUID", "00" * 16))),
        ("boundConnectionIp",
         base64.b64encode(sent.get("boundConnectionIp", 0).to_bytes(4, "little")).decode()),
        ("boundConnectionIp6", b64(sent.get("boundConnectionIp6", "00" * 16))),
        ("boundClientHostname", text("boundClientHostname")), ("nickname", text("nickname")),
        ("clientId", text("clientId")), ("numConfigurations", number("numConfigurations")),
        ("numInterfacesInFirstConfiguration", number("numInterfacesInFirstConfiguration")),
        ("firstInterfaceClass", number("firstInterfaceClass")),
        ("firstInterfaceSubClass", number("firstInterfaceSubClass")),
        ("firstInterfaceProtocol", number("firstInterfaceProtocol")),
        ("hideClientInfo", "true" if sent.get("hideClientInfo") else "false"),
        ("autoUse", auto_use)]


def start_client_in_zone(sandbox, config, log):
    """The client with TZ set, so that its local time is not UTC."""
    return sandbox.start_process(["/usr/bin/env", f"TZ={ZONE}", str(ktclient_binary()), "-e",
                                  "-c", str(config), "-l", str(log)], "client")


def local_now(sandbox):
    result = sandbox.run_shell(f"TZ={ZONE} date +%Y-%m-%dT%H:%M:%S")
    assert result.returncode == 0, result
    return result.stdout.strip()


def client_state(sandbox, until):
    """The parsed document once `until` holds for it (bounded), with the raw reply."""
    seen = {}

    def ready():
        seen["reply"] = sandbox.run(["-t", "GET CLIENT STATE"], timeout=10)
        if seen["reply"].returncode != 0:
            return False
        seen["root"] = ElementTree.fromstring(seen["reply"].stdout)
        return until(seen["root"])

    assert sandbox.wait_for(ready, timeout=15, interval=0.2), seen.get("reply")
    return seen["root"], seen["reply"]


def stop(sandbox, process):
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=15) == 0, (sandbox.work / "client.err").read_text()


def test_state_of_a_tls_server_with_two_devices_reads_back_as_the_server_sent_it(sandbox):
    pki = make_pki(sandbox.work)
    server = FakeServer(sandbox, tls=pki, script={
        "hello": HELLO,
        "after_login": [{"send_message": "MSG_DEVICE_INFO", "args": WIDGET},
                        {"send_message": "MSG_DEVICE_INFO", "args": PRINTER}]})
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n"
                      f"[General]\nSSLPort={server.port}\nSSLCAFile={pki / 'ca.crt'}\n"
                      # Widget's device key: server, product before vendor, in decimal.
                      "[AutoShare]\nBenchHub.43981.4660=1\n")
    log = sandbox.work / "k.log"
    before = local_now(sandbox)
    client = start_client_in_zone(sandbox, config, log)
    try:
        root, reply = client_state(sandbox, lambda root: len(root.findall("server/device")) == 2)
        after = local_now(sandbox)
        assert reply.stdout.endswith("</state>\n\n")  # the reply, then the line end of -t

        assert (root.tag, root.attrib, [child.tag for child in root]) == ("state", {}, ["server"])
        server_element = root[0]
        assert [child.tag for child in server_element] == ["connection", "device", "device"]
        connection = dict(server_element[0].attrib)
        connected_time = connection.pop("connectedTime")
        assert list(connection.items()) == connection_attributes(server.port)
        assert before <= connected_time <= after, (before, connected_time, after)
        assert list(server_element[1].attrib.items()) == device_attributes(WIDGET, "device")
        assert list(server_element[2].attrib.items()) == device_attributes(PRINTER, "not-set")
        # Attribute order as written, connectedTime in its place.
        names = [name for name, _ in connection_attributes(server.port)]
        assert list(server_element[0].attrib) == names[:11] + ["connectedTime"] + names[11:]
    finally:
        stop(sandbox, client)


def test_hostile_server_texts_still_give_a_readable_document(sandbox):
    nasty_name = 'Q"uo\'te <b>&amp; \x01\x1b end'
    raw_device = ktframes.build_message("MSG_DEVICE_INFO", {
        "address": 5, "product": "Ctl\x07<&>", "vendor": b"Bad\xff",
        "nickname": b"Nick\xed\xa0\x80name", "state": 1})
    server = FakeServer(sandbox, script={
        "hello": {"serverName": nasty_name, "hostname": "evilhost", "serverSerial": SERIAL},
        "after_login": [{"send": {"type": "MSG_DEVICE_INFO",
                                  "payload_hex": raw_device[33:].hex()}}]})
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n")
    client = start_client_in_zone(sandbox, config, sandbox.work / "k.log")
    try:
        root, _ = client_state(sandbox, lambda root: root.find("server/device") is not None)
        connection = root.find("server/connection").attrib
        assert connection["serverName"] == 'Q"uo\'te <b>&amp; \ufffd\ufffd end'
        assert connection["hostname"] == "evilhost"
        device = root.find("server/device").attrib
        assert device["product"] == "Ctl\ufffd<&>"
        # an encoded surrogate is no character: each byte of it is replaced, as Unicode advises
        assert device["nickname"] == "Nick\ufffd\ufffd\ufffdname"
        assert device["vendor"] in ("", "Bad\ufffd")  # undecodable: dropped or replaced
        assert device["serverName"] == connection["serverName"]
    finally:
        stop(sandbox, client)


def test_tab_line_feed_and_carriage_return_in_server_texts_read_back_as_sent(sandbox):
    blanks = "Tab\there\nLF\rCR"
    server = FakeServer(sandbox, script={
        "hello": {"serverName": blanks, "hostname": "benchhost", "serverSerial": SERIAL},
        "after_login": [{"send_message": "MSG_DEVICE_INFO",
                         "args": {"address": 5, "product": "P\tQ", "state": 1}}]})
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n")
    client = start_client_in_zone(sandbox, config, sandbox.work / "k.log")
    try:
        root, reply = client_state(sandbox, lambda root: root.find("server/device") is not None)
        assert reply.returncode == 0
        assert ' serverName="Tab&#9;here&#10;LF&#13;CR" ' in reply.stdout, reply.stdout
        # A parser normalizes raw blanks in a value to spaces; references it keeps.
        assert root.find("server/connection").attrib["serverName"] == blanks
        assert root.find("server/device").attrib["serverName"] == blanks
        assert root.find("server/device").attrib["product"] == "P\tQ"
    finally:
        stop(sandbox, client)


def test_no_server_gives_the_empty_state(sandbox):
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(sandbox.work / "k.ini"), "-l", str(log)])
    try:
        assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
            client.stderr
        reply = sandbox.run(["-t", "GET CLIENT STATE"])
        assert (reply.returncode, reply.stdout) == (0, "<state/>\n\n")
        assert ElementTree.fromstring(reply.stdout).tag == "state"
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
