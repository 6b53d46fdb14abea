"""What the tests of a server that sends far more than any real one share: the fake server's
device shows, the server is told when to begin (its script waits for a custom event), and the
control interface is timed while the client handles the flood."""
import time


def wait_until_listed(sandbox, address, timeout=20):
    """True once DEVICE INFO describes the device at `address` ("host.7")."""
    return sandbox.wait_for(
        lambda: sandbox.run(["-t", f"DEVICE INFO,{address}"], timeout=10).stdout
        .startswith(f"ADDRESS: {address}\n"), timeout=timeout, interval=0.2)


def tell_server(sandbox, address, word):
    """Sends `word` to the server of the device at `address` as a custom event; the client
    answers OK."""
    asked = sandbox.run(["-t", f"CUSTOM EVENT,{address},{word}"], timeout=10)
    assert (asked.returncode, asked.stdout) == (0, "OK\n"), asked


class VersionProbe:
    """Asks the client VERSION; keeps every distinct reply and the slowest answer's seconds."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.slowest = 0
        self.replies = set()

    def ask(self):
        began = time.monotonic()
        version = self.sandbox.run(["-t", "VERSION"], timeout=20)
        self.slowest = max(self.slowest, time.monotonic() - began)
        self.replies.add((version.returncode, version.stdout))
