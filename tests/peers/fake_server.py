#!/usr/bin/python3
"""A scripted fake USB server for the client's tests: loopback only, every wait bounded.

usage: fake_server.py --listen 127.0.0.1:0 --port-file PATH --record PATH [--script PATH]
       [--tls --cert FILE --key FILE [--ca FILE --require-client-cert]] [--connect HOST:PORT
       [--source ADDRESS]] [--max-seconds N] [--accept-count N]
The script format and the record lines are described in README.md beside this file.
"""
import argparse
import hashlib
import ipaddress
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktframes  # noqa: E402

POLL = 0.05


class Recorder:
    """One JSON object per line, flushed at once, shared by every connection."""

    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8") if path else None
        self.lock = threading.Lock()
        self.start = time.monotonic()

    def write(self, **entry):
        entry["t"] = round(time.monotonic() - self.start, 4)
        if self.file:
            with self.lock:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()


def frame_entry(direction, info, message, limit=None):
    """LIMIT (bytes): a longer payload is recorded by its first LIMIT bytes and its SHA-256, and
    its decoded fields longer than LIMIT are left out."""
    fields = ktframes.parse_message(message)
    entry = dict(dir=direction, **info, **fields)
    payload = fields["payload"]
    entry["payload"] = payload.hex()
    decoded = ktframes.decode_payload(fields["type"], message)
    if limit is not None and len(payload) > limit:
        entry["payload"] = payload[:limit].hex()
        entry["payloadTruncated"] = True
        entry["payloadSha256"] = hashlib.sha256(payload).hexdigest()
        decoded = {k: v for k, v in decoded.items()
                   if not isinstance(v, str) or len(v) <= 2 * limit}
    entry.update({k: v for k, v in decoded.items() if k not in entry})
    return entry


