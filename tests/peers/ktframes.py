"""Frames and messages of the server protocol, encoded from their byte layouts.

Written apart from the client's own encoders so that a layout fault cannot hide on both sides.
Run with Debian's /usr/bin/python3 (python3-lz4).
"""
import struct

import lz4.block

FRAME_HEADER = struct.Struct("<II")  # compressedSize, uncompressedSize
# type, transferParam, driverContext[3], requestTag, deviceAddress, payloadLength
MESSAGE_HEADER = struct.Struct("<BI3IQII")
HEADER_SIZE = 33
MAX_MESSAGE_SIZE = 52428800
COMPRESSION_LIMIT = 384
PROTOCOL_VERSION = 8
assert MESSAGE_HEADER.size == HEADER_SIZE

TYPES = {
    0: "MSG_LOGIN", 1: "MSG_SERVER_HELLO", 4: "MSG_HUB_LOGIN_ACK", 5: "MSG_DRIVER_QUIT",
    6: "MSG_DRIVER_NOTIFY_6", 7: "MSG_UNBIND_ACK", 9: "MSG_CLIENT_READY", 10: "MSG_PING",
    11: "MSG_PONG", 12: "MSG_TIME_REQUEST", 13: "MSG_CTRL_TRANSFER", 14: "MSG_CTRL_TRANSFER_ACK",
    15: "MSG_TIME_REPLY", 16: "MSG_DEVICE_INFO", 18: "MSG_BULK_INT_TRANSFER",
    19: "MSG_BULK_INT_TRANSFER_ACK", 20: "MSG_DRIVER_OP_20", 21: "MSG_DRIVER_OP_20_ACK",
    22: "MSG_DRIVER_OP_22", 23: "MSG_DRIVER_OP_22_ACK", 24: "MSG_SERVER_MESSAGE",
    25: "MSG_USE_DEVICE", 26: "MSG_CLEAR_HALT", 27: "MSG_CLEAR_HALT_ACK", 28: "MSG_DRIVER_OP_28",
    29: "MSG_DRIVER_OP_28_ACK", 30: "MSG_ABORT_ENDPOINT", 31: "MSG_ABORT_ENDPOINT_ACK",
    32: "MSG_DRIVER_NOTIFY_32", 33: "MSG_DRIVER_OP_33", 34: "MSG_DRIVER_OP_33_ACK",
    35: "MSG_STOP_USING_DEVICE", 36: "MSG_ISO_TRANSFER", 37: "MSG_ISO_TRANSFER_ACK",
    38: "MSG_CONNECTION_CLOSED", 39: "MSG_BIND_ACK", 40: "MSG_RENAME_SERVER",
    41: "MSG_SERVER_CONFIG_CHANGED", 42: "MSG_SET_DEVICE_NICKNAME", 45: "MSG_SERVER_ALERT",
    46: "MSG_SET_DEBUG_LEVEL", 47: "MSG_CUSTOM_EVENT", 48: "MSG_POWER_PORT",
    49: "MSG_POWER_PORT_ACK", 50: "MSG_CLEAR_HALT_V2", 51: "MSG_DRIVER_OP_22_V2",
    53: "MSG_DRIVER_NOTIFY_53", 54: "MSG_START_SERVER_ADMIN", 55: "MSG_START_SERVER_ADMIN_ACK",
    56: "MSG_REMOTE_EXEC_REQUEST", 57: "MSG_REMOTE_EXEC_RESPONSE", 59: "MSG_DRIVER_OP_59",
    60: "MSG_DRIVER_OP_59_ACK", 61: "MSG_IGNORE_DEVICE", 62: "MSG_ADD_REVERSE_CLIENT",
    63: "MSG_REMOVE_REVERSE_CLIENT", 64: "MSG_LIST_REVERSE_CLIENTS",
    65: "MSG_LIST_REVERSE_CLIENTS_ACK", 66: "MSG_DEVICE_PASSWORD", 67: "MSG_USE_DEVICE_REQUEST",
    69: "MSG_ENCRYPTED_REQUEST", 70: "MSG_DRIVER_OP_70", 71: "MSG_DRIVER_OP_70_ACK",
    72: "MSG_DRIVER_OP_72", 73: "MSG_DRIVER_OP_72_ACK", 74: "MSG_DRIVER_OP_74",
    75: "MSG_TOGGLE_FARREACH", 76: "MSG_ISO_TRANSFER_PACKED_ACK", 77: "MSG_ISO_TRANSFER_V2",
    78: "MSG_SERVER_TEXT_REQUEST", 79: "MSG_SERVER_TEXT_REPLY", 80: "MSG_SEND_TEXT",
    81: "MSG_GET_TIME_IN_USE", 82: "MSG_GET_TIME_IN_USE_ACK", 83: "MSG_CLAIM_PORT",
    84: "MSG_RELEASE_PORT",
}
NUMBERS = {name: number for number, name in TYPES.items()}


