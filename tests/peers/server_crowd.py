#!/usr/bin/python3
"""Many fake USB servers at once, each connecting back to the client from a loopback address of
its own, in an address prefix (/24) of its own (server N from 127.a.b.1, a.b being N in base
256), or with --shared-prefix all from one /24 (127.0.0.2, 127.0.0.3, ...), or with --ipv6 P
from the IPv6 address P:N::1 (P the first three groups: each server in a /64 of its own, all in
the /48 P::/48; the test adds these addresses to the network namespace's loopback interface) to
[::1]: loopback only, every wait bounded, one process and one thread for all of them.

usage: server_crowd.py --connect PORT --count N --record PATH [--first N] [--devices K]
       [--pong-bytes B] [--flood-rounds R] [--list-again] [--shared-prefix | --ipv6 P]
       [--bombs N [--bomb-type NAME] [--bombs-before-hello]] [--tls CERT KEY] [--churn]
       [--max-seconds S]

Each connection waits for the client's MSG_LOGIN, sends a hello of its own (serverName
"Crowd N", hostname "crowdN", serverSerial ending in N, N counted from --first), then K device
reports (addresses 1 to K, product "Dev"), then, with --pong-bytes, one MSG_PONG whose payload
of B zero bytes travels as one small LZ4 frame, and then one more report of device 1 with product
"Last": once the client lists that, it has read everything before it. With --flood-rounds, each
connection then sends R rounds of what makes a client log (FLOOD_HELP below), one round whenever
the last has left, and after them a report of device 1 with product "Flooded". With --bombs, N
frames of some 200 KB that each expand to a 50 MiB message of --bomb-type (default
MSG_REMOTE_EXEC_RESPONSE, zero payload) follow the hello, or precede it with
--bombs-before-hello. With --tls the connections are TLS, this side the server (certificate
CERT, key KEY). Pings are answered. A MSG_CLIENT_READY after the first asks for the device list
again: with --list-again the K reports and the "Last" one are sent again. With --churn each
server leaves as soon as all of that has left (it ends its stream, shutting its sending side
down, and drops whatever comes until the client closes the connection) and connects again at
once, over and over (and so does one the client closed): a server that logs in and goes. The
record gets one JSON line per event:
{"conn": N, "event": "connected" | "login" | "sent" | "asked-again" | "flooded" | "closed" |
"left" | "connect-failed" | "no-login"} ("flooded" once the last round has left, "closed" when
the client ended the connection, "left" when a churning server ended its stream, "no-login"
when 10 s after the connect it had neither sent MSG_LOGIN nor closed), and {"event":
"max-seconds"} at the end. At most 8 connections wait for the client at a time.
"""
import argparse
import collections
import errno
import json
import os
import selectors
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktframes  # noqa: E402

LOGIN_TIMEOUT = 10  # from the connect on
WAITING = 8
BOMB_BYTES = 50 << 20  # what each bomb expands to, the largest message a client takes
FLOOD_HELP = ("rounds of: an alert and a message of 64 KiB (texts with control characters), a "
              "message of a type without a handler (200 + round %% 50), a status acknowledgement "
              "without its status, a text reply longer than any server may send (70000 bytes) "
              "and a port power result")
FLOOD_TEXT = ("Crowd alert \x07 " * 4700)[:65536]


def address_of(number, shared_prefix, ipv6=None):
    """Server N's address: 127.a.b.1 (one /24 each), with `shared_prefix` the N-th from 127.0.0.2
    on, with `ipv6` (three groups) the address `ipv6`:N::1 (one /64 each)."""
    if ipv6:
        return f"{ipv6}:{number:x}::1"
    if shared_prefix:
        return f"127.0.0.{number + 1}"
    return f"127.{number // 256}.{number % 256}.1"


