"""The fake server's emulated devices: use and release, device information, USB transfers.

Messages are laid out here by hand from their byte layouts (little-endian, 33-byte header), apart
from the client's own encoders. One DeviceService serves every connection of a fake server; the
device table is shared, so a device bound on one connection is shown in use on the others.
"""
import hashlib
import socket
import struct
import threading

import ktframes
import usbdevice

TRANSFER_PARAM = 3000  # in every control and bulk/interrupt request of the client
STATE_PRESENT, STATE_IN_USE = 1, 2
NO_UUID = bytes(16)

MSG = ktframes.NUMBERS
HANDLED = {MSG[name] for name in (
    "MSG_USE_DEVICE", "MSG_STOP_USING_DEVICE", "MSG_DEVICE_PASSWORD", "MSG_CTRL_TRANSFER",
    "MSG_BULK_INT_TRANSFER", "MSG_CLEAR_HALT", "MSG_ABORT_ENDPOINT", "MSG_ISO_TRANSFER",
    "MSG_ISO_TRANSFER_V2")}


class Emulated:
    """One device of the table: the USB device and who uses it."""

    def __init__(self, options):
        options = dict(options)
        self.bind_statuses = list(options.pop("bindStatuses", []))
        self.password = options.pop("password", None)
        self.bind_ack_args = options.pop("bindAck", {})
        self.iso_reply = options.pop("isoReply", "plain")
        self.nickname = options.pop("nickname", "")
        self.info_args = options.pop("deviceInfo", {})
        bound = options.pop("inUseBy", None)  # another client's connection UUID (hex)
        if self.iso_reply not in ("plain", "packed"):
            raise ValueError(f"isoReply {self.iso_reply!r}: plain or packed")
        self.usb = usbdevice.Device(**options)
        self.address = self.usb.address
        self.peer = None  # the connection that uses it
        self.unlocked = set()  # connections that gave the right password
        self.bound_uuid = bytes.fromhex(bound) if bound else NO_UUID
        self.bound_host = "otherhost" if bound else ""


