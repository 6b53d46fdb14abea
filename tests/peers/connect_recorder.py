"""Listens on TCP ports (IPv6 dual-stack, all addresses of its namespace) and records every
connection it accepts, then closes it. For tests that must see whether a client dialled.

    /usr/bin/python3 connect_recorder.py --ports 17701,17702 --record FILE [--max-seconds 60]

Record: one JSON line per connection ({"port": listening port, "peer": address}); a line
{"event": "listening"} once every port listens. Exit code 0, 1 when a port cannot be bound.
"""
import argparse
import json
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ports", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--max-seconds", type=float, default=60)
    options = parser.parse_args()
    listeners = {}
    try:
        for port in (int(p) for p in options.ports.split(",")):
            listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            listener.bind(("::", port))
            listener.listen(16)
            listeners[listener] = port
    except OSError as error:
        print(f"connect_recorder: {error}", file=sys.stderr)
        return 1
    with open(options.record, "a") as record:
        record.write(json.dumps({"event": "listening"}) + "\n")
        record.flush()
        end = time.monotonic() + options.max_seconds
        while time.monotonic() < end:
            ready, _, _ = select.select(list(listeners), [], [],
                                        min(1.0, max(0.0, end - time.monotonic())))
            for listener in ready:
                connection, peer = listener.accept()
                connection.close()
                record.write(json.dumps({"port": listeners[listener], "peer": peer[0]}) + "\n")
                record.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