def type_number(name_or_number):
    """Accepts 16, "16", "MSG_DEVICE_INFO" or "device_info"."""
    if isinstance(name_or_number, int):
        return name_or_number
    text = str(name_or_number)
    if text.isdigit():
        return int(text)
    name = text.upper()
    return NUMBERS[name if name.startswith("MSG_") else "MSG_" + name]


# Payload layouts. A layout is a list of groups; groups after the first are optional trailing
# fields, present only when the payload reaches the end of the group. A field is
# (name, absolute offset, kind); kinds: u8 u16 u32 s32 u64, ("text", size) NUL-terminated UTF-8
# in a fixed field, ("hex", size) raw bytes, "cstr" NUL-terminated text to the end, "tail" raw
# bytes to the end, "tailtext" UTF-8 to the end without NUL.
INTS = {"u8": "<B", "u16": "<H", "u32": "<I", "s32": "<i", "u64": "<Q"}
LAYOUTS = {
    "MSG_LOGIN": [("base", [("userDescription", 33, ("text", 64)),
                            ("hostName", 97, ("text", 64))])],
    "MSG_SERVER_HELLO": [
        ("base", [("protocolVersion", 33, "u8"), ("serverName", 34, ("text", 128)),
                  ("serverSerial", 162, ("text", 37)), ("connectionUUID", 201, ("hex", 16)),
                  ("serverMajor", 217, "u8"), ("serverMinor", 218, "u8"),
                  ("serverRevision", 219, "u8")]),
        ("remoteAdmin", [("remoteAdmin", 220, "u8")]),
        ("hostname", [("hostname", 221, ("text", 256))]),
        ("interfaceName", [("interfaceName", 477, ("text", 256))]),
        ("farReach", [("farReachAvailable", 733, "u8"), ("farReachEnabled", 734, "u8"),
                      ("farReachId", 735, ("hex", 16))]),
        ("farReachPin", [("farReachPin", 751, "u32"), ("farReachAuthorized", 755, "u8")]),
        ("uaspSupported", [("uaspSupported", 756, "u8")]),
    ],
    "MSG_TIME_REPLY": [("base", [("seconds", 33, "u32")])],
    "MSG_DEVICE_INFO": [
        ("base", [("idVendor", 33, "u16"), ("idProduct", 35, "u16"), ("vendor", 37, ("text", 64)),
                  ("product", 101, ("text", 64)), ("address", 165, "u32"), ("state", 169, "u8"),
                  ("boundConnectionUUID", 170, ("hex", 16)), ("boundConnectionIp", 186, "u32"),
                  ("nickname", 190, ("text", 64)), ("numConfigurations", 254, "u8"),
                  ("numInterfacesInFirstConfiguration", 255, "u8"),
                  ("firstInterfaceClass", 256, "u8"), ("firstInterfaceSubClass", 257, "u8"),
                  ("firstInterfaceProtocol", 258, "u8")]),
        ("clientId", [("clientId", 259, ("text", 64))]),
        ("boundConnectionIp6", [("boundConnectionIp6", 323, ("hex", 16))]),
        ("deviceSerial", [("deviceSerial", 339, ("text", 128))]),
        ("boundClientHostname", [("boundClientHostname", 467, ("text", 64))]),
        ("hideClientInfo", [("hideClientInfo", 531, "u8")]),
    ],
    "MSG_SERVER_CONFIG_CHANGED": [
        ("base", [("serverName", 33, ("text", 128)), ("serverSerial", 161, ("text", 37)),
                  ("reserved", 198, ("hex", 4))]),
        ("farReach", [("farReachAvailable", 202, "u8"), ("farReachEnabled", 203, "u8"),
                      ("farReachId", 204, ("hex", 16))]),
        ("farReachPin", [("farReachPin", 220, "u32"), ("farReachAuthorized", 224, "u8")]),
    ],
    "MSG_BIND_ACK": [
        ("base", [("status", 33, "s32")]),
        ("descriptors", [("speed", 37, "u8"), ("deviceDescriptor", 38, ("hex", 18)),
                         ("configDescriptors", 56, ("hex", 65535)), ("deviceName", 65591, "cstr")]),
    ],
    "MSG_UNBIND_ACK": [("base", [("status", 33, "s32")])],
    "MSG_POWER_PORT_ACK": [("base", [("result", 33, "s32")])],
    "MSG_GET_TIME_IN_USE_ACK": [("base", [("value1", 33, "s32"), ("value2", 37, "s32")])],
    "MSG_SERVER_MESSAGE": [("base", [("key", 33, "cstr")])],
    "MSG_SERVER_ALERT": [("base", [("reserved", 33, ("hex", 32)), ("text", 65, "cstr")])],
    "MSG_LIST_REVERSE_CLIENTS_ACK": [("base", [("text", 33, "cstr")])],
    "MSG_SERVER_TEXT_REPLY": [("base", [("text", 33, "cstr")])],
    "MSG_START_SERVER_ADMIN_ACK": [("base", [("data", 33, "tail")])],
    "MSG_REMOTE_EXEC_RESPONSE": [("base", [("data", 33, "tail")])],
    # USB transfer results for the client driver.
    "MSG_CTRL_TRANSFER_ACK": [
        ("base", [("bmRequestType", 33, "u8"), ("bRequest", 34, "u8"), ("wValue", 35, "u16"),
                  ("wIndex", 37, "u16"), ("wLength", 39, "u16"), ("status", 41, "s32"),
                  ("actualLength", 45, "u32"), ("data", 49, "tail")])],
    "MSG_BULK_INT_TRANSFER_ACK": [("base", [("result", 33, "s32"), ("data", 37, "tail")])],
    "MSG_CLEAR_HALT_ACK": [("base", [("status", 33, "s32")])],
    "MSG_ABORT_ENDPOINT_ACK": [("base", [("status", 33, "s32")])],
    "MSG_ISO_TRANSFER_ACK": [
        ("base", [("result", 33, "s32"), ("errorCount", 37, "u32"), ("startFrame", 41, "u32"),
                  ("packetData", 45, "tail")])],
    # packetData: the packet descriptors (u32 slot length, u32 actual length, s32 status each),
    # then the packets' data packed without gaps; build it from "packets" (see build_message).
    "MSG_ISO_TRANSFER_PACKED_ACK": [
        ("base", [("result", 33, "s32"), ("errorCount", 37, "u32"), ("startFrame", 41, "u32"),
                  ("packetData", 45, "tail")])],
    # Client requests, decoded for the record.
    "MSG_CTRL_TRANSFER": [
        ("base", [("reserved", 33, "u32"), ("flags", 37, "u32"), ("bmRequestType", 41, "u8"),
                  ("bRequest", 42, "u8"), ("wValue", 43, "u16"), ("wIndex", 45, "u16"),
                  ("wLength", 47, "u16"), ("data", 49, "tail")])],
    "MSG_BULK_INT_TRANSFER": [
        ("base", [("endpoint", 33, "u32"), ("flags", 37, "u8"), ("endpointType", 38, "u32"),
                  ("length", 42, "u32"), ("data", 46, "tail")])],
    "MSG_CLEAR_HALT": [("base", [("endpoint", 33, "u32")])],
    "MSG_ABORT_ENDPOINT": [("base", [("endpoint", 33, "u32")])],
    # packetData: per packet u32 length, u32 0, u32 0; then the OUT data.
    "MSG_ISO_TRANSFER": [
        ("base", [("endpoint", 33, "u32"), ("flags", 37, "u8"), ("length", 38, "u32"),
                  ("startFrame", 42, "u32"), ("packetCount", 46, "u32"),
                  ("packetData", 50, "tail")])],
    "MSG_SET_DEBUG_LEVEL": [("base", [("level", 33, "u8"), ("marker", 34, ("text", 32))])],
    "MSG_RENAME_SERVER": [("base", [("serverName", 33, "tailtext")])],
    "MSG_SET_DEVICE_NICKNAME": [
        ("base", [("idVendor", 33, "u16"), ("idProduct", 35, "u16"), ("address", 37, "u32"),
                  ("nickname", 41, ("text", 64)), ("deviceSerial", 105, ("text", 128))])],
    "MSG_IGNORE_DEVICE": [
        ("base", [("idVendor", 33, "u16"), ("idProduct", 35, "u16"), ("qualifyBySerial", 37, "u8"),
                  ("deviceSerial", 38, ("text", 128))])],
    "MSG_DEVICE_PASSWORD": [("base", [("passwordDigest", 33, ("text", 32)),
                                      ("userName", 65, "tailtext")])],
    "MSG_POWER_PORT": [("base", [("on", 33, "u32")])],
    "MSG_REMOTE_EXEC_REQUEST": [("base", [("data", 33, "tail")])],
    "MSG_ENCRYPTED_REQUEST": [("base", [("data", 33, "tail")])],
    "MSG_TOGGLE_FARREACH": [("base", [("on", 33, "u8")])],
    "MSG_CUSTOM_EVENT": [("base", [("text", 33, "cstr")])],
    "MSG_SEND_TEXT": [("base", [("text", 33, "cstr")])],
    "MSG_ADD_REVERSE_CLIENT": [("base", [("hostPort", 33, "cstr")])],
    "MSG_REMOVE_REVERSE_CLIENT": [("base", [("hostPort", 33, "cstr")])],
}

