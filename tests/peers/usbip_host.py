"""The kernel's USB/IP host side of one attached device, for the fake vhci_hcd: its socket, the
requests it sends (CMD_SUBMIT, CMD_UNLINK), the replies it checks as strictly as vhci_hcd does or
more, and the enumeration the kernel's hub driver runs right after an attach.
"""
import hashlib
import os
import select
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_server  # noqa: E402

SPEED_SUPER = 5
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
URB_DIR_IN, URB_ISO_ASAP = 0x200, 0x2
POLL = 0.05

# USB/IP, every word big-endian (the kernel's usbip protocol)
CMD_SUBMIT_HEADER = struct.Struct(">10I8s")  # command seqnum devid direction ep flags length
#                                              start_frame number_of_packets interval setup
RET_SUBMIT_HEADER = struct.Struct(">5I5i8s")  # ... status actual_length start_frame
#                                               number_of_packets error_count padding
CMD_UNLINK_HEADER = struct.Struct(">6I24s")  # ... seqnum to unlink, padding
RET_UNLINK_HEADER = struct.Struct(">5Ii24s")  # ... status, padding
ISO_DESCRIPTOR = struct.Struct(">IIIi")  # offset length actual_length status
HEADER_SIZE = 48


class LinkClosed(Exception):
    pass


class Recorder(fake_server.Recorder):
    """The fake server's JSON lines, with long data recorded by length and SHA-256."""

    def __init__(self, path, data_limit):
        super().__init__(path)
        self.data_limit = data_limit

    def data_fields(self, data, name="data"):
        """Length and SHA-256 of DATA, and its hex when not over the limit."""
        fields = {name + "Length": len(data), name + "Sha256": hashlib.sha256(data).hexdigest()}
        if len(data) <= self.data_limit:
            fields[name] = data.hex()
        return fields

def walk_endpoints(config):
    """{endpoint address: (bmAttributes & 3, bInterval)} of a configuration descriptor."""
    found, offset = {}, 0
    while offset + 7 <= len(config) and config[offset] >= 2:
        if config[offset + 1] == 5 and config[offset] >= 7:
            found[config[offset + 2]] = (config[offset + 3] & 3, config[offset + 6])
        offset += config[offset]
    return found

class Request:
    """One CMD_SUBMIT and, once answered, its result."""

    def __init__(self, **fields):
        self.__dict__.update(fields)
        self.done = threading.Event()
        self.result = None
        self.violations = []

    def finish(self, result):
        if not self.done.is_set():
            self.result = result
            self.done.set()


class StepFailed(Exception):
    pass


