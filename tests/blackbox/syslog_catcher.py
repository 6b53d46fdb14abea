"""Receives syslog datagrams on a Unix socket and appends each as one line to a file.

usage: syslog_catcher.py SOCKET_PATH OUTPUT_FILE
Runs until killed; creates SOCKET_PATH, then touches OUTPUT_FILE to say it is ready.
"""
import os
import socket
import sys


def main():
    path, output = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(path)
    os.chmod(path, 0o666)
    with open(output, "ab", buffering=0) as out:
        while True:
            data = receiver.recv(65536)
            out.write(data.replace(b"\n", b"\\n") + b"\n")


if __name__ == "__main__":
    main()