LAYOUTS["MSG_ISO_TRANSFER_V2"] = LAYOUTS["MSG_ISO_TRANSFER"]

DEFAULTS = {
    "MSG_SERVER_HELLO": {
        "protocolVersion": PROTOCOL_VERSION, "serverName": "fake-server",
        "serverSerial": "00000000-0000-0000-0000-00000000fa4e",
        "connectionUUID": "00112233445566778899aabbccddeeff", "serverMajor": 6, "serverMinor": 1,
        "serverRevision": 0, "hostname": "fakehost", "interfaceName": "lo"},
    "MSG_DEVICE_INFO": {"idVendor": 0x1234, "idProduct": 0x5678, "vendor": "Fake Vendor",
                        "product": "Fake Device", "address": 1, "numConfigurations": 1,
                        "numInterfacesInFirstConfiguration": 1},
    "MSG_SERVER_CONFIG_CHANGED": {"serverName": "fake-server",
                                  "serverSerial": "00000000-0000-0000-0000-00000000fa4e"},
    "MSG_BIND_ACK": {"status": 1, "speed": 2, "deviceName": "Fake Device"},
}
HEADER_FIELDS = ("transferParam", "driverContext", "requestTag", "deviceAddress")


def _field_bytes(kind, value):
    if kind in INTS:
        return struct.pack(INTS[kind], int(value))
    if kind in ("cstr", "tailtext"):
        data = value.encode() if isinstance(value, str) else bytes(value)
        return data + b"\0" if kind == "cstr" else data
    if kind == "tail":
        return bytes.fromhex(value) if isinstance(value, str) else bytes(value)
    what, size = kind
    if what == "text":
        data = value.encode() if isinstance(value, str) else bytes(value)
    else:
        data = bytes.fromhex(value) if isinstance(value, str) else bytes(value)
    if len(data) > size:  # a field exactly full is allowed: that is a text without NUL
        raise ValueError(f"{len(data)} bytes do not fit a {size}-byte field")
    return data.ljust(size, b"\0")


