"""Checks kt_vm_server on the real gadget before ktclient meets it, by acting as a client with the
independent encoders of tests/peers/ktframes.py: login and hello, device information, use, the
descriptors of the bind acknowledgement, control and bulk transfers (SCSI commands of the
Bulk-Only protocol, read and written against the gadget's backing file), an aborted transfer,
stop using, and a client that vanishes while a transfer is in flight.

Usage: server_probe.py PORT SYSFS_NAME BACKING_FILE   (inside the VM; exit 0 when all hold)
"""
import os
import socket
import struct
import sys

import ktframes

HOSTNAME, ADDRESS = "vmhub", 1
BLOCK = 512


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tag = 100

    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the server closed the connection")
            data += chunk
        return bytes(data)

    def send(self, type_, payload=b"", **header):
        message = ktframes.encode_message(type_, payload, **header)
        self.sock.sendall(ktframes.encode_frame(message))

    def read(self, expected_type):
        _info, message = ktframes.read_frame(self.recv_exact)
        fields = ktframes.parse_message(message)
        fields.update(ktframes.decode_payload(fields["type"], message))
        expect(fields["typeName"] == expected_type, f"{expected_type} expected, got {fields}")
        return fields

    def next_tag(self):
        self.tag += 1
        return self.tag

    def control(self, setup, data=b""):
        tag = self.next_tag()
        self.send("MSG_CTRL_TRANSFER", struct.pack("<II", 0, 0) + setup + data,
                  transferParam=3000, requestTag=tag, deviceAddress=ADDRESS)
        ack = self.read("MSG_CTRL_TRANSFER_ACK")
        expect(ack["requestTag"] == tag and ack["payload"][:8] == setup, f"control echo {ack}")
        return ack["status"], bytes.fromhex(ack["data"])

    def bulk(self, endpoint, length=0, data=b""):
        tag = self.next_tag()
        self.submit_bulk(endpoint, tag, length, data)
        ack = self.read("MSG_BULK_INT_TRANSFER_ACK")
        expect(ack["requestTag"] == tag and ack["deviceAddress"] == ADDRESS, f"bulk ack {ack}")
        return ack["result"], bytes.fromhex(ack.get("data", ""))

    def submit_bulk(self, endpoint, tag, length=0, data=b""):
        payload = struct.pack("<IBII", endpoint, 0, 3, length or len(data)) + data
        self.send("MSG_BULK_INT_TRANSFER", payload, transferParam=3000, requestTag=tag,
                  deviceAddress=ADDRESS)


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


def login(port):
    link = Link(port)
    link.send("MSG_LOGIN", b"probe (probe)".ljust(64, b"\0") + b"probe".ljust(64, b"\0"))
    hello = link.read("MSG_SERVER_HELLO")
    expect(hello["protocolVersion"] == 8 and hello["hostname"] == HOSTNAME, f"hello {hello}")
    link.uuid = hello["connectionUUID"]
    link.send("MSG_CLIENT_READY")
    return link


def scsi(link, ep_out, ep_in, cdb, data_in=0, data_out=b"", status=0):
    """One Bulk-Only command: CBW, data stage, CSW with STATUS (one value, or a tuple of those
    allowed; the one seen is left in link.csw_status); returns the data read."""
    length = data_in or len(data_out)
    flags = 0x80 if data_in else 0
    cbw = struct.pack("<4sIIBBB", b"USBC", link.tag, length, flags, 0, len(cdb)) + \
        cdb.ljust(16, b"\0")
    expect(link.bulk(ep_out, data=cbw)[0] == 31, "CBW not taken")
    data = b""
    if data_in:
        result, data = link.bulk(ep_in, data_in)
        expect(result == data_in == len(data), f"data stage gave {result}")
    elif data_out:
        expect(link.bulk(ep_out, data=data_out)[0] == len(data_out), "data stage not taken")
    result, csw = link.bulk(ep_in, 13)
    allowed = status if isinstance(status, tuple) else (status,)
    expect(result == 13 and csw[:4] == b"USBS" and csw[12] in allowed, f"CSW {csw.hex()}")
    link.csw_status = csw[12]
    return data


def clear_unit_attention(link, ep_out, ep_in):
    """A fresh configuration starts with a unit attention: TEST UNIT READY fails once, and
    REQUEST SENSE clears it. The guest's own storage driver may have met the disk first and
    cleared it already; then the first TEST UNIT READY passes."""
    scsi(link, ep_out, ep_in, bytes(6), status=(0, 1))
    if link.csw_status == 1:
        sense = scsi(link, ep_out, ep_in, bytes([3, 0, 0, 0, 18, 0]), data_in=18)
        expect(sense[2] & 0x0F == 6, f"sense {sense.hex()}")
    scsi(link, ep_out, ep_in, bytes(6))


def bulk_endpoints(config):
    """Bulk IN and OUT endpoint addresses of the first interface."""
    endpoints, at = {}, 0
    while at + 2 <= len(config) and config[at] > 0:
        if config[at + 1] == 5 and config[at + 3] & 3 == 2:
            endpoints[config[at + 2] & 0x80] = config[at + 2]
        at += config[at]
    return endpoints[0x80], endpoints[0]