class Crowd:
    def __init__(self, args):
        self.args = args
        self.record_file = open(args.record, "w", encoding="utf-8")
        self.selector = selectors.DefaultSelector()
        self.start = time.monotonic()
        self.deadline = self.start + args.max_seconds
        self.pong = ktframes.encode_frame(ktframes.encode_message("MSG_PONG"), False)
        self.big_pong = None
        self.bomb = None
        self.tls = None
        if args.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*args.tls)
        self.flood = [ktframes.encode_frame(message, True) for message in (
            ktframes.build_message("MSG_SERVER_ALERT", {"text": FLOOD_TEXT}),
            ktframes.build_message("MSG_SERVER_MESSAGE", {"key": FLOOD_TEXT}),
            ktframes.encode_message("MSG_UNBIND_ACK"),
            ktframes.build_message("MSG_SERVER_TEXT_REPLY", {"text": "t" * 70000}),
            ktframes.build_message("MSG_POWER_PORT_ACK", {"result": 1}))]

    def record(self, **entry):
        entry["t"] = round(time.monotonic() - self.start, 4)
        self.record_file.write(json.dumps(entry) + "\n")
        self.record_file.flush()

    def device_frames(self, product, addresses):
        template = ktframes.build_message("MSG_DEVICE_INFO",
                                          {"address": 0, "state": 1, "product": product})
        frames = []
        for address in addresses:
            message = bytearray(template)
            message[165:169] = address.to_bytes(4, "little")
            frames.append(ktframes.encode_frame(bytes(message), False))
        return b"".join(frames)

    def after_login(self, number):
        hello = ktframes.build_message("MSG_SERVER_HELLO", {
            "serverName": f"Crowd {number}", "hostname": f"crowd{number}",
            "serverSerial": f"00000000-0000-0000-0000-{number:012x}",
            "connectionUUID": f"{number:032x}"})
        data = [ktframes.encode_frame(hello, False), self.devices]
        if self.args.bombs:
            if self.bomb is None:
                message = ktframes.encode_message(self.args.bomb_type,
                                                  bytes(BOMB_BYTES - ktframes.HEADER_SIZE))
                self.bomb = ktframes.encode_frame(message, True)
            at = 0 if self.args.bombs_before_hello else 1
            data[at:at] = [self.bomb] * self.args.bombs
        if self.args.pong_bytes:
            if self.big_pong is None:
                big = ktframes.encode_message("MSG_PONG", bytes(self.args.pong_bytes))
                self.big_pong = ktframes.encode_frame(big, True)
            data.append(self.big_pong)
        data.append(self.last)
        return b"".join(data)

    def open_more(self):
        """Opens connections while fewer than WAITING wait for the client: more would overflow
        the listener's queue, where a connection can stay unseen while this side takes it for
        open (the client speaks first, so nothing would ever show it)."""
        while self.todo and self.waiting < WAITING:
            number = self.todo.popleft()
            family, target = ((socket.AF_INET6, "::1") if self.args.ipv6
                              else (socket.AF_INET, "127.0.0.1"))
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.bind((address_of(number, self.args.shared_prefix, self.args.ipv6), 0))
            sock.setblocking(False)
            result = sock.connect_ex((target, self.args.connect))
            if result not in (0, errno.EINPROGRESS):
                self.record(conn=number, event="connect-failed", error=os.strerror(result))
                sock.close()
                if self.args.churn:
                    self.todo.append(number)
                    break  # tried again on the next round
                continue
            state = {"number": number, "connected": False, "inbox": bytearray(),
                     "outbox": bytearray(), "since": time.monotonic(), "waiting": True}
            self.waiting += 1
            self.selector.register(sock, selectors.EVENT_WRITE, state)

    def done_waiting(self, state):
        if state.pop("waiting", False):
            self.waiting -= 1

    def close(self, sock, state, event, **details):
        self.done_waiting(state)
        self.selector.unregister(sock)
        sock.close()
        self.record(conn=state["number"], event=event, **details)
        if self.args.churn and not state.get("left"):
            self.todo.append(state["number"])

    def leave(self, sock, state):
        """Ends this side's stream and comes again at once; the old connection is read from (and
        what comes dropped) until the client closes it."""
        state["left"] = True
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.record(conn=state["number"], event="left")
        self.todo.append(state["number"])
        self.selector.modify(sock, selectors.EVENT_READ, state)

    def start_tls(self, sock, state):
        """Wraps the connected socket (this side the TLS server); the handshake goes on as the
        socket becomes ready."""
        self.selector.unregister(sock)
        wrapped = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        state["handshaking"] = True
        self.selector.register(wrapped, selectors.EVENT_READ | selectors.EVENT_WRITE, state)
        self.handshake(wrapped, state)

    def handshake(self, sock, state):
        try:
            sock.do_handshake()
        except ssl.SSLWantReadError:
            return self.selector.modify(sock, selectors.EVENT_READ, state)
        except ssl.SSLWantWriteError:
            return self.selector.modify(sock, selectors.EVENT_WRITE, state)
        except OSError as error:
            return self.close(sock, state, "closed", error=str(error))
        state["handshaking"] = False
        self.selector.modify(sock, selectors.EVENT_READ, state)

    def flood_round(self, state):
        """The next round of the flood, or b"" when none is left."""
        done = state.get("rounds_sent", 0)
        if "login" not in state or done >= self.args.flood_rounds:
            return b""
        state["rounds_sent"] = done + 1
        unhandled = ktframes.encode_frame(ktframes.encode_message(200 + done % 50), False)
        frames = self.flood + [unhandled]
        if done + 1 == self.args.flood_rounds:
            state["flooding_ends"] = True
            frames.append(self.device_frames("Flooded", [1]))
        return b"".join(frames)

    def on_writable(self, sock, state):
        if not state["connected"]:
            error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                return self.close(sock, state, "connect-failed", error=os.strerror(error))
            state["connected"] = True
            self.record(conn=state["number"], event="connected")
            if self.tls:
                return self.start_tls(sock, state)
        if state.get("handshaking"):
            return self.handshake(sock, state)
        if state["outbox"]:
            try:
                sent = sock.send(state["outbox"])
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                sent = 0
            except OSError:
                return self.close(sock, state, "closed")
            del state["outbox"][:sent]
        if not state["outbox"]:
            if state.get("sending"):
                state["sending"] = False
                self.record(conn=state["number"], event="sent")
                if self.args.churn and not state.get("left"):
                    return self.leave(sock, state)
            if state.pop("flooding_ends", False):
                self.record(conn=state["number"], event="flooded")
            state["outbox"] += self.flood_round(state)
        if state["outbox"]:
            self.selector.modify(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, state)
        else:
            self.selector.modify(sock, selectors.EVENT_READ, state)

    def on_readable(self, sock, state):
        if state.get("handshaking"):
            return self.handshake(sock, state)
        while True:
            try:
                chunk = sock.recv(1 << 16)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            except OSError:
                chunk = b""
            if not chunk:
                return self.close(sock, state, "closed")
            self.take(sock, state, chunk)
            # A TLS record read whole may hold more than was asked for: nothing would signal it.
            if sock.fileno() < 0 or not isinstance(sock, ssl.SSLSocket) or not sock.pending():
                return

    def take(self, sock, state, chunk):
        inbox = state["inbox"]
        inbox += chunk
        while len(inbox) >= ktframes.FRAME_HEADER.size:
            compressed, size = ktframes.FRAME_HEADER.unpack_from(inbox)
            end = ktframes.FRAME_HEADER.size + (compressed or size)
            if len(inbox) < end:
                break
            body = bytes(inbox[ktframes.FRAME_HEADER.size:end])
            del inbox[:end]
            message = ktframes.lz4.block.decompress(body, uncompressed_size=size) \
                if compressed else body
            self.on_message(sock, state, message[0])

    def on_message(self, sock, state, type_):
        if state.get("left"):
            return
        if type_ == ktframes.NUMBERS["MSG_LOGIN"] and "login" not in state:
            state["login"] = True
            self.done_waiting(state)
            self.record(conn=state["number"], event="login")
            state["outbox"] += self.after_login(state["number"])
            state["sending"] = True
        elif type_ == ktframes.NUMBERS["MSG_PING"]:
            state["outbox"] += self.pong
        elif type_ == ktframes.NUMBERS["MSG_CLIENT_READY"]:
            state["ready"] = state.get("ready", 0) + 1
            if state["ready"] > 1:
                self.record(conn=state["number"], event="asked-again")
                if self.args.list_again:
                    state["outbox"] += self.devices + self.last
                    state["sending"] = True
        if state["outbox"]:
            self.selector.modify(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, state)

    def run(self):
        self.devices = self.device_frames("Dev", range(1, self.args.devices + 1))
        self.last = self.device_frames("Last", [1])
        self.todo = collections.deque(range(self.args.first, self.args.first + self.args.count))
        self.waiting = 0
        while time.monotonic() < self.deadline:
            self.open_more()
            for key, events in self.selector.select(timeout=0.2):
                sock, state = key.fileobj, key.data
                if events & selectors.EVENT_READ and sock.fileno() >= 0:
                    self.on_readable(sock, state)
                if events & selectors.EVENT_WRITE and sock.fileno() >= 0:
                    self.on_writable(sock, state)
            now = time.monotonic()
            for key in list(self.selector.get_map().values()):
                state = key.data
                if state.get("waiting") and now - state["since"] > LOGIN_TIMEOUT:
                    self.close(key.fileobj, state, "no-login")
        self.record(event="max-seconds")