def loopback_address(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    host = "127.0.0.1" if host == "localhost" else host
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError(f"{host} is not a loopback address")
    return host, int(port)


class Peer:
    """One connection: a reader thread that records and answers, and the script's own thread."""

    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        self.io = threading.Lock()  # one TLS session is never read and written at once
        self.changed = threading.Condition()
        self.received = []
        self.cursor = 0
        self.ended = threading.Event()
        self.stop_reading = threading.Event()
        self.uuid = None  # the connectionUUID of the hello sent (bytes)
        self.hello_sent = False
        self.login_host = ""

    def record(self, **entry):
        self.server.recorder.write(conn=self.number, **entry)
        if entry.get("event") == "script-error":
            print(f"fake_server: connection {self.number}: {entry['error']}", file=sys.stderr)

    def run(self):
        if self.server.tls and not self.handshake():
            return self.close()
        threading.Thread(target=self.read_loop, daemon=True).start()
        script = self.server.script
        try:
            if (self.act(script.get("on_accept", [])) and self.wait_for({"type": 0}, None)
                    and self.send_hello(script) and self.announce(script)
                    and self.act(script.get("after_login", []))):
                self.act(script.get("then", []))
            self.ended.wait(self.server.remaining())
        except Exception as error:  # a faulty script: say so in the record, end the connection
            self.record(event="script-error", error=repr(error))
        self.close()

    def send_hello(self, script):
        hello = script.get("hello", {})
        if hello is None:
            return True
        return self.sleep(script.get("hello_delay", 0)) and self.send(
            ktframes.build_message("MSG_SERVER_HELLO", hello), script.get("hello_compress"))

    def announce(self, script):
        """The emulated devices' information follows the hello the script does not send itself."""
        if self.server.devices is not None and script.get("hello", {}) is not None:
            self.server.devices.announce(self)
        return not self.ended.is_set()

    def handshake(self):
        try:
            self.sock.settimeout(min(10, self.server.remaining()))
            self.sock = self.server.tls.wrap_socket(self.sock, server_side=True)
        except (OSError, ValueError) as error:
            self.record(event="tls-handshake-failed", error=str(error))
            return False
        cert = self.sock.getpeercert() or {}
        subject = dict(item[0] for item in cert.get("subject", ()))
        self.record(event="tls-established", version=self.sock.version(),
                    cipher=self.sock.cipher()[0], peerCommonName=subject.get("commonName"))
        return True

    # Reading.
    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            if self.ended.is_set() or self.stop_reading.is_set():
                raise EOFError("stopped")
            pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()
            if not pending and not select.select([self.sock], [], [], POLL)[0]:
                continue
            with self.io:
                self.sock.settimeout(POLL)
                try:
                    chunk = self.sock.recv(min(n - len(data), 1 << 20))
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
            if not chunk:
                raise ConnectionResetError("peer closed")
            data += chunk
        return bytes(data)

    def read_loop(self):
        try:
            while True:
                info, message = ktframes.read_frame(self.recv_exact)
                entry = frame_entry("rx", info, message, self.server.payload_limit)
                self.record(**entry)
                if entry["type"] == ktframes.NUMBERS["MSG_LOGIN"]:
                    self.login_host = entry.get("hostName", "")
                with self.changed:
                    self.received.append(entry)
                    self.changed.notify_all()
                answer = self.server.script.get("answer_pings", True)
                if entry["type"] == ktframes.NUMBERS["MSG_PING"] and answer:
                    self.send(ktframes.encode_message("MSG_PONG"))
                self.act(self.server.on_message.get(entry["type"], []))
                if (entry["type"] in self.server.device_types
                        and entry["type"] not in self.server.on_message):
                    self.server.devices.handle(self, message)
        except ktframes.BadFrame as error:
            self.record(event="bad-frame", **error.details)
        except EOFError:
            return  # told to stop; the connection stays open
        except (OSError, ValueError) as error:
            if not self.ended.is_set():
                self.record(event="peer-closed", error=str(error))
        except Exception as error:
            self.record(event="script-error", error=repr(error))
        self.ended.set()
        self.release_devices()
        with self.changed:
            self.changed.notify_all()

    def release_devices(self):
        if self.server.devices is not None:
            self.server.devices.connection_ended(self)

    def wait_for(self, match, timeout):
        """Waits for a received message whose fields equal MATCH, after the last one matched."""
        deadline = time.monotonic() + min(timeout or 1e9, self.server.remaining())
        want = {k: (ktframes.type_number(v) if k == "type" else v) for k, v in match.items()}
        with self.changed:
            while True:
                for index in range(self.cursor, len(self.received)):
                    if all(self.received[index].get(k) == v for k, v in want.items()):
                        self.cursor = index + 1
                        return True
                left = deadline - time.monotonic()
                if left <= 0 or self.ended.is_set():
                    self.record(event="wait-timeout", match=match)
                    return False
                self.changed.wait(left)

    # Writing and actions.
    def send(self, message, compress=None, raw=None):
        """Records the frame, then writes it: the record keeps the order of the wire, and a
        reply the peer sends at once is never recorded before what it answers."""
        if raw is None:
            data = ktframes.encode_frame(message, compress)
            compressed_size, size = ktframes.FRAME_HEADER.unpack_from(data)
            entry = frame_entry("tx", {"compressed": compressed_size != 0,
                                       "compressedSize": compressed_size,
                                       "uncompressedSize": size}, message,
                                self.server.payload_limit)
        else:
            data, entry = raw, {"dir": "tx", "raw": raw.hex()}
        try:
            with self.io:
                self.record(**entry)
                self.sock.settimeout(max(POLL, self.server.remaining()))
                self.sock.sendall(data)
        except OSError as error:
            self.record(event="send-failed", error=str(error))
            return False
        if raw is None and message[0] == ktframes.NUMBERS["MSG_SERVER_HELLO"]:
            self.uuid = bytes(message[201:217])
            self.hello_sent = True
        return True

    def sleep(self, seconds):
        return not self.ended.wait(min(float(seconds), self.server.remaining()))

    def act(self, actions):
        """Runs ACTIONS in order; False once one of them ended the script."""
        for action in actions:
            if "send" in action:
                spec = dict(action["send"])
                keys = ktframes.HEADER_FIELDS + ("payloadLength",)
                header = {k: spec[k] for k in keys if k in spec}
                payload = bytes.fromhex(spec.get("payload_hex", ""))
                message = ktframes.encode_message(spec["type"], payload, **header)
                ok = self.send(message, action.get("compress"))
            elif "send_message" in action:
                message = ktframes.build_message(action["send_message"], action.get("args"))
                ok = self.send(message, action.get("compress"))
            elif "raw_hex" in action:
                ok = self.send(None, raw=bytes.fromhex(action["raw_hex"]))
            elif "sleep" in action:
                ok = self.sleep(action["sleep"])
            elif "wait_for" in action:
                ok = self.wait_for(action["wait_for"], action.get("timeout", 10))
            elif "announce_devices" in action:
                ok = self.server.devices is not None
                if ok:
                    self.server.devices.announce(self)
            elif "release_device" in action:
                spec = action["release_device"]
                ok = self.server.devices is not None and self.server.devices.release(
                    spec["address"], spec.get("status", 2))
            elif "repeat" in action:
                ok = self.repeat(action)
            elif "stop_reading" in action:
                self.stop_reading.set()
                ok = True
            elif "close" in action:
                return self.close(reset=action["close"] == "reset")
            elif "shutdown" in action:
                how = {"rd": socket.SHUT_RD, "wr": socket.SHUT_WR}.get(action["shutdown"])
                # SSLSocket.shutdown would drop the TLS state and read raw records afterwards.
                socket.socket.shutdown(self.sock, socket.SHUT_RDWR if how is None else how)
                self.record(event="shutdown", how=str(action["shutdown"]))
                ok = True
            else:
                raise ValueError(f"unknown action {action}")
            if not ok:
                return False
        return True

    def repeat(self, action):
        """Sends one built message again and again, in batches and without a record line each:
        `count` times at most, for `seconds` at most (default: until max-seconds), `vary` adding
        i * step to the named integer arguments of the i-th (from 0). Records one
        `repeat-sent` event with the number sent; False when a write failed."""
        name, args = action["repeat"], dict(action.get("args", {}))
        count, vary = action.get("count"), action.get("vary", {})
        deadline = time.monotonic() + min(float(action.get("seconds", 1e9)),
                                          self.server.remaining())

        def frame(i):
            varied = dict(args, **{key: args.get(key, 0) + i * step for key, step in vary.items()})
            return ktframes.encode_frame(ktframes.build_message(name, varied),
                                         action.get("compress"))

        same = None if vary else frame(0)
        sent, ok = 0, True
        while ((count is None or sent < count) and time.monotonic() < deadline
               and not self.ended.is_set()):
            n = 256 if count is None else min(256, count - sent)
            data = b"".join(same or frame(i) for i in range(sent, sent + n))
            try:
                with self.io:
                    self.sock.settimeout(max(POLL, self.server.remaining()))
                    self.sock.sendall(data)
            except OSError as error:
                self.record(event="send-failed", error=str(error))
                ok = False
                break
            sent += n
        self.record(event="repeat-sent", typeName=ktframes.TYPES[ktframes.type_number(name)],
                    count=sent)
        return ok

    def close(self, reset=False):
        self.ended.set()  # first, so that the reader takes the close for ours
        if self.sock.fileno() >= 0:
            if reset:  # an abortive close: the peer sees a reset, not an orderly end
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            with self.io:
                self.sock.close()
            self.record(event="closed", reset=reset)
        self.release_devices()
        with self.changed:
            self.changed.notify_all()
        return False


class FakeServer:
    """Importable form: FakeServer(script={...}, record="rec.jsonl").start() -> port; stop()."""

    def __init__(self, script=None, record=None, listen="127.0.0.1:0", connect=None,
                 tls_cert=None, tls_key=None, ca=None, require_client_cert=False,
                 max_seconds=60, accept_count=1, port_file=None, source=None):
        self.script = script or {}
        self.payload_limit = self.script.get("record_payload_limit")
        self.devices, self.device_types = None, set()
        if "devices" in self.script:  # imported here: copies of this file without it still run
            from device_service import HANDLED, DeviceService
            self.devices, self.device_types = DeviceService(self, self.script["devices"]), HANDLED
        self.on_message = {ktframes.type_number(key): actions
                           for key, actions in self.script.get("on_message", {}).items()}
        for actions in self.on_message.values():
            if any("wait_for" in action for action in actions):
                raise ValueError("wait_for cannot run in on_message: it would wait for itself")
        self.recorder = Recorder(record)
        self.listen_at = loopback_address(listen)
        self.connect_to = connect and loopback_address(connect)
        self.source = source and loopback_address(f"{source}:0")
        self.port_file, self.accept_count = port_file, accept_count
        self.deadline = time.monotonic() + max_seconds
        self.tls = None
        if tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(tls_cert, tls_key)
            if ca:
                self.tls.load_verify_locations(ca)
                required = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
                self.tls.verify_mode = required
        self.peers, self.port, self.listener = [], None, None
        self.done = threading.Event()

    def remaining(self):
        return max(0.0, self.deadline - time.monotonic())

    def start(self):
        """Listens (or connects out) and serves on a background thread; returns the bound port."""
        if self.connect_to:
            sock = socket.create_connection(self.connect_to, timeout=min(10, self.remaining()),
                                            source_address=self.source)
            self.port = self.connect_to[1]
            self.recorder.write(conn=1, event="connected", peer=list(sock.getpeername()[:2]))
            self.serve([sock])
        else:
            family = socket.AF_INET6 if ":" in self.listen_at[0] else socket.AF_INET
            self.listener = socket.socket(family, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(self.listen_at)
            self.listener.listen(8)
            self.port = self.listener.getsockname()[1]
            if self.port_file:
                temp = f"{self.port_file}.{os.getpid()}.tmp"
                with open(temp, "w") as out:
                    out.write(f"{self.port}\n")
                os.replace(temp, self.port_file)
            self.serve([])
        return self.port

    def serve(self, connected):
        def run():
            for sock in connected:
                self.add_peer(sock)
            while self.listener and len(self.peers) < self.accept_count and self.remaining() > 0:
                if select.select([self.listener], [], [], min(POLL * 4, self.remaining()))[0]:
                    sock, address = self.listener.accept()
                    self.recorder.write(conn=len(self.peers) + 1, event="accepted",
                                        peer=list(address[:2]))
                    self.add_peer(sock)
            if self.listener:
                self.listener.close()  # later connection attempts are refused
            for peer in self.peers:
                peer.thread.join(self.remaining() + 1)
            if self.remaining() <= 0:
                self.recorder.write(event="max-seconds")
            self.done.set()

        threading.Thread(target=run, daemon=True).start()

    def add_peer(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        peer = Peer(self, sock, len(self.peers) + 1)
        peer.thread = threading.Thread(target=peer.run, daemon=True)
        self.peers.append(peer)
        peer.thread.start()

    def wait(self, timeout=None):
        return self.done.wait(self.remaining() + 2 if timeout is None else timeout)

    def stop(self):
        self.deadline = time.monotonic()
        for peer in self.peers:
            peer.ended.set()
        self.wait(5)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--port-file")
    parser.add_argument("--record")
    parser.add_argument("--script")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--require-client-cert", action="store_true")
    parser.add_argument("--connect")
    parser.add_argument("--source", help="the loopback address to connect from")
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--accept-count", type=int, default=1)
    args = parser.parse_args(argv)
    if args.tls and not (args.cert and args.key):
        parser.error("--tls needs --cert and --key")
    if args.require_client_cert and not args.ca:
        parser.error("--require-client-cert needs --ca")
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as source:
            script = json.load(source)
    try:
        server = FakeServer(script, args.record, args.listen, args.connect,
                            args.cert if args.tls else None, args.key, args.ca,
                            args.require_client_cert, args.max_seconds, args.accept_count,
                            args.port_file, args.source)
        server.start()
    except (OSError, ValueError) as error:
        print(f"fake_server: {error}", file=sys.stderr)
        return 1
    server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
