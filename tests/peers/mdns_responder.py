"""A scripted multicast DNS responder for tests that run inside network namespaces of their own.

It joins 224.0.0.251:5353 on one interface address and answers every one-shot PTR query for the
service type it is given with the answers of a JSON file, each sent by unicast to the query's
source address and port, from the source address and port the answer names (so that a test can
send answers from off the link or from a port other than 5353). The packets are built here from
the message layout (RFC 1035, RFC 6762), independently of the client's code.

    /usr/bin/python3 mdns_responder.py --interface-address 10.231.7.1 --answers FILE
        [--service-type _ktusb._tcp] [--record FILE] [--max-seconds 60]

Answers file: a list of objects, each
    {"source": ["10.231.7.1", 5353], "flags": 33792, "a": "10.231.7.1" | "aaaa": "fd42:7::1",
     "port": 17701, "txt": "KEY"}
("flags" defaults to 0x8400, response and authoritative; "txt" is optional). Every source
address must exist in the namespace. `--record`: {"event": "listening"} once the sockets are
set up, then one JSON line per query answered ({"event": "answered", "from": [address, port],
"sent": n}). Every wait is bounded by
--max-seconds; exit code 0, or 1 when the sockets cannot be set up.
"""
import argparse
import ipaddress
import json
import select
import socket
import struct
import sys
import time

MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353


def encode_name(dotted):
    out = b""
    for label in dotted.strip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, data):
    # class IN with the cache-flush bit, TTL 120
    return encode_name(owner) + struct.pack(">HHIH", rtype, 0x8001, 120, len(data)) + data


def build_answer(answer, service_type):
    instance = f"box.{service_type}.local"
    host = "box.local"
    records = [record(f"{service_type}.local", 12, encode_name(instance)),
               record(instance, 33, struct.pack(">HHH", 0, 0, answer["port"]) + encode_name(host))]
    if "txt" in answer:
        text = answer["txt"].encode()
        records.append(record(instance, 16, bytes([len(text)]) + text))
    if "a" in answer:
        records.append(record(host, 1, ipaddress.IPv4Address(answer["a"]).packed))
    if "aaaa" in answer:
        records.append(record(host, 28, ipaddress.IPv6Address(answer["aaaa"]).packed))
    header = struct.pack(">HHHHHH", 0, answer.get("flags", 0x8400), 0, len(records), 0, 0)
    return header + b"".join(records)


def asks_for(query, service_type):
    """A query (QR clear) with one PTR question for the service type."""
    if len(query) < 12:
        return False
    flags, questions = struct.unpack(">HH", query[2:6])
    wanted = encode_name(f"{service_type}.local") + struct.pack(">H", 12)
    return flags & 0x8000 == 0 and questions == 1 and query[12:12 + len(wanted)] == wanted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface-address", required=True)
    parser.add_argument("--answers", required=True)
    parser.add_argument("--service-type", default="_ktusb._tcp")
    parser.add_argument("--record")
    parser.add_argument("--max-seconds", type=float, default=60)
    options = parser.parse_args()
    with open(options.answers) as f:
        answers = json.load(f)

    try:
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", MDNS_PORT))
        membership = socket.inet_aton(MDNS_GROUP) + socket.inet_aton(options.interface_address)
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        senders = {}
        for answer in answers:
            source = tuple(answer["source"])
            if source not in senders:
                sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sender.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sender.bind(source)
                senders[source] = sender
    except OSError as error:
        print(f"mdns_responder: {error}", file=sys.stderr)
        return 1

    packets = [(tuple(a["source"]), build_answer(a, options.service_type)) for a in answers]
    record_file = open(options.record, "a") if options.record else None
    if record_file:
        record_file.write(json.dumps({"event": "listening"}) + "\n")
        record_file.flush()
    end = time.monotonic() + options.max_seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([listener], [], [], min(1.0, max(0.0, end - time.monotonic())))
        if not ready:
            continue
        query, asker = listener.recvfrom(9000)
        if not asks_for(query, options.service_type):
            continue
        for source, packet in packets:
            senders[source].sendto(packet, asker)
        if record_file:
            record_file.write(json.dumps({"event": "answered", "from": list(asker),
                                          "sent": len(packets)}) + "\n")
            record_file.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
