"""Automatic use of a device whose use does not hold. The FUSE fake vhci_hcd drops every
high-speed device right after its attach, as vhci_hcd drops a faulty device: the client gives it
back and the server reports it free again. At the default settings automatic use asks for it again
after RetryAutoUseDelaySec (2 s), then after twice that, instead of at once, and says so once per
failure; a device that holds is used at once as before."""
import signal

from peers import start_served_client
from sandbox import Sandbox

FAULTY, HOLDS = 7, 8  # high speed (USB/IP speed code 3: dropped), full speed (kept)


def use_requests(server, address):
    return [r["t"] for r in server.received("MSG_USE_DEVICE") if r.get("deviceAddress") == address]


def reported_free(server, address):
    return next(r["t"] for r in server.records()
                if r.get("dir") == "tx" and r.get("typeName") == "MSG_DEVICE_INFO"
                and r.get("deviceAddress") == address)


def test_a_device_whose_use_does_not_hold_waits_longer_after_each_failure():
    with Sandbox(fuse_vhci={"faulty_speeds": "3"}) as box:
        server, client, _, log = start_served_client(
            box, {"hello": {"hostname": "benchhost"},
                  "devices": [{"address": FAULTY, "speed": 2}, {"address": HOLDS, "speed": 1}]},
            "[AutoShare]\nAll=1\n")
        try:
            # Before the backoff: hundreds of requests in this time, one every few milliseconds.
            assert box.wait_for(lambda: len(use_requests(server, FAULTY)) >= 3, timeout=20,
                                interval=0.1), use_requests(server, FAULTY)
            faulty = use_requests(server, FAULTY)
            assert len(faulty) == 3, faulty
            gaps = [later - earlier for earlier, later in zip(faulty, faulty[1:])]
            assert 1.9 <= gaps[0] <= 4 and 3.9 <= gaps[1] <= 6, gaps

            held = use_requests(server, HOLDS)
            assert len(held) == 1 and held[0] - reported_free(server, HOLDS) <= 1, held
            assert box.wait_for(lambda: len(server.events("device-released")) >= 3, timeout=5)
            assert [e["address"] for e in server.events("device-released")] == [FAULTY] * 3

            lines = [line for line in log.read_text().splitlines() if f"device {FAULTY} " in line]
            assert len(lines) <= 2 * len(faulty), lines
            assert any(line.endswith(
                f":Automatic use of device {FAULTY} on server fake-server "
                f"(127.0.0.1:{server.port}) failed (2 in a row); asking for it again in "
                "4 s") for line in lines), lines
        finally:
            client.signal(signal.SIGTERM)
            assert client.wait(timeout=15) == 0
