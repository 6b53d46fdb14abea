#!/usr/bin/python3
"""The server crowd of server_crowd.py, each server of which, once logged in and done with its
reports, floods the client with USB transfer acknowledgements for endpoints of devices it never
bound to the client: loopback only, every wait bounded, one process and one thread for all.

usage: ack_crowd.py --connect PORT --count N --record PATH [--first N] [--devices K]
       [--ack-bytes B] [--max-seconds S]   (server_crowd.py's options, and --ack-bytes)

The acknowledgements take turns: MSG_CLEAR_HALT_ACK and MSG_ABORT_ENDPOINT_ACK (which the client
queues for its driver) and MSG_BULK_INT_TRANSFER_ACK (which it may answer on the spot), each of
B payload bytes (default 73,000, all zero, so that each travels as a small LZ4 frame), for
device 1 to K (K at least 1), sent as fast as the client reads them. The record gets, besides
server_crowd.py's events, {"conn": N, "event": "flooding"} once a server begins to flood.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktframes  # noqa: E402
import server_crowd  # noqa: E402

TYPES = ("MSG_CLEAR_HALT_ACK", "MSG_ABORT_ENDPOINT_ACK", "MSG_BULK_INT_TRANSFER_ACK")
BATCH = 255           # acknowledgements added to a server's outbox at a time
LOW_WATER = 1 << 16   # the outbox is topped up below this many bytes


class AckCrowd(server_crowd.Crowd):
    def __init__(self, args):
        super().__init__(args)
        frames = []
        for i in range(BATCH):
            name = TYPES[i % len(TYPES)]
            message = ktframes.build_message(name, {
                "payloadLength": args.ack_bytes, "deviceAddress": 1 + i % max(1, args.devices),
                "requestTag": i + 1})
            frames.append(ktframes.encode_frame(message, True))
        self.batch = b"".join(frames)

    def on_message(self, sock, state, type_):
        if type_ == ktframes.NUMBERS["MSG_LOGIN"] and "login" not in state:
            state["flooding"] = True
            self.record(conn=state["number"], event="flooding")
        super().on_message(sock, state, type_)

    def on_writable(self, sock, state):
        if state.get("flooding") and state["connected"] and len(state["outbox"]) < LOW_WATER:
            state["outbox"] += self.batch
        super().on_writable(sock, state)


def main(argv=None):
    return server_crowd.main(
        argv, AckCrowd,
        lambda parser: parser.add_argument("--ack-bytes", type=int, default=73000), __doc__)


if __name__ == "__main__":
    sys.exit(main())