def main(port, busid, backing):
    descriptors = open(f"/sys/bus/usb/devices/{busid}/descriptors", "rb").read()
    link = login(port)
    info = link.read("MSG_DEVICE_INFO")
    expect((info["idVendor"], info["product"], info["address"], info["state"]) ==
           (0x1d6b, "Test Disk", ADDRESS, 1), f"device info {info}")
    link.send("MSG_PING")
    link.read("MSG_PONG")

    link.send("MSG_USE_DEVICE", deviceAddress=ADDRESS)
    bind = link.read("MSG_BIND_ACK")
    config = bytes.fromhex(bind["configDescriptors"])
    expect(bind["status"] == 1 and bind["speed"] == 2, f"bind {bind['status']} {bind['speed']}")
    expect(bytes.fromhex(bind["deviceDescriptor"]) == descriptors[:18], "device descriptor")
    expect(config == descriptors[18:].ljust(65535, b"\0"), "configuration descriptors")
    expect(bind["deviceName"] == "ktvm Test Disk", f"device name {bind['deviceName']}")
    info = link.read("MSG_DEVICE_INFO")
    expect(info["state"] == 3 and info["boundConnectionUUID"] == link.uuid, f"in use {info}")

    status, data = link.control(bytes([0x80, 6, 0, 1, 0, 0, 18, 0]))
    expect(status == 0 and data == descriptors[:18], f"GET_DESCRIPTOR {status} {data.hex()}")
    expect(link.control(bytes([0, 9, 1, 0, 0, 0, 0, 0]))[0] == 0, "SET_CONFIGURATION 1")
    status, data = link.control(bytes([0xA1, 0xFE, 0, 0, 0, 0, 1, 0]))
    expect(status == 0 and data == b"\0", f"GET_MAX_LUN {status} {data.hex()}")

    ep_in, ep_out = bulk_endpoints(config)
    clear_unit_attention(link, ep_out, ep_in)
    with open(backing, "rb") as disk:
        head = disk.read(64 * 1024)
    read10 = lambda lba, blocks: struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0)
    expect(scsi(link, ep_out, ep_in, read10(0, 128), data_in=64 * 1024) == head,
           "READ(10) of the first 64 KiB differs from the backing file")
    fresh = os.urandom(8 * BLOCK)
    scsi(link, ep_out, ep_in, struct.pack(">BBIBHB", 0x2A, 0, 1000, 0, 8, 0), data_out=fresh)
    expect(scsi(link, ep_out, ep_in, read10(1000, 8), data_in=len(fresh)) == fresh,
           "WRITE(10) then READ(10) gave other bytes")
    with open(backing, "rb") as disk:
        disk.seek(1000 * BLOCK)
        expect(disk.read(len(fresh)) == fresh, "the backing file lacks what was written")

    # A transfer that never completes (no command pending), aborted: only the abort answers.
    link.submit_bulk(ep_in, link.next_tag(), 13)
    link.send("MSG_ABORT_ENDPOINT", struct.pack("<I", ep_in), deviceAddress=ADDRESS)
    expect(link.read("MSG_ABORT_ENDPOINT_ACK")["payload"] == bytes(4), "abort status")
    link.send("MSG_PING")
    link.read("MSG_PONG")
    link.send("MSG_CLEAR_HALT", struct.pack("<I", ep_in), requestTag=7, deviceAddress=ADDRESS)
    ack = link.read("MSG_CLEAR_HALT_ACK")
    expect(ack["status"] == 0 and ack["requestTag"] == 7, f"clear halt {ack}")

    link.send("MSG_STOP_USING_DEVICE", deviceAddress=ADDRESS)
    expect(link.read("MSG_UNBIND_ACK")["status"] == 0, "unbind status")
    expect(link.read("MSG_DEVICE_INFO")["state"] == 1, "device free again")

    # A client that vanishes with a transfer in flight leaves the device free for the next one.
    link.send("MSG_USE_DEVICE", deviceAddress=ADDRESS)
    expect(link.read("MSG_BIND_ACK")["status"] == 1, "second use")
    link.submit_bulk(ep_in, link.next_tag(), 13)
    link.sock.close()
    link = login(port)
    link.read("MSG_DEVICE_INFO")
    link.send("MSG_USE_DEVICE", deviceAddress=ADDRESS)
    expect(link.read("MSG_BIND_ACK")["status"] == 1, "use after a vanished client")
    link.read("MSG_DEVICE_INFO")
    link.send("MSG_STOP_USING_DEVICE", deviceAddress=ADDRESS)
    link.read("MSG_UNBIND_ACK")
    link.sock.close()
    print("server probe: login, use, control, bulk, abort, stop and a vanished client all hold")


if __name__ == "__main__":
    try:
        main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
    except (AssertionError, OSError, EOFError, ktframes.BadFrame) as error:
        print(f"server probe: {error}")
        sys.exit(1)