def _read_field(kind, data):
    if kind in INTS:
        return struct.unpack(INTS[kind], data)[0]
    if kind == "cstr" or kind == "tailtext" or kind[0] == "text":
        return data.split(b"\0", 1)[0].decode("utf-8", "replace")
    return data.hex()


def _size_of(kind, value):
    if kind in INTS:
        return struct.calcsize(INTS[kind])
    if isinstance(kind, tuple):
        return kind[1]
    return len(_field_bytes(kind, value))


def build_payload(name, fields=None, include="all"):
    """Payload of message NAME from FIELDS (defaults fill the rest), up to the group INCLUDE."""
    values = dict(DEFAULTS.get(name, {}), **(fields or {}))
    payload = bytearray()
    groups = LAYOUTS.get(name, [("base", [])])
    if include not in ("all",) + tuple(group for group, _ in groups):
        raise ValueError(f"{name} has no field group {include!r}")
    unknown = set(values) - {field for _, layout in groups for field, _, _ in layout}
    if unknown:  # a misspelt field would otherwise be sent as its default
        raise ValueError(f"{name} has no fields {sorted(unknown)}")
    for group, layout in groups:
        for field, offset, kind in layout:
            is_text = kind in ("cstr", "tailtext") or kind[0] == "text"
            value = values.get(field, "" if is_text else 0)
            if not isinstance(kind, str) and kind[0] == "hex" and value == 0:
                value = b""
            data = _field_bytes(kind, value)
            start = offset - HEADER_SIZE
            payload[len(payload):] = bytes(max(0, start + len(data) - len(payload)))
            payload[start:start + len(data)] = data
        if group == include:
            break
    return bytes(payload)


