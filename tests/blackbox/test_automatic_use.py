"""Automatic use at the fake server: which keys take a device reported free and when the use
request arrives; the AUTO USE commands write the keys to the configuration file, product id
first and in decimal, and LIST marks what they cover."""
import signal

import pytest

from peers import start_served_client
from sandbox import Sandbox

# The fake server's name and its emulated device: vendor 0x1234 (4660), product 0x5678 (22136).
DEVICE = "fake-server.22136.4660"


@pytest.fixture
def sandbox():
    """Used devices go to the FUSE fake vhci_hcd, which holds their streams as the kernel does: a
    stream that ended at once would release the device, and automatic use would take it again."""
    with Sandbox(fuse_vhci=True) as box:
        yield box


def start(sandbox, extra_config=""):
    server, client, config, _ = start_served_client(
        sandbox, {"hello": {"hostname": "benchhost"}, "devices": [{"address": 7}]}, extra_config)
    return server, client, config


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def seconds_to_use(server, timeout):
    """Seconds from the device's free report to the client's use request, or None."""
    if not server.wait_for_received("MSG_USE_DEVICE", timeout=timeout):
        return None
    records = server.records()
    reported = next(r["t"] for r in records
                    if r.get("dir") == "tx" and r.get("typeName") == "MSG_DEVICE_INFO")
    return server.received("MSG_USE_DEVICE")[0]["t"] - reported


@pytest.mark.parametrize("config, earliest, latest", [
    ("[AutoShare]\nAll=1\n", 0, 1),
    (f"[AutoShare]\n{DEVICE}.7=1\n", 0, 1),
    (f"[AutoShare]\n{DEVICE}=1\n", 0, 1),
    ("[AutoShare]\nfake-server.7=1\n", 0, 1),
    ("[AutoShare]\nfake-server=1\n", 0, 1),
    (f"[AutoShare]\nAll=1\n{DEVICE}=0\n", 0, 1),  # a "0" never vetoes a "1"
    ("[AutoShare]\nfake-server.4660.22136=1\n", None, None),  # vendor first: another device
    ("[AutoShare]\nAll=true\nfake-server=01\n", None, None),  # only the exact "1" counts
    ("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1x\n", 0.9, 3),
    ("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=-3\n", 0, 1),  # negative: at once
], ids=["all", "device_port", "device", "port", "server", "zero_never_vetoes",
        "vendor_first_is_another_key", "only_exact_one", "delay", "negative_delay"])
def test_a_device_reported_free_is_used_when_one_of_its_keys_is_on(sandbox, config, earliest,
                                                                   latest):
    server, client, _ = start(sandbox, config)
    try:
        if earliest is None:
            # Listed: the client has the report; a use at once would come well within 2 s.
            assert sandbox.wait_for(
                lambda: "(benchhost.7)" in sandbox.run(["-t", "LIST"], timeout=10).stdout,
                timeout=20, interval=0.2)
            assert seconds_to_use(server, timeout=2) is None, server.records()
            return
        waited = seconds_to_use(server, timeout=latest + 5)
        assert waited is not None and earliest <= waited <= latest, waited
        assert len(server.received("MSG_USE_DEVICE")) == 1
    finally:
        stop(client)


def auto_use_section(config):
    text = config.read_text()
    if "[AutoShare]" not in text:
        return None
    section = text.split("[AutoShare]\n", 1)[1].split("\n[", 1)[0]
    return sorted(line for line in section.splitlines() if line)


def test_auto_use_device_writes_its_keys_and_uses_the_free_device(sandbox):
    server, client, config = start(sandbox)
    try:
        assert sandbox.wait_for(
            lambda: "(benchhost.7)" in sandbox.run(["-t", "LIST"], timeout=10).stdout,
            timeout=20, interval=0.2)
        def step(command, keys):
            result = sandbox.run(["-t", command])
            assert (result.stdout, result.returncode) == ("OK\n", 0), command
            assert auto_use_section(config) == keys, (command, config.read_text())

        step("AUTO USE DEVICE,benchhost.7",
             [f"{DEVICE}.7=0", f"{DEVICE}=1", "fake-server.7=0"])
        # Switched on while free: used at once, and marked.
        assert server.wait_for_received("MSG_USE_DEVICE", timeout=5)
        assert sandbox.wait_for(
            lambda: "  *--> Fake Device (benchhost.7) (In-use by you)\n" in
            sandbox.run(["-t", "LIST"], timeout=10).stdout, timeout=10, interval=0.2)
        step("AUTO USE DEVICE,benchhost.7",
             [f"{DEVICE}.7=0", f"{DEVICE}=0", "fake-server.7=0"])
        # Switched on while in use: nothing more is asked for.
        step("AUTO USE PORT,benchhost.7", [f"{DEVICE}.7=0", f"{DEVICE}=0", "fake-server.7=1"])
        step("AUTO USE CLEAR ALL", None)
        assert "   --> Fake Device (benchhost.7) (In-use by you)\n" in \
            sandbox.run(["-t", "LIST"], timeout=10).stdout
        assert len(server.received("MSG_USE_DEVICE")) == 1
    finally:
        stop(client)
