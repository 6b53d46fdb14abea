"""Test peers run inside a sandbox: the fake USB server and a throw-away PKI."""
import json
import subprocess
from pathlib import Path

from sandbox import copy_into

TESTS = Path(__file__).resolve().parent.parent
PEERS = TESTS / "peers"
PKI_SCRIPT = TESTS / "link/support/make_test_pki.sh"
# How long a peer lives at most: a hang guard for whatever leaves it behind (the sandbox ends it
# with its test). A test that outlives its peer fails for no fault of the client's, as a busy
# machine can make a test of a minute last several.
PEER_SECONDS = 600


def make_pki(folder: Path) -> Path:
    """CA, server and client certificates in `folder`/pki (fresh for every call)."""
    target = folder / "pki"
    subprocess.run(["bash", str(PKI_SCRIPT), str(target)], check=True, capture_output=True,
                   timeout=60)
    return target


def copy_peers(sandbox, *files):
    """Copies the named files of tests/peers into the sandbox's folder "peers"; returns it."""
    peers = sandbox.work / "peers"
    peers.mkdir(exist_ok=True)
    for file in files:
        copy_into(peers, PEERS / file)
    return peers


def read_records(path):
    """The JSON lines a peer wrote to `path` so far ([] before it exists). Complete lines only:
    the peer may be writing the last one right now."""
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line]


def script_and_tls_arguments(sandbox, name, script, tls):
    """The fake server's options for `script` (written to a file beside the test's) and for
    serving TLS with the certificates of `tls` (a make_pki folder); either may be None."""
    arguments = []
    if script is not None:
        script_file = sandbox.work / f"{name}-script.json"
        script_file.write_text(json.dumps(script))
        arguments += ["--script", str(script_file)]
    if tls is not None:
        arguments += ["--tls", "--cert", str(tls / "server.crt"), "--key", str(tls / "server.key")]
    return arguments


class FakeServer:
    """The fake USB server listening on the sandbox's loopback."""

    def __init__(self, sandbox, script=None, tls=None, name="server", max_seconds=PEER_SECONDS,
                 listen="127.0.0.1:0"):
        self.sandbox = sandbox
        self.name = name
        peers = copy_peers(sandbox, "fake_server.py", "ktframes.py", "device_service.py",
                           "usbdevice.py")
        self.record = sandbox.work / f"{name}.jsonl"
        self.port_file = sandbox.work / f"{name}.port"
        argv = ["/usr/bin/python3", str(peers / "fake_server.py"), "--listen", listen,
                "--port-file", str(self.port_file), "--record", str(self.record),
                "--max-seconds", str(max_seconds), "--accept-count", "5"]
        argv += script_and_tls_arguments(sandbox, name, script, tls)
        self.process = sandbox.start_process(argv, name)
        if not sandbox.wait_for(self.port_file.exists, timeout=10):
            raise RuntimeError("fake server did not start: " +
                               (sandbox.work / f"{name}.err").read_text())
        self.port = int(self.port_file.read_text().strip())

    def records(self):
        return read_records(self.record)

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


def connect_back(sandbox, port, tls=None, name="server", source="127.0.0.1", script=None,
                 max_seconds=PEER_SECONDS):
    """The fake server in reverse mode: from `source` (a loopback address) it connects to the
    client's listener on `port` (serving TLS with the certificates of `tls`, a make_pki folder,
    when given), running `script` (see tests/peers/README.md). Returns the file it records to."""
    peers = copy_peers(sandbox, "fake_server.py", "ktframes.py")
    record = sandbox.work / f"{name}.jsonl"
    argv = ["/usr/bin/python3", str(peers / "fake_server.py"), "--connect", f"127.0.0.1:{port}",
            "--source", source, "--record", str(record), "--max-seconds", str(max_seconds)]
    argv += script_and_tls_arguments(sandbox, name, script, tls)
    sandbox.start_process(argv, name)
    return record


def log_text(sandbox):
    """What the client has written to the sandbox's k.log so far ("" before it exists)."""
    path = sandbox.work / "k.log"
    return path.read_text(errors="replace") if path.exists() else ""