def decode_payload(type_, message):
    """Fields of MESSAGE that lie wholly within both its payloadLength and its bytes."""
    name = TYPES.get(type_)
    end = min(len(message), HEADER_SIZE + struct.unpack_from("<I", message, 29)[0])
    out = {}
    for _group, layout in LAYOUTS.get(name, []):
        for field, offset, kind in layout:
            if kind in ("cstr", "tail", "tailtext"):
                size = max(0, end - offset)
            else:
                size = _size_of(kind, None)
            if offset + size > end or (size == 0 and kind == "cstr"):
                return out
            out[field] = _read_field(kind, message[offset:offset + size])
    return out


def encode_message(type_, payload=b"", transferParam=0, driverContext=(0, 0, 0), requestTag=0,
                   deviceAddress=0, payloadLength=None):
    """PAYLOADLENGTH overrides only the header field (a lying header)."""
    length = len(payload) if payloadLength is None else payloadLength
    return MESSAGE_HEADER.pack(type_number(type_), transferParam, *driverContext, requestTag,
                               deviceAddress, length) + bytes(payload)


def _packed_iso_args(args):
    """"packets": [[slot length, actual length, status, data hex], ...] becomes packetData; the
    result defaults to the data's size (a lying "result" may be given)."""
    packets = args.pop("packets", None)
    if packets is not None:
        descriptors = b"".join(struct.pack("<IIi", slot, actual, status)
                               for slot, actual, status, _ in packets)
        data = b"".join(bytes.fromhex(hex_) for *_, hex_ in packets)
        args.setdefault("result", len(data))
        args["packetData"] = (descriptors + data).hex()


