"""Two network namespaces joined by a veth pair, and avahi-daemon publishing services in one of
them: a real multicast DNS responder whose queries and answers never reach this machine's own
network. Shared by the multicast DNS tests and the black-box tests.
"""

import itertools
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
AVAHI = HERE / "avahi"
RESPONDER_IF, CLIENT_IF = "ktmdns0", "ktmdns1"  # must match allow-interfaces in the config
RESPONDER_ADDRESS, CLIENT_ADDRESS = "10.231.7.1", "10.231.7.2"
_run_ids = itertools.count()


def sh(*args, timeout=15, check=True):
    return subprocess.run(args, check=check, timeout=timeout, capture_output=True, text=True)


def require_namespace_tools():
    missing = [tool for tool in ("ip", "unshare", "avahi-daemon") if shutil.which(tool) is None]
    if missing:
        pytest.fail(f"missing {', '.join(missing)}: run scripts/install-deps.sh")
    if os.geteuid() != 0:
        pytest.fail("network namespaces need root")


@pytest.fixture
def namespaces():
    """Two fresh network namespaces joined by a veth pair; removed again whatever happens."""
    require_namespace_tools()
    tag = f"{os.getpid()}-{next(_run_ids)}"
    responder, client = f"ktmdns-r-{tag}", f"ktmdns-c-{tag}"
    made = []
    try:
        for name in (responder, client):
            sh("ip", "netns", "add", name)
            made.append(name)
        # Created inside the responder's namespace, the peer end moved straight into the
        # client's: neither end is ever an interface of this host.
        sh("ip", "-n", responder, "link", "add", RESPONDER_IF, "type", "veth",
           "peer", "name", CLIENT_IF, "netns", client)
        for name, interface, address in ((responder, RESPONDER_IF, RESPONDER_ADDRESS),
                                          (client, CLIENT_IF, CLIENT_ADDRESS)):
            sh("ip", "-n", name, "addr", "add", f"{address}/24", "dev", interface)
            sh("ip", "-n", name, "link", "set", "lo", "up")
            sh("ip", "-n", name, "link", "set", interface, "up")
            sh("ip", "-n", name, "route", "add", "224.0.0.0/4", "dev", interface)
        yield responder, client
    finally:
        for name in reversed(made):
            sh("ip", "netns", "del", name, check=False)


def wait_for_lines(log_path, process, needles, limit):
    """Waits until every needle appears in the log; False when the daemon died or time ran out."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        text = log_path.read_text(errors="replace") if log_path.exists() else ""
        if all(text.count(needle) >= count for needle, count in needles):
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.1)
    return False


@pytest.fixture
def avahi(namespaces, tmp_path):
    """Starts avahi-daemon in the responder's namespace publishing the given service files. It
    runs in its own mount namespace, so that its service folder and runtime folder are the
    test's, not the host's. Stopped at the end of the test."""
    responder, _ = namespaces
    processes = []

    def start(*service_files):
        services = tmp_path / f"services{len(processes)}"
        services.mkdir()
        for name in service_files:
            shutil.copy(AVAHI / name, services / name)
        log_path = tmp_path / f"avahi{len(processes)}.log"
        script = (
            "set -e; mount -t tmpfs ktmdns-run /run; mkdir -p /run/avahi-daemon; "
            f"mount --bind '{services}' /etc/avahi/services; "
            f"exec avahi-daemon -f '{AVAHI / 'avahi-daemon.conf'}' --no-drop-root --no-chroot "
            "--no-rlimits --no-proc-title --debug"
        )
        with open(log_path, "w") as log:
            process = subprocess.Popen(
                ["ip", "netns", "exec", responder, "unshare", "--mount", "--propagation",
                 "private", "sh", "-c", script],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        processes.append(process)
        ready = wait_for_lines(log_path, process,
                               [("successfully established", len(service_files))], 30)
        assert ready, "avahi-daemon did not publish the services:\n" + log_path.read_text()

    try:
        yield start
    finally:
        for process in processes:
            # The daemon sends its goodbye packets before it exits; killed if that takes long.
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)


