"""A canned IPC responder: answers one request on the client's FIFO pair, then exits.

usage: ipc_stub.py REPLY RECORD_FILE
Writes the request it read into RECORD_FILE.
"""
import os
import sys

REQUEST = "/tmp/ktclient"
RESPONSE = "/tmp/ktclient_response"


def main():
    reply, record = sys.argv[1], sys.argv[2]
    for path in (REQUEST, RESPONSE):
        if not os.path.exists(path):
            os.mkfifo(path, 0o600)
    with open(REQUEST, "rb") as request:
        data = request.read(65534)
    with open(record, "wb") as out:
        out.write(data)
    with open(RESPONSE, "wb") as response:
        response.write(reply.encode() + b"\x01")


if __name__ == "__main__":
    main()