def _ctrl_ack_args(args):
    """actualLength defaults to the size of "data"."""
    if "actualLength" not in args:
        args["actualLength"] = len(bytes.fromhex(args.get("data", "")))


SHAPERS = {"MSG_ISO_TRANSFER_PACKED_ACK": _packed_iso_args,
           "MSG_CTRL_TRANSFER_ACK": _ctrl_ack_args}


def build_message(name, args=None):
    """A server message by builder name; ARGS holds payload fields, header fields, "include"
    (last optional group, default "all"), "payloadLength" (payload cut or zero-padded to it) and
    "headerPayloadLength" (header field only). "serverVersion": [major, minor, revision].
    MSG_ISO_TRANSFER_PACKED_ACK takes "packets", MSG_CTRL_TRANSFER_ACK defaults actualLength."""
    args = dict(args or {})
    name = TYPES[type_number(name)]
    if name in SHAPERS:
        SHAPERS[name](args)
    header = {key: args.pop(key) for key in HEADER_FIELDS if key in args}
    include = args.pop("include", "all")
    size = args.pop("payloadLength", None)
    lying = args.pop("headerPayloadLength", None)
    if "serverVersion" in args:
        args["serverMajor"], args["serverMinor"], args["serverRevision"] = args.pop("serverVersion")
    payload = build_payload(name, args, include)
    if size is not None:
        payload = payload[:size].ljust(size, b"\0")
    return encode_message(name, payload, payloadLength=lying, **header)


def parse_message(message):
    """Header fields and payload of MESSAGE (at least 33 bytes) as a dict."""
    type_, param, c0, c1, c2, tag, address, length = MESSAGE_HEADER.unpack_from(message)
    return {"type": type_, "typeName": TYPES.get(type_, f"MSG_UNKNOWN_{type_}"),
            "transferParam": param, "driverContext": [c0, c1, c2], "requestTag": tag,
            "deviceAddress": address, "payloadLength": length,
            "payload": bytes(message[HEADER_SIZE:HEADER_SIZE + length])}


def encode_frame(message, compress=None):
    """A frame for MESSAGE. COMPRESS None follows the client's rule (above the limit and only
    when smaller); True always sends an LZ4 block, False never does."""
    if compress is None:
        compress = len(message) > COMPRESSION_LIMIT
        block = lz4.block.compress(bytes(message), store_size=False) if compress else b""
        compress = compress and len(block) < len(message)
    elif compress:
        block = lz4.block.compress(bytes(message), store_size=False)
    if compress:
        return FRAME_HEADER.pack(len(block), len(message)) + block
    return FRAME_HEADER.pack(0, len(message)) + bytes(message)


class BadFrame(Exception):
    def __init__(self, reason, **details):
        super().__init__(reason)
        self.details = dict(details, reason=reason)


def read_frame(recv_exact):
    """Reads one frame with RECV_EXACT(n) -> bytes; returns (frame info, message bytes).
    Strict: anything the client must never send raises BadFrame."""
    compressed_size, size = FRAME_HEADER.unpack(recv_exact(FRAME_HEADER.size))
    info = {"compressed": compressed_size != 0, "compressedSize": compressed_size,
            "uncompressedSize": size}
    if compressed_size > MAX_MESSAGE_SIZE or size > MAX_MESSAGE_SIZE:
        raise BadFrame("size over limit", **info)
    body = recv_exact(compressed_size or size)
    message = body
    if compressed_size:
        try:
            message = lz4.block.decompress(body, uncompressed_size=size)
        except lz4.block.LZ4BlockError as error:
            raise BadFrame(f"decompression failed: {error}", **info) from None
    if len(message) < HEADER_SIZE:
        raise BadFrame(f"message of {len(message)} bytes", **info)
    length = struct.unpack_from("<I", message, 29)[0]
    if len(message) != size or HEADER_SIZE + length != size:
        raise BadFrame(f"{len(message)} message bytes, payloadLength {length}", **info)
    return info, message
