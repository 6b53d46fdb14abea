"""An emulated USB device for the test peers: descriptors, standard requests and endpoints.

The fake server serves it to the client over the server protocol; tests answer USB/IP requests
with it. Its behaviour is fixed and documented (README.md) so that a test knows every byte:

  0x81 bulk IN, 0x02 bulk OUT   a loopback: OUT bytes are kept in order, an IN returns the oldest
                                ones, as many as it asks for; an IN finds no bytes: it waits
  0x83 interrupt IN             8-byte reports "INTR" + u32 count (1, 2, ...), at once
  0x84 isochronous IN           packet i: min(slot, actual pattern[i % len]) bytes of iso_data(i)
  0x85 bulk IN                  halted: every transfer stalls (-32) until a clear-halt, then one
                                transfer returns the bytes 01 02 03 04 and the endpoint halts
                                again
  ep 0                          the standard requests; vendor request 1 OUT keeps its data and
                                vendor request 1 IN returns it; any other request stalls
"""
import struct

EPIPE = -32  # a stall
ENODEV = -19
ECONNRESET = -104  # a transfer cancelled by an abort
EPROTO = -71

LANGID = 0x0409
EP_BULK_IN, EP_BULK_OUT, EP_INT_IN, EP_ISO_IN, EP_STALL_IN = 0x81, 0x02, 0x83, 0x84, 0x85
STALL_DATA = b"\x01\x02\x03\x04"
ISO_SLOT = 192

# bmAttributes & 3 of an endpoint descriptor
XFER_CONTROL, XFER_ISO, XFER_BULK, XFER_INT = 0, 1, 2, 3

DEFAULTS = {
    "address": 1, "speed": 2, "idVendor": 0x1234, "idProduct": 0x5678, "bcdDevice": 0x0100,
    "manufacturer": "Fake Vendor", "product": "Fake Device", "serial": "FAKE0001",
    "isoActualLengths": [ISO_SLOT, 96, 0],
}


def iso_data(packet, size):
    """The bytes of isochronous IN packet number PACKET (within its transfer)."""
    return bytes((0x40 + packet + i) & 0xFF for i in range(size))


def string_descriptor(text):
    data = text.encode("utf-16-le")
    return bytes([2 + len(data), 3]) + data


def _endpoint(address, kind, max_packet, interval, superspeed):
    data = struct.pack("<BBBBHB", 7, 5, address, kind, max_packet, interval)
    if superspeed:  # the SuperSpeed endpoint companion
        per_interval = max_packet if kind in (XFER_ISO, XFER_INT) else 0
        data += struct.pack("<BBBBH", 6, 0x30, 0, 0, per_interval)
    return data


def build_descriptors(speed, idVendor, idProduct, bcdDevice):
    """(device descriptor, [configuration descriptors], BOS descriptor or b"") for a device of
    the speed byte SPEED (0 low, 1 full, 2 high, 3 or more super)."""
    superspeed = speed >= 3
    bcd_usb = {0: 0x0110, 1: 0x0110, 2: 0x0200}.get(speed, 0x0320)
    max_packet0 = 9 if superspeed else (8 if speed == 0 else 64)
    bulk = 1024 if superspeed else (512 if speed == 2 else 64)
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, bcd_usb, 0, 0, 0, max_packet0, idVendor,
                         idProduct, bcdDevice, 1, 2, 3, 1)
    endpoints = b"".join([
        _endpoint(EP_BULK_IN, XFER_BULK, bulk, 0, superspeed),
        _endpoint(EP_BULK_OUT, XFER_BULK, bulk, 0, superspeed),
        _endpoint(EP_INT_IN, XFER_INT, 8, 4, superspeed),
        _endpoint(EP_ISO_IN, XFER_ISO | 0x04, ISO_SLOT, 1, superspeed),  # asynchronous
        _endpoint(EP_STALL_IN, XFER_BULK, bulk, 0, superspeed),
    ])
    interface = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 5, 0xFF, 0, 0, 0)
    total = 9 + len(interface) + len(endpoints)
    config = struct.pack("<BBHBBBBB", 9, 2, total, 1, 1, 0, 0x80, 50) + interface + endpoints
    bos = b""
    if bcd_usb >= 0x0201:
        caps = struct.pack("<BBBI", 7, 0x10, 2, 0x02)  # USB 2.0 extension: LPM
        caps += struct.pack("<BBBBHBBH", 10, 0x10, 3, 0, 0x0E, 1, 0x0A, 0x07FF)  # SuperSpeed
        bos = struct.pack("<BBHB", 5, 0x0F, 5 + len(caps), 2) + caps
    return device, [config], bos


