"""Peers that connect to a TLS listener and stall the handshake: "silent" ones never send a
byte, "trickle" ones send the start of a TLS record one byte a second, never finishing it,
"onebyte" ones send its first byte (0x16) once the handshake began and then nothing. Each
peer connects from a loopback source address of its own choosing; with --reconnect it connects
again as soon as the listener closed it.

    /usr/bin/python3 stalling_peers.py --connect 127.0.0.1:PORT --record FILE
        --peer silent:127.0.0.2 --peer trickle:127.0.0.5 --peer silent:127.0.0.9*6
        --peer onebyte:127.0.1.1*4
        [--reconnect] [--start-file FILE] [--max-seconds 30]

With --start-file the peers connect only once FILE exists, so that a test can start the process
early and have its peers come at a moment of the test's choosing.

Record: one JSON line per event, {"peer": n, "source": address, "event": "connected" |
"handshake-began" (the first bytes from the listener arrived) | "talked" (a trickle or onebyte
peer sent its first byte) | "closed" (by the listener; "began": whether a handshake had begun) |
"connect-failed"}. Every wait is bounded by --max-seconds; exit code 0, 2 on bad options.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time

TRICKLE = bytes([0x16, 0x03, 0x03, 0x40, 0x00]) + bytes(64)  # a record header, then its body


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a")
        self.lock = threading.Lock()

    def write(self, **fields):
        with self.lock:
            self.file.write(json.dumps(fields) + "\n")
            self.file.flush()


def run_peer(number, mode, source, target, reconnect, end, record):
    while time.monotonic() < end:
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((source, 0))
            sock.settimeout(max(0.1, min(5.0, end - time.monotonic())))
            sock.connect(target)
        except OSError:
            record.write(peer=number, source=source, event="connect-failed")
            time.sleep(0.1)
            continue
        record.write(peer=number, source=source, event="connected")
        began, sent, next_byte = False, 0, time.monotonic()
        while time.monotonic() < end:
            wait = max(0.0, min(0.1, end - time.monotonic()))
            readable, _, _ = select.select([sock], [], [], wait)
            if readable:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    record.write(peer=number, source=source, event="closed", began=began)
                    break
                if not began:
                    began = True
                    record.write(peer=number, source=source, event="handshake-began")
            wanted = len(TRICKLE) if mode == "trickle" else 1 if mode == "onebyte" else 0
            if began and sent < wanted and time.monotonic() >= next_byte:
                try:
                    sock.send(TRICKLE[sent:sent + 1])
                except OSError:
                    pass
                sent += 1
                if sent == 1:
                    record.write(peer=number, source=source, event="talked")
                next_byte = time.monotonic() + 1.0
        sock.close()
        if not reconnect:
            return


def wait_for_file(path, end):
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--peer", action="append", default=[])
    parser.add_argument("--reconnect", action="store_true")
    parser.add_argument("--start-file")
    parser.add_argument("--max-seconds", type=float, default=30)
    options = parser.parse_args()
    host, _, port = options.connect.rpartition(":")
    peers = []
    for spec in options.peer:
        mode, _, rest = spec.partition(":")
        source, _, count = rest.partition("*")
        if mode not in ("silent", "trickle", "onebyte") or not source:
            print(f"stalling_peers: bad --peer {spec}", file=sys.stderr)
            return 2
        peers += [(mode, source)] * int(count or 1)
    record = Recorder(options.record)
    end = time.monotonic() + options.max_seconds
    if options.start_file:
        wait_for_file(options.start_file, end)
    threads = [threading.Thread(target=run_peer, daemon=True,
                                args=(n, mode, source, (host, int(port)), options.reconnect, end,
                                      record))
               for n, (mode, source) in enumerate(peers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(0.0, end - time.monotonic()) + 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
