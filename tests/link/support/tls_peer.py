#!/usr/bin/python3
"""A TLS server peer on 127.0.0.1 for the transport's tests (Python's ssl module, so OpenSSL: a
peer independent of the client's mbedTLS). Prints "PORT <n>" once listening, serves one
connection, and ends by itself after --seconds at the latest.

  tls_peer.py --cert server.crt --key server.key MODE [--seconds N]

MODE: echo     handshake, then send back every byte received until the client ends
      sink     handshake, then neither read nor write
      silent   accept the TCP connection, but never answer the handshake
      trickle  accept, then send the start of a TLS record one byte a second (never completes)
      close    handshake, then close at once (close_notify)
"""
import argparse
import socket
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "sink", "silent", "trickle", "close"])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.seconds)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()

    if args.mode in ("silent", "trickle"):
        record = b"\x16\x03\x03\x3e\x80" + b"\x02" * 64  # a handshake record that never ends
        for byte in record:
            if time.monotonic() > deadline:
                break
            if args.mode == "trickle":
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    break
            time.sleep(1)
        return

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    conn.settimeout(max(0.1, deadline - time.monotonic()))
    tls = context.wrap_socket(conn, server_side=True)
    print("HANDSHAKE", flush=True)
    if args.mode == "close":
        tls.unwrap()
        tls.close()
    elif args.mode == "sink":
        time.sleep(max(0, deadline - time.monotonic()))
    else:
        while time.monotonic() < deadline:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)


if __name__ == "__main__":
    try:
        main()
    except (OSError, ssl.SSLError) as error:
        print("ERROR %s" % error, flush=True)
        sys.exit(1)