def walk_endpoints(config):
    """{endpoint address: (bmAttributes & 3, wMaxPacketSize, bInterval)} of one configuration
    descriptor; stops at a zero length or at the end of the bytes."""
    found, offset = {}, 0
    total = min(len(config), struct.unpack_from("<H", config, 2)[0]) if len(config) >= 4 else 0
    while offset + 2 <= total and config[offset] >= 2:
        length, kind = config[offset], config[offset + 1]
        if kind == 5 and length >= 7 and offset + 7 <= total:
            address, attributes, max_packet, interval = struct.unpack_from("<BBHB", config,
                                                                           offset + 2)
            found[address] = (attributes & 3, max_packet, interval)
        offset += length
    return found


class Device:
    """One emulated device. Not thread-safe: its owner serialises the calls."""

    def __init__(self, **options):
        self.options = dict(DEFAULTS, **options)
        o = self.options
        self.address, self.speed = o["address"], o["speed"]
        self.device_descriptor, self.configs, self.bos = build_descriptors(
            self.speed, o["idVendor"], o["idProduct"], o["bcdDevice"])
        if "deviceDescriptor" in o:
            self.device_descriptor = bytes.fromhex(o["deviceDescriptor"])
        if "configDescriptors" in o:  # one hex text per configuration
            self.configs = [bytes.fromhex(text) for text in o["configDescriptors"]]
        self.strings = {1: o["manufacturer"], 2: o["product"], 3: o["serial"]}
        self.endpoints = {}
        for config in self.configs:
            self.endpoints.update(walk_endpoints(config))
        self.configuration = 0
        self.loopback = bytearray()
        self.vendor_data = b""
        self.halted = {EP_STALL_IN}
        self.interrupt_count = 0
        self.pending = []  # [endpoint, length, complete] of IN transfers waiting for bytes

    # -- the descriptors as the server sends them in its bind acknowledgement ----------------

    def config_area(self):
        """The configuration descriptors one after another, zero-filled to 65535 bytes."""
        data = b"".join(self.configs)[:65535]
        return data + bytes(65535 - len(data))

    def name(self):
        return self.options.get("name", self.options["product"])

    def first_interface(self):
        """(bNumInterfaces, class, subclass, protocol) of the first configuration."""
        config = self.configs[0] if self.configs else b""
        count = config[4] if len(config) > 4 else 0
        offset = 0
        while offset + 8 <= len(config) and config[offset] >= 2:
            if config[offset + 1] == 4:
                return count, config[offset + 5], config[offset + 6], config[offset + 7]
            offset += config[offset]
        return count, 0, 0, 0

    # -- endpoint 0 ------------------------------------------------------------------------

    def control(self, setup, data=b""):
        """(status, IN bytes or b"", actual length) of one control transfer."""
        request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
        if request_type & 0x80:
            status, reply = self._control_in(request_type, request, value, index)
            reply = reply[:length] if status == 0 else b""
            return status, reply, len(reply)
        status = self._control_out(request_type, request, value, index, data)
        return status, b"", len(data) if status == 0 else 0

    def _control_in(self, request_type, request, value, index):
        if (request_type, request) == (0x80, 6):  # GET_DESCRIPTOR
            kind, number = value >> 8, value & 0xFF
            if kind == 1:
                return 0, self.device_descriptor
            if kind == 2 and number < len(self.configs):
                return 0, self.configs[number]
            if kind == 3 and number == 0:
                return 0, struct.pack("<BBH", 4, 3, LANGID)
            if kind == 3 and number in self.strings:
                return 0, string_descriptor(self.strings[number])
            if kind == 0x0F and self.bos:
                return 0, self.bos
            if kind == 6 and self.speed == 2:  # device qualifier
                d = self.device_descriptor
                return 0, bytes([10, 6]) + d[2:8] + bytes([d[17], 0])
            return EPIPE, b""
        if (request_type, request) == (0x80, 8):  # GET_CONFIGURATION
            return 0, bytes([self.configuration])
        if request == 0 and request_type in (0x80, 0x81):  # GET_STATUS
            return 0, b"\0\0"
        if request == 0 and request_type == 0x82:
            return 0, struct.pack("<H", 1 if (index & 0xFF) in self.halted else 0)
        if (request_type, request) == (0x81, 10):  # GET_INTERFACE
            return 0, b"\0"
        if (request_type, request) == (0xC0, 1):
            return 0, self.vendor_data
        return EPIPE, b""

    def _control_out(self, request_type, request, value, index, data):
        if (request_type, request) == (0x00, 9):  # SET_CONFIGURATION
            if value == 0 or any(config[5] == value for config in self.configs if len(config) > 5):
                self.configuration = value
                return 0
            return EPIPE
        if (request_type, request) == (0x01, 11):  # SET_INTERFACE
            return 0 if value == 0 else EPIPE
        if (request_type, request, value) == (0x02, 1, 0):  # CLEAR_FEATURE(ENDPOINT_HALT)
            return self.clear_halt(index & 0xFF)
        if (request_type, request, value) == (0x02, 3, 0):  # SET_FEATURE(ENDPOINT_HALT)
            self.halted.add(index & 0xFF)
            return 0
        if (request_type, request) == (0x40, 1):
            self.vendor_data = bytes(data)
            return 0
        return EPIPE

    def clear_halt(self, endpoint):
        self.halted.discard(endpoint)
        return 0

    # -- other endpoints -------------------------------------------------------------------

    def endpoint_kind(self, endpoint):
        entry = self.endpoints.get(endpoint)
        return None if entry is None else entry[0]

    def transfer(self, endpoint, length, data, complete):
        """A bulk or interrupt transfer; COMPLETE(result, IN bytes) runs now or, for an IN on
        the empty loopback, once bytes arrive or the endpoint is aborted. Result: bytes moved,
        or a negative status."""
        if self.endpoint_kind(endpoint) not in (XFER_BULK, XFER_INT):
            return complete(EPIPE, b"")
        if endpoint in self.halted:
            return complete(EPIPE, b"")
        if endpoint == EP_STALL_IN:
            self.halted.add(endpoint)  # one transfer after each clear-halt
            reply = STALL_DATA[:length]
            return complete(len(reply), reply)
        if endpoint == EP_INT_IN:
            self.interrupt_count += 1
            reply = (b"INTR" + struct.pack("<I", self.interrupt_count))[:length]
            return complete(len(reply), reply)
        if endpoint == EP_BULK_OUT:
            self.loopback += data
            complete(len(data), b"")
            return self._serve_pending()
        if endpoint == EP_BULK_IN:
            self.pending.append([endpoint, length, complete])
            return self._serve_pending()
        return complete(EPIPE, b"")

    def _serve_pending(self):
        while self.pending and self.loopback:
            _, length, complete = self.pending.pop(0)
            reply = bytes(self.loopback[:length])
            del self.loopback[:length]
            complete(len(reply), reply)

    def abort(self, endpoint):
        """Ends every waiting transfer of ENDPOINT with ECONNRESET."""
        keep = []
        for entry in self.pending:
            if entry[0] == endpoint:
                entry[2](ECONNRESET, b"")
            else:
                keep.append(entry)
        self.pending = keep

    def abort_all(self):
        """Forgets the waiting transfers (the device was released); nothing is answered."""
        self.pending = []

    def iso(self, endpoint, lengths, data):
        """(result, [(slot length, actual length, status, bytes)]) of an isochronous transfer."""
        if self.endpoint_kind(endpoint) != XFER_ISO or endpoint & 0x80 == 0:
            return EPIPE, [(length, 0, 0, b"") for length in lengths]
        pattern = self.options["isoActualLengths"] or [ISO_SLOT]
        packets = []
        for number, slot in enumerate(lengths):
            actual = max(0, min(slot, pattern[number % len(pattern)]))
            packets.append((slot, actual, 0, iso_data(number, actual)))
        return sum(p[1] for p in packets), packets