class DeviceLink:
    """The host side of one attached device: its socket, requests and enumeration."""

    def __init__(self, vhci, port, sock, devid, speed, sockfd):
        self.vhci, self.port, self.sock = vhci, port, sock
        self.number, self.devid, self.speed, self.sockfd = port.number, devid, speed, sockfd
        self.record = vhci.record
        self.write_lock = threading.Lock()
        self.changed = threading.Condition()  # guards the fields below
        self.pending = {}  # seqnum -> Request not yet answered
        self.requests = {}  # seqnum -> every Request submitted
        self.unlinks = {}  # seqnum of a CMD_UNLINK -> Request of the unlink
        self.given_back = set()  # seqnums that a RET_UNLINK answered
        self.closed = None  # the reason, once torn down
        self.enumeration = None  # the outcome, once enumeration ended
        self.violations = []
        self.endpoints = {}
        self.current_request = None  # collects the violations of the reply being read
        self.reader = threading.Thread(target=self.read_loop, daemon=True)

    def start(self):
        self.sock.settimeout(max(self.vhci.reply_timeout, 10))  # bounds every send
        self.reader.start()
        threading.Thread(target=self.enumerate, daemon=True).start()

    def describe(self):
        with self.changed:
            return {"port": self.number, "devid": self.devid, "speed": self.speed,
                    "sockfd": self.sockfd, "closed": self.closed,
                    "enumeration": self.enumeration}

    # -- violations and the end --------------------------------------------------------------

    def violation(self, kind, detail, fatal, seqnum=None):
        entry = {"port": self.number, "kind": kind, "detail": detail, "fatal": fatal}
        if seqnum is not None:
            entry["seqnum"] = seqnum
        self.record.write(event="violation", **entry)
        with self.changed:
            self.violations.append(entry)
            if self.current_request is not None and threading.current_thread() is self.reader:
                self.current_request.violations.append(entry)
        self.vhci.note_violation(entry)
        if fatal:  # what vhci_hcd does with such a reply: the device is torn down
            self.teardown(f"{kind}: {detail}")

    def teardown(self, reason, delay=0.01):
        """Shuts the socket (the peer reads end of file) and frees the port soon after."""
        with self.changed:
            if self.closed is not None:
                return
            self.closed = reason
            waiting = list(self.pending.values()) + list(self.unlinks.values())
            self.pending.clear()
            self.unlinks.clear()
            self.changed.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.record.write(event="teardown", port=self.number, reason=reason)
        for request in waiting:
            request.finish({"error": f"device gone: {reason}"})
        timer = threading.Timer(delay, self.vhci.link_ended, (self,))
        timer.daemon = True
        timer.start()

    # -- sending -------------------------------------------------------------------------------

    def _send(self, data):
        try:
            with self.write_lock:
                self.sock.sendall(data)
        except OSError as error:
            self.teardown(f"send failed: {error}")
            raise LinkClosed(str(error)) from None

    def submit(self, direction, ep, length, data=b"", flags=None, setup=bytes(8), iso=None,
               interval=0, start_frame=0, stage="script", expect=None):
        """Sends one CMD_SUBMIT; returns its Request."""
        if flags is None:
            flags = (URB_DIR_IN if direction else 0) | (URB_ISO_ASAP if iso else 0)
        seqnum = self.vhci.next_seqnum(self.port)
        lengths = list(iso or [])
        header = CMD_SUBMIT_HEADER.pack(CMD_SUBMIT, seqnum, self.devid, direction, ep, flags,
                                        length, start_frame, len(lengths), interval, setup)
        descriptors, offset = b"", 0
        for size in lengths:
            descriptors += ISO_DESCRIPTOR.pack(offset, size, 0, 0)
            offset += size
        request = Request(seqnum=seqnum, direction=direction, ep=ep, length=length,
                          iso=lengths if iso is not None else None, expect=expect or {},
                          setup=setup, stage=stage)
        with self.changed:
            if self.closed is not None:
                raise LinkClosed(self.closed)
            self.pending[seqnum] = request
            self.requests[seqnum] = request
        entry = {"port": self.number, "dir": "cmd", "command": "CMD_SUBMIT", "stage": stage,
                 "seqnum": seqnum, "devid": self.devid, "direction": direction, "ep": ep,
                 "transferFlags": flags, "bufferLength": length, "startFrame": start_frame,
                 "numberOfPackets": len(lengths), "interval": interval, "setup": setup.hex(),
                 "header": header.hex()}
        if not direction:
            entry.update(self.record.data_fields(data))
        if lengths:
            entry["iso"] = descriptors.hex()
        self.record.write(**entry)  # before the bytes: a reply is never recorded first
        self._send(header + (b"" if direction else data) + descriptors)
        return request

    def unlink(self, target, timeout):
        """CMD_UNLINK for seqnum TARGET; the RET_UNLINK's outcome, or a timeout."""
        seqnum = self.vhci.next_seqnum(self.port)
        request = Request(seqnum=seqnum, target=target)
        with self.changed:
            if self.closed is not None:
                raise LinkClosed(self.closed)
            self.unlinks[seqnum] = request
        header = CMD_UNLINK_HEADER.pack(CMD_UNLINK, seqnum, self.devid, 0, 0, target, bytes(24))
        self.record.write(port=self.number, dir="cmd", command="CMD_UNLINK", seqnum=seqnum,
                          unlinkSeqnum=target, header=header.hex())
        self._send(header)
        if not request.done.wait(timeout):
            self.violation("no-ret-unlink", f"CMD_UNLINK {seqnum} unanswered after {timeout} s",
                           False, seqnum)
            return {"seqnum": seqnum, "timedOut": True}
        return dict(request.result, seqnum=seqnum)

    def wait(self, request, timeout, unlink_on_timeout=True):
        """The request's result; after TIMEOUT it is unlinked, as the kernel kills a URB."""
        if request.done.wait(timeout):
            return dict(request.result, seqnum=request.seqnum, violations=request.violations)
        result = {"seqnum": request.seqnum, "timedOut": True}
        if unlink_on_timeout:
            try:
                result["unlink"] = self.unlink(request.seqnum, self.vhci.reply_timeout)
            except LinkClosed as error:
                result["unlink"] = {"error": f"device gone: {error}"}
        result["violations"] = request.violations
        return result

    # -- reading -------------------------------------------------------------------------------

    def recv_exact(self, n, message_start=False):
        """N bytes; None at an end of file before the first byte of a message."""
        data = bytearray()
        while len(data) < n:
            if self.vhci.remaining() <= 0:
                raise LinkClosed("max-seconds")
            if not select.select([self.sock], [], [], POLL)[0]:
                continue
            try:
                chunk = self.sock.recv(min(n - len(data), 1 << 20))
            except BlockingIOError:
                continue
            except OSError as error:
                raise LinkClosed(str(error)) from None
            if not chunk:
                if not data and message_start:
                    return None
                raise LinkClosed(f"end of file after {len(data)} of {n} bytes")
            data += chunk
        return bytes(data)

    def read_loop(self):
        try:
            while True:
                header = self.recv_exact(HEADER_SIZE, message_start=True)
                if header is None:
                    with self.changed:
                        ours = self.closed is not None
                    if not ours:
                        self.record.write(event="eof", port=self.number)
                        self.teardown("end of file")
                    break
                command = struct.unpack_from(">I", header)[0]
                if command == RET_SUBMIT:
                    self.on_ret_submit(header)
                elif command == RET_UNLINK:
                    self.on_ret_unlink(header)
                else:
                    self.record.write(port=self.number, dir="ret", command=command,
                                      header=header.hex())
                    self.violation("unknown-command", f"command {command}", True)
                with self.changed:
                    if self.closed is not None:
                        break
        except LinkClosed as error:
            with self.changed:
                ours = self.closed is not None
            if not ours:
                self.violation("truncated", str(error), True)
        finally:
            self.teardown("reader ended")
            try:
                self.sock.close()
            except OSError:
                pass

    def on_ret_submit(self, header):
        (_, seqnum, devid, direction, ep, status, actual, start_frame, packets, errors,
         padding) = RET_SUBMIT_HEADER.unpack(header)
        entry = {"port": self.number, "dir": "ret", "command": "RET_SUBMIT", "seqnum": seqnum,
                 "devid": devid, "direction": direction, "ep": ep, "status": status,
                 "actualLength": actual, "startFrame": start_frame, "numberOfPackets": packets,
                 "errorCount": errors, "header": header.hex()}
        with self.changed:
            request = self.pending.pop(seqnum, None)
            given_back = seqnum in self.given_back
            self.current_request = request
        try:
            if request is None:
                self.record.write(**entry)
                kind = "ret-submit-after-ret-unlink" if given_back else "unknown-seqnum"
                return self.violation(kind, f"RET_SUBMIT for seqnum {seqnum}", True, seqnum)
            entry["stage"] = request.stage
            self._check_echo(entry, request, "RET_SUBMIT")
            if padding != bytes(8):
                self.violation("padding", f"RET_SUBMIT padding {padding.hex()}", False, seqnum)
            if actual < 0 or (request.direction and actual > request.length):
                self.record.write(**entry)
                self.violation("actual-length", f"{actual} for a request of {request.length}",
                               True, seqnum)
                return request.finish({"error": "torn down"})
            if actual > request.length:
                self.violation("actual-length", f"{actual} for an OUT of {request.length}",
                               False, seqnum)
            data = b""
            if request.direction and actual:
                data = self.recv_exact(actual)
                entry.update(self.record.data_fields(data))
            result = {"status": status, "actualLength": actual, "startFrame": start_frame,
                      "numberOfPackets": packets, "errorCount": errors,
                      **self.record.data_fields(data)}
            if request.iso is not None:
                packets_out = self._read_iso(entry, request, packets, actual, data)
                if packets_out is None:
                    return request.finish({"error": "torn down"})
                result["packets"] = packets_out
            elif packets:
                self.violation("packet-count", f"number_of_packets {packets} without packets",
                               False, seqnum)
            self.record.write(**entry)
            self._check_expectations(request, status, data, result.get("packets"))
            request.finish(result)
        finally:
            with self.changed:
                self.current_request = None

    def _check_echo(self, entry, request, name):
        """vhci_hcd reads only the seqnum; the rest is the request's or zero."""
        echoed = (entry["devid"], entry["direction"], entry["ep"])
        if echoed not in ((self.devid, request.direction, request.ep), (0, 0, 0)):
            self.violation("header-echo", f"{name} devid/direction/ep {echoed}, request "
                           f"{(self.devid, request.direction, request.ep)}", False,
                           entry["seqnum"])

    def _read_iso(self, entry, request, count, actual, data):
        seqnum = request.seqnum
        if count != len(request.iso):
            self.record.write(**entry)
            self.violation("packet-count", f"{count} packets for a request of "
                           f"{len(request.iso)}", True, seqnum)
            return None
        raw = self.recv_exact(ISO_DESCRIPTOR.size * count)
        entry["iso"] = raw.hex()
        packets, offset, used = [], 0, 0
        for number in range(count):
            d_offset, d_length, d_actual, d_status = ISO_DESCRIPTOR.unpack_from(
                raw, number * ISO_DESCRIPTOR.size)
            if (d_offset, d_length) != (offset, request.iso[number]):
                self.violation("iso-descriptor", f"packet {number}: offset {d_offset} length "
                               f"{d_length}, sent {offset} {request.iso[number]}", False, seqnum)
            if d_actual > d_length:
                self.violation("iso-descriptor", f"packet {number}: actual {d_actual} over "
                               f"length {d_length}", False, seqnum)
            packet = {"offset": d_offset, "length": d_length, "actualLength": d_actual,
                      "status": d_status}
            if request.direction:  # IN data comes packed: each packet's bytes, no gaps
                packet["data"] = data[used:used + d_actual].hex()
            packets.append(packet)
            offset += request.iso[number]
            used += d_actual
        if used != actual:
            self.record.write(**entry)
            self.violation("iso-total", f"packets' actual lengths add up to {used}, "
                           f"actual_length {actual}", True, seqnum)
            return None
        return packets

    def _check_expectations(self, request, status, data, packets):
        expect, seqnum = request.expect, request.seqnum
        if "status" in expect and status != expect["status"]:
            self.violation("unexpected-status", f"status {status}, expected {expect['status']}",
                           False, seqnum)
        if "data" in expect and data.hex() != expect["data"]:
            self.violation("unexpected-data", f"{len(data)} bytes differ from the expected "
                           f"{len(expect['data']) // 2}", False, seqnum)
        if "dataSha256" in expect and hashlib.sha256(data).hexdigest() != expect["dataSha256"]:
            self.violation("unexpected-data", f"{len(data)} bytes of another SHA-256", False,
                           seqnum)
        if "packets" in expect and packets is not None:  # [[actual length, data hex], ...]
            got = [[p["actualLength"], p.get("data", "")] for p in packets]
            if got != [list(p) for p in expect["packets"]]:
                self.violation("unexpected-data", "isochronous packets differ (not packed?)",
                               False, seqnum)

    def on_ret_unlink(self, header):
        _, seqnum, devid, direction, ep, status, padding = RET_UNLINK_HEADER.unpack(header)
        entry = {"port": self.number, "dir": "ret", "command": "RET_UNLINK", "seqnum": seqnum,
                 "devid": devid, "direction": direction, "ep": ep, "status": status,
                 "header": header.hex()}
        with self.changed:
            unlink = self.unlinks.pop(seqnum, None)
            target = self.pending.pop(unlink.target, None) if unlink else None
            if target is not None:
                self.given_back.add(unlink.target)
        entry["gaveBack"] = target is not None
        self.record.write(**entry)
        if unlink is None:  # vhci_hcd only notes it
            return self.violation("unknown-unlink", f"RET_UNLINK for seqnum {seqnum}", False,
                                  seqnum)
        if padding != bytes(24):
            self.violation("padding", f"RET_UNLINK padding {padding.hex()}", False, seqnum)
        if devid not in (self.devid, 0):
            self.violation("header-echo", f"RET_UNLINK devid {devid}", False, seqnum)
        if target is not None:
            target.finish({"unlinked": True, "status": status})
        unlink.finish({"status": status, "gaveBack": target is not None})

    # -- enumeration, as the kernel's hub driver does it ---------------------------------------

    def control(self, request_type, request, value, index, length, what, data=b""):
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        direction = 1 if request_type & 0x80 else 0
        try:
            sent = self.submit(direction, 0, length, data, setup=setup, stage="enumeration")
        except LinkClosed as error:
            raise StepFailed(f"{what}: device gone ({error})") from None
        result = self.wait(sent, self.vhci.reply_timeout)
        if "error" in result or result.get("timedOut") or result.get("unlinked"):
            raise StepFailed(f"{what}: {result.get('error') or 'no reply'}")
        return result["status"], bytes.fromhex(result.get("data", "")) if direction else b""

    def _descriptor(self, value, index, length, what, at_least):
        status, data = self.control(0x80, 6, value, index, length, what)
        if status != 0 or len(data) < at_least:
            raise StepFailed(f"{what}: status {status}, {len(data)} bytes")
        return data

    def enumerate(self):
        outcome = {"ok": False}
        try:
            superspeed = self.speed == SPEED_SUPER
            if superspeed:  # addressed first, then 8 bytes of the descriptor
                self.vhci.address_assigned(self)
            first = self._descriptor(0x0100, 0, 8 if superspeed else 64, "device descriptor",
                                     8)
            if first[1] != 1:
                raise StepFailed(f"device descriptor: type {first[1]}")
            self.vhci.address_assigned(self)  # SET_ADDRESS stays inside the kernel
            device = self._descriptor(0x0100, 0, 18, "device descriptor", 18)
            outcome["deviceDescriptor"] = device.hex()
            if struct.unpack_from("<H", device, 2)[0] >= 0x0201:
                head = self._descriptor(0x0F00, 0, 5, "BOS descriptor", 5)
                total = struct.unpack_from("<H", head, 2)[0]
                outcome["bosDescriptor"] = self._descriptor(0x0F00, 0, total, "BOS descriptor",
                                                            total).hex()
            configs = []
            for number in range(device[17]):
                head = self._descriptor(0x0200 | number, 0, 9, "configuration descriptor", 9)
                total = max(struct.unpack_from("<H", head, 2)[0], 9)
                configs.append(self._descriptor(0x0200 | number, 0, total,
                                                "configuration descriptor", 9))
            outcome["configDescriptors"] = [config.hex() for config in configs]
            strings = {}
            wanted = [index for index in (device[15], device[14], device[16]) if index]
            if wanted:  # product, manufacturer, serial number; the languages first
                status, languages = self.control(0x80, 6, 0x0300, 0, 255, "string 0")
                if status == 0 and len(languages) >= 4:
                    language = struct.unpack_from("<H", languages, 2)[0]
                    for index in wanted:
                        status, text = self.control(0x80, 6, 0x0300 | index, language, 255,
                                                    f"string {index}")
                        if status == 0 and len(text) >= 2:
                            strings[str(index)] = text[2:text[0]].decode("utf-16-le", "replace")
            outcome["strings"] = strings
            value = configs[0][5] if configs else 1
            status, _ = self.control(0x00, 9, value, 0, 0, "SET_CONFIGURATION")
            if status != 0:
                raise StepFailed(f"SET_CONFIGURATION {value}: status {status}")
            outcome["configuration"] = value
            if configs:
                self.endpoints = walk_endpoints(configs[0])
            outcome["ok"] = True
            self.record.write(event="enumerated", port=self.number,
                              **{k: v for k, v in outcome.items() if k != "ok"})
        except StepFailed as failure:
            outcome["reason"] = str(failure)
            self.record.write(event="enumeration-failed", port=self.number, reason=str(failure))
        with self.changed:
            self.enumeration = outcome
            self.changed.notify_all()
        self.vhci.notify()

    def default_interval(self, endpoint):
        kind, interval = self.endpoints.get(endpoint, (2, 0))
        if kind not in (1, 3) or interval == 0:
            return 0
        if kind == 3 and self.speed in (1, 2):  # full and low speed: frames
            return interval
        return 1 << (min(interval, 16) - 1)
