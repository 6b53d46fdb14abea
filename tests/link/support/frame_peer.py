#!/usr/bin/python3
"""An independent encoder and decoder of the client's frames, written from the wire layout alone,
so that a layout fault in the client cannot hide on both sides of a test.

  frame_peer.py encode < messages.json > stream.bin
  frame_peer.py decode < stream.bin   > frames.txt

messages.json is a list of objects: type, transferParam, driverContext (three numbers),
requestTag, deviceAddress, payload (hex), compress (bool). Optional lies for bad frames:
payloadLength (header field), uncompressedSize (frame field), truncate (cut the body to so many
bytes). decode prints one object per frame with compressedSize and uncompressedSize added.
"""
import json
import struct
import sys

import lz4.block

HEADER = struct.Struct("<BIIIIQII")  # type, transferParam, driverContext x3, requestTag,
FRAME = struct.Struct("<II")         # deviceAddress, payloadLength / compressed, uncompressed
assert HEADER.size == 33 and FRAME.size == 8


def encode(messages):
    out = bytearray()
    for m in messages:
        payload = bytes.fromhex(m.get("payload", ""))
        ctx = m.get("driverContext", [0, 0, 0])
        message = HEADER.pack(m.get("type", 0), m.get("transferParam", 0), ctx[0], ctx[1], ctx[2],
                              m.get("requestTag", 0), m.get("deviceAddress", 0),
                              m.get("payloadLength", len(payload))) + payload
        if m.get("compress"):
            body = lz4.block.compress(message, mode="default", store_size=False)
            compressed = len(body)
        else:
            body, compressed = message, 0
        body = body[: m.get("truncate", len(body))]
        out += FRAME.pack(compressed, m.get("uncompressedSize", len(message))) + body
    return bytes(out)


def decode(stream):
    frames, at = [], 0
    while at < len(stream):
        compressed, uncompressed = FRAME.unpack_from(stream, at)
        at += FRAME.size
        size = compressed or uncompressed
        body = stream[at:at + size]
        if len(body) != size:
            raise SystemExit("truncated frame body")
        at += size
        message = lz4.block.decompress(body, uncompressed_size=uncompressed) if compressed else body
        if len(message) != uncompressed:
            raise SystemExit("message size %d, frame says %d" % (len(message), uncompressed))
        t, tp, c0, c1, c2, tag, address, length = HEADER.unpack_from(message)
        fields = [compressed, uncompressed, t, tp, c0, c1, c2, tag, address, length]
        frames.append(" ".join(map(str, fields)) + " " + (message[HEADER.size:].hex() or "-"))
    return frames


if __name__ == "__main__":
    if sys.argv[1:] == ["encode"]:
        sys.stdout.buffer.write(encode(json.load(sys.stdin)))
    elif sys.argv[1:] == ["decode"]:
        sys.stdout.write("".join(line + "\n" for line in decode(sys.stdin.buffer.read())))
    else:
        raise SystemExit(__doc__)
