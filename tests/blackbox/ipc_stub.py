"""A canned IPC responder: answers one request on the client's FIFO pair, then exits.

usage: ipc_stub.py REPLY RECORD_FILE [RELEASE_FILE]
Writes the request it read into RECORD_FILE; with RELEASE_FILE, answers only once that file
exists (60 s at most).
"""
import os
import sys
import time

REQUEST = "/tmp/ktclient"
RESPONSE = "/tmp/ktclient_response"


def main():
    reply, record = sys.argv[1], sys.argv[2]
    for path in (REQUEST, RESPONSE):
        if not os.path.exists(path):
            os.mkfifo(path, 0o600)
    with open(REQUEST, "rb") as request:
        data = request.read(65534)
    with open(record + ".part", "wb") as out:
        out.write(data)
    os.rename(record + ".part", record)
    if len(sys.argv) > 3:
        deadline = time.monotonic() + 60
        while not os.path.exists(sys.argv[3]) and time.monotonic() < deadline:
            time.sleep(0.005)
    with open(RESPONSE, "wb") as response:
        response.write(reply.encode() + b"\x01")


if __name__ == "__main__":
    main()