class DeviceService:
    def __init__(self, server, devices):
        self.server = server
        self.lock = threading.Lock()
        self.devices = {}
        for options in devices:
            device = Emulated(options)
            if device.address in self.devices:
                raise ValueError(f"two devices at address {device.address}")
            self.devices[device.address] = device

    # -- sending -------------------------------------------------------------------------------

    @staticmethod
    def _message(type_name, payload, request=None, address=None):
        """A reply: requestTag and driverContext echo REQUEST's header."""
        tag, context = 0, (0, 0, 0)
        if request is not None:
            context = struct.unpack_from("<3I", request, 5)
            tag = struct.unpack_from("<Q", request, 17)[0]
            address = struct.unpack_from("<I", request, 25)[0] if address is None else address
        return ktframes.encode_message(type_name, payload, driverContext=context, requestTag=tag,
                                       deviceAddress=address or 0)

    def device_info(self, device):
        usb = device.usb
        interfaces, cls, subclass, protocol = usb.first_interface()
        state = STATE_PRESENT | (STATE_IN_USE if device.bound_uuid != NO_UUID else 0)
        peer_ip = 0
        if device.peer is not None:
            try:
                address = device.peer.sock.getpeername()[0]
                peer_ip = struct.unpack("<I", socket.inet_aton(address))[0]
            except (OSError, ValueError):
                pass
        args = {
            "deviceAddress": device.address, "idVendor": usb.options["idVendor"],
            "idProduct": usb.options["idProduct"], "vendor": usb.options["manufacturer"],
            "product": usb.options["product"], "address": device.address, "state": state,
            "boundConnectionUUID": device.bound_uuid.hex(), "boundConnectionIp": peer_ip,
            "nickname": device.nickname, "numConfigurations": len(usb.configs),
            "numInterfacesInFirstConfiguration": interfaces, "firstInterfaceClass": cls,
            "firstInterfaceSubClass": subclass, "firstInterfaceProtocol": protocol,
            "clientId": device.bound_host, "deviceSerial": usb.options["serial"],
            "boundClientHostname": device.bound_host}
        args.update(device.info_args)
        return ktframes.build_message("MSG_DEVICE_INFO", args)

    def announce(self, peer):
        """Every device's information to PEER (after its hello)."""
        with self.lock:
            for device in self.devices.values():
                peer.send(self.device_info(device))

    def _broadcast(self, device):
        message = self.device_info(device)
        for peer in list(self.server.peers):
            if peer.hello_sent and not peer.ended.is_set():
                peer.send(message)

    def _fault(self, peer, message, reason):
        peer.record(event="request-fault", type=message[0], reason=reason)

    # -- use and release -----------------------------------------------------------------------

    def handle(self, peer, message):
        with self.lock:
            type_ = message[0]
            address = struct.unpack_from("<I", message, 25)[0]
            device = self.devices.get(address)
            if type_ == MSG["MSG_USE_DEVICE"]:
                return self._use(peer, device, address, None)
            if type_ == MSG["MSG_DEVICE_PASSWORD"]:
                payload = message[33:]
                if len(payload) < 32:
                    self._fault(peer, message, "password digest shorter than 32 bytes")
                return self._use(peer, device, address, payload[:32].decode("ascii", "replace"))
            if type_ == MSG["MSG_STOP_USING_DEVICE"]:
                return self._stop_using(peer, device, address)
            self._transfer(peer, device, message)

    def _bind_ack(self, device, address, status):
        if status != 1 or device is None:
            return self._message("MSG_BIND_ACK", struct.pack("<i", status), address=address)
        args = {"status": 1, "speed": device.usb.speed, "deviceAddress": address,
                "deviceDescriptor": device.usb.device_descriptor,
                "configDescriptors": device.usb.config_area(), "deviceName": device.usb.name()}
        args.update(device.bind_ack_args)
        return ktframes.build_message("MSG_BIND_ACK", args)

    def _use(self, peer, device, address, digest):
        status, scripted = 1, False
        if device is None:
            status = -1
        elif device.bind_statuses:
            status, scripted = device.bind_statuses.pop(0), True
        elif device.password is not None and peer not in device.unlocked:
            if digest is None:
                status = -7  # a password is needed
            elif digest != hashlib.md5(device.password.encode()).hexdigest():
                status = -8  # the password is wrong
            else:
                device.unlocked.add(peer)
        if status == 1 and not scripted and device is not None and (
                device.peer not in (None, peer) or device.bound_uuid not in (NO_UUID, peer.uuid)):
            status = -1  # in use by another client
        if status == 1:
            device.peer, device.bound_uuid = peer, peer.uuid or NO_UUID
            device.bound_host = peer.login_host
            peer.record(event="device-bound", address=address)
        peer.send(self._bind_ack(device, address, status))
        if status == 1:
            self._broadcast(device)

    def _stop_using(self, peer, device, address):
        if device is None or device.peer is not peer:
            peer.send(self._message("MSG_UNBIND_ACK", struct.pack("<i", -1), address=address))
            return
        self._release(device, 0, "stop-using")

    def _release(self, device, status, reason):
        peer = device.peer
        device.usb.abort_all()
        device.peer, device.bound_uuid, device.bound_host = None, NO_UUID, ""
        peer.record(event="device-released", address=device.address, reason=reason)
        if not peer.ended.is_set():
            peer.send(self._message("MSG_UNBIND_ACK", struct.pack("<i", status),
                                    address=device.address))
        self._broadcast(device)

    def release(self, address, status):
        """A release the server starts itself (status 2: the device was taken away)."""
        with self.lock:
            device = self.devices.get(address)
            if device is None or device.peer is None:
                return False
            self._release(device, status, "server")
            return True

    def connection_ended(self, peer):
        with self.lock:
            for device in self.devices.values():
                if device.peer is peer:
                    device.usb.abort_all()
                    device.peer, device.bound_uuid, device.bound_host = None, NO_UUID, ""
                    peer.record(event="device-released", address=device.address,
                                reason="connection-closed")
                    self._broadcast(device)

    # -- transfers -------------------------------------------------------------------------------

    def _transfer(self, peer, device, message):
        type_ = message[0]
        payload = message[33:]
        param = struct.unpack_from("<I", message, 1)[0]
        wants = TRANSFER_PARAM if type_ in (MSG["MSG_CTRL_TRANSFER"],
                                            MSG["MSG_BULK_INT_TRANSFER"]) else 0
        if param != wants:
            self._fault(peer, message, f"transferParam {param}, not {wants}")
        bound = device is not None and device.peer is peer
        if type_ == MSG["MSG_CTRL_TRANSFER"]:
            return self._control(peer, device if bound else None, message, payload)
        if type_ == MSG["MSG_BULK_INT_TRANSFER"]:
            return self._bulk(peer, device if bound else None, message, payload)
        if type_ in (MSG["MSG_CLEAR_HALT"], MSG["MSG_ABORT_ENDPOINT"]):
            reply = "MSG_CLEAR_HALT_ACK" if type_ == MSG["MSG_CLEAR_HALT"] else \
                "MSG_ABORT_ENDPOINT_ACK"
            if len(payload) != 4:
                self._fault(peer, message, f"payload of {len(payload)} bytes, not 4")
            status = usbdevice.ENODEV
            if bound and len(payload) >= 4:
                endpoint = struct.unpack_from("<I", payload)[0]
                if type_ == MSG["MSG_CLEAR_HALT"]:
                    status = device.usb.clear_halt(endpoint)
                else:
                    device.usb.abort(endpoint)
                    status = 0
            return peer.send(self._message(reply, struct.pack("<i", status), message))
        return self._iso(peer, device if bound else None, message, payload)

    def _control(self, peer, device, message, payload):
        short = len(payload) < 16
        if short:
            self._fault(peer, message, f"payload of {len(payload)} bytes, under 16")
            payload = payload.ljust(16, b"\0")
        setup, data = payload[8:16], payload[16:]
        w_length = struct.unpack_from("<H", setup, 6)[0]
        if setup[0] & 0x80 and data:
            self._fault(peer, message, f"{len(data)} data bytes in an IN request")
        if not setup[0] & 0x80 and len(data) != w_length:
            self._fault(peer, message, f"{len(data)} OUT data bytes, wLength {w_length}")
        if short or device is None:
            status, reply, actual = usbdevice.EPROTO if short else usbdevice.ENODEV, b"", 0
        else:
            status, reply, actual = device.usb.control(setup, data)
        peer.send(self._message("MSG_CTRL_TRANSFER_ACK",
                                setup + struct.pack("<iI", status, actual) + reply, message))

    def _bulk(self, peer, device, message, payload):
        def complete(result, data):
            peer.send(self._message("MSG_BULK_INT_TRANSFER_ACK",
                                    struct.pack("<i", result) + data, message))

        if len(payload) < 13:
            self._fault(peer, message, f"payload of {len(payload)} bytes, under 13")
            return complete(usbdevice.EPROTO, b"")
        endpoint, _flags, kind, length = struct.unpack_from("<IBII", payload)
        data = payload[13:]
        is_in = endpoint & 0x80
        if len(data) != (0 if is_in else length):
            self._fault(peer, message, f"{len(data)} data bytes for length {length}")
        if device is None:
            return complete(usbdevice.ENODEV, b"")
        known = device.usb.endpoint_kind(endpoint)
        wanted = {usbdevice.XFER_BULK: 3, usbdevice.XFER_INT: 1}.get(known)
        if wanted is not None and kind != wanted:
            self._fault(peer, message, f"endpoint type {kind} for endpoint {endpoint:#x}, "
                                       f"not {wanted}")
        device.usb.transfer(endpoint, length, data, complete)

    def _iso(self, peer, device, message, payload):
        count = struct.unpack_from("<I", payload, 13)[0] if len(payload) >= 17 else 0
        if len(payload) < 17 or len(payload) < 17 + 12 * count:
            self._fault(peer, message, f"payload of {len(payload)} bytes for {count} packets")
            head = struct.pack("<iII", usbdevice.EPROTO, 0, 0)
            return peer.send(self._message("MSG_ISO_TRANSFER_ACK", head, message))
        endpoint, _flags, length, start = struct.unpack_from("<IBII", payload)
        lengths = [struct.unpack_from("<I", payload, 17 + 12 * i)[0] for i in range(count)]
        if any(payload[17 + 12 * i + 4:17 + 12 * i + 12] != bytes(8) for i in range(count)):
            self._fault(peer, message, "packet entries with non-zero actual length or status")
        data = payload[17 + 12 * count:]
        if len(data) != (0 if endpoint & 0x80 else length):
            self._fault(peer, message, f"{len(data)} data bytes for length {length}")
        if sum(lengths) != length:
            self._fault(peer, message, f"packet lengths add up to {sum(lengths)}, not {length}")
        if device is None:
            result, packets = usbdevice.ENODEV, [(size, 0, 0, b"") for size in lengths]
        else:
            result, packets = device.usb.iso(endpoint, lengths, data)
        head = struct.pack("<iII", result, sum(1 for p in packets if p[2]), start)
        entries = b"".join(struct.pack("<IIi", slot, actual, status)
                           for slot, actual, status, _ in packets)
        if result >= 0 and device.iso_reply == "packed":
            packed = b"".join(p[3] for p in packets)
            return peer.send(self._message("MSG_ISO_TRANSFER_PACKED_ACK", head + entries + packed,
                                           message))
        slots = b"".join(p[3].ljust(p[0], b"\0") for p in packets) if result >= 0 else b""
        peer.send(self._message("MSG_ISO_TRANSFER_ACK", head + entries + slots, message))
