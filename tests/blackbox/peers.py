"""Test peers run inside a sandbox: the fake USB server and a throw-away PKI."""
import json
import subprocess
from pathlib import Path

from sandbox import copy_into

TESTS = Path(__file__).resolve().parent.parent
PEERS = TESTS / "peers"
PKI_SCRIPT = TESTS / "link/support/make_test_pki.sh"


def make_pki(folder: Path) -> Path:
    """CA, server and client certificates in `folder`/pki (fresh for every call)."""
    target = folder / "pki"
    subprocess.run(["bash", str(PKI_SCRIPT), str(target)], check=True, capture_output=True,
                   timeout=60)
    return target


class FakeServer:
    """The fake USB server listening on the sandbox's loopback."""

    def __init__(self, sandbox, script=None, tls=None, name="server", max_seconds=60):
        self.sandbox = sandbox
        self.name = name
        peers = sandbox.work / "peers"
        peers.mkdir(exist_ok=True)
        for file in ("fake_server.py", "ktframes.py", "device_service.py", "usbdevice.py"):
            copy_into(peers, PEERS / file)
        self.record = sandbox.work / f"{name}.jsonl"
        self.port_file = sandbox.work / f"{name}.port"
        argv = ["/usr/bin/python3", str(peers / "fake_server.py"), "--listen", "127.0.0.1:0",
                "--port-file", str(self.port_file), "--record", str(self.record),
                "--max-seconds", str(max_seconds), "--accept-count", "5"]
        if script is not None:
            script_file = sandbox.work / f"{name}-script.json"
            script_file.write_text(json.dumps(script))
            argv += ["--script", str(script_file)]
        if tls is not None:
            argv += ["--tls", "--cert", str(tls / "server.crt"), "--key", str(tls / "server.key")]
        self.process = sandbox.start_process(argv, name)
        if not sandbox.wait_for(self.port_file.exists, timeout=10):
            raise RuntimeError("fake server did not start: " +
                               (sandbox.work / f"{name}.err").read_text())
        self.port = int(self.port_file.read_text().strip())

    def records(self):
        if not self.record.exists():
            return []
        text = self.record.read_text()
        # Complete lines only: the server may be writing the last one right now.
        complete = text[:text.rfind("\n") + 1]
        return [json.loads(line) for line in complete.splitlines() if line]

    def received(self, type_name):
        return [r for r in self.records() if r.get("dir") == "rx" and r.get("typeName") == type_name]

    def events(self, name):
        return [r for r in self.records() if r.get("event") == name]

    def wait_for_received(self, type_name, count=1, timeout=10):
        return self.sandbox.wait_for(lambda: len(self.received(type_name)) >= count, timeout)


def client_args_for(sandbox, server, extra_config=""):
    """Arguments of a client whose manual server list holds `server` (auto-find off), logging to
    the sandbox's k.log; `extra_config` is appended to its configuration file k.ini."""
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n{extra_config}")
    return ["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")]


def start_served_client(sandbox, script, extra_config=""):
    """A fake server run with `script` and a client started for it (see client_args_for); the
    server, the client, and the client's configuration and log files."""
    server = FakeServer(sandbox, script=script)
    client = sandbox.start(client_args_for(sandbox, server, extra_config))
    return server, client, sandbox.work / "k.ini", sandbox.work / "k.log"
