#!/usr/bin/python3
"""A running ktclient holding the most devices all servers together may list (8,192: two
connect-back servers of the crowd peer with 4,096 each), in a private sandbox as the black-box
tests make one (root; tests/blackbox/sandbox.py). Once the client lists every device, the
command given after "--" runs inside the sandbox with two more arguments, the running client's pid
and its binary; its output is printed and its exit status returned. Run by
bench/control_reply_benchmark.

usage: device_cap_client.py KTCLIENT -- COMMAND...
"""
import os
import shlex
import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS / "blackbox"))

from peers import copy_peers  # noqa: E402
from sandbox import Sandbox, ktclient_binary  # noqa: E402

REVERSE_PORT = 17600
SERVERS = 2
DEVICES_PER_SERVER = 4096  # ServerRegistry::kMaxDevicesPerServer
SETTLE_SECONDS = 180
PEER_SECONDS = 3600


def log_text(sandbox):
    path = sandbox.work / "k.log"
    return path.read_text(errors="replace") if path.exists() else ""


def wait_for(predicate, what, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen within {seconds} s")
        time.sleep(0.5)


def devices_listed(sandbox):
    listed = sandbox.run(["-t", "LIST"], timeout=60)
    return listed.stdout.count("\n   --> ") if listed.returncode == 0 else 0


def start_client_at_device_cap(sandbox):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nReverseLookup=1\nSSLReverseLookup=0\n"
                      f"ReverseLookupPort={REVERSE_PORT}\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    wait_for(lambda: "ReverseLookupService listening" in log_text(sandbox),
             "the client's start", 60)
    peers = copy_peers(sandbox, "server_crowd.py", "ktframes.py")
    sandbox.start_process(
        ["/usr/bin/python3", str(peers / "server_crowd.py"), "--connect", str(REVERSE_PORT),
         "--count", str(SERVERS), "--devices", str(DEVICES_PER_SERVER), "--record",
         str(sandbox.work / "crowd.jsonl"), "--max-seconds", str(PEER_SECONDS)], "crowd")
    wait_for(lambda: devices_listed(sandbox) == SERVERS * DEVICES_PER_SERVER,
             f"{SERVERS * DEVICES_PER_SERVER} devices listed", SETTLE_SECONDS)
    return client


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    os.environ["KTCLIENT_BINARY"] = sys.argv[1]
    with Sandbox() as sandbox:
        client = start_client_at_device_cap(sandbox)
        words = sys.argv[3:] + [str(client.pid_in_namespace()), ktclient_binary()]
        command = " ".join(shlex.quote(word) for word in words)
        result = sandbox.run_shell(command, timeout=PEER_SECONDS)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
