"""Multicast DNS searches against a real responder.

Debian's avahi-daemon (no D-Bus, a fixed host name, static service files) publishes "_ktusb._tcp"
and "_ssl_ktusb._tcp" in one network namespace; mdns_probe runs both searches of the client in a
second one. The two are joined by a veth pair whose ends and addresses exist only inside them, so
every query and answer stays between the two namespaces, never on the machine's own network.

Needs root, iproute2, util-linux and avahi-daemon (scripts/install-deps.sh), and the probe's path
in MDNS_PROBE_BINARY (set by CTest).
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from mdns_namespaces import (  # noqa: E402,F401  (fixtures)
    RESPONDER_ADDRESS, avahi, namespaces, require_namespace_tools)


def require_tools():
    require_namespace_tools()
    probe = os.environ.get("MDNS_PROBE_BINARY", "")
    if not probe or not os.access(probe, os.X_OK):
        pytest.fail("MDNS_PROBE_BINARY does not name the built mdns_probe")
    return probe


def run_probe(client, *args, limit=40):
    probe = require_tools()
    result = subprocess.run(["ip", "netns", "exec", client, probe, *args],
                            capture_output=True, text=True, timeout=limit)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("DONE"), result.stdout + result.stderr
    found = set()
    for line in result.stdout.splitlines():
        if line.startswith("FOUND\t"):
            _, service, host, port, tls, key = line.split("\t")
            found.add((service, host, int(port), tls == "1", key))
    return found, result


def test_both_searches_find_their_server_with_address_port_and_key(namespaces, avahi):
    _, client = namespaces
    avahi("ktusb.service", "ssl_ktusb.service")
    started = time.monotonic()
    found, result = run_probe(client, "--timeout", "2", "--run-for", "15", "--expect", "2")
    assert found == {
        ("Bonjour", RESPONDER_ADDRESS, 17602, False, "SER-PLAIN-1"),
        ("Bonjour SSL", RESPONDER_ADDRESS, 17603, True, "SER-TLS-2"),
    }, result.stdout + result.stderr
    # One query and its one-shot answer suffice: the answer carries SRV, TXT and A together.
    assert time.monotonic() - started < 10


def test_server_without_txt_has_an_empty_key_and_an_unpublished_type_finds_nothing(
        namespaces, avahi):
    _, client = namespaces
    avahi("ktusb_nokey.service")
    # No --expect: both searches run until their silent seconds pass, and the probe waits longer.
    found, result = run_probe(client, "--timeout", "1", "--run-for", "4")
    assert found == {("Bonjour", RESPONDER_ADDRESS, 17604, False, "")}, result.stdout + result.stderr