def main(argv=None, crowd=Crowd, more_arguments=None, description=__doc__):
    """Runs `crowd` (a Crowd class); `more_arguments` adds its own to the parser."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--connect", type=int, required=True, help="the client's port")
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--record", required=True)
    parser.add_argument("--devices", type=int, default=0)
    parser.add_argument("--pong-bytes", type=int, default=0)
    parser.add_argument("--flood-rounds", type=int, default=0, help=FLOOD_HELP)
    parser.add_argument("--list-again", action="store_true",
                        help="answer a later MSG_CLIENT_READY with the device reports again")
    parser.add_argument("--bombs", type=int, default=0)
    parser.add_argument("--bomb-type", default="MSG_REMOTE_EXEC_RESPONSE")
    parser.add_argument("--bombs-before-hello", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--shared-prefix", action="store_true")
    parser.add_argument("--ipv6", metavar="P", help="three groups of an IPv6 /48, e.g. fd00:1:2")
    parser.add_argument("--churn", action="store_true",
                        help="leave once everything has been sent, and come back at once")
    if more_arguments:
        more_arguments(parser)
    args = parser.parse_args(argv)
    last = args.first + args.count - 1
    if not 1 <= args.first or last > (254 if args.shared_prefix else 255 * 256):
        parser.error("the connections must fit 127.0.0.2 to 127.0.0.255, or 127.0.1.1 to "
                     "127.255.0.1")
    crowd(args).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
