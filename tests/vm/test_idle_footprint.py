"""The client idle with 100 devices on 10 servers for a minute: its resident memory and its CPU
time, printed beside the goals (under 20 MB resident, under 1% of one core). It fails when the
client dies, does not list every device, grows past the memory goal, or spins (5% of a core: a
loop that should wait); the CPU goal itself is reported, as shared machines blur it.

Runs the real ktclient in a black-box sandbox (tests/blackbox/sandbox.py) against ten fake
servers (tests/peers/fake_server.py) that report ten devices each and answer pings.
"""
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "blackbox"))

from peers import FakeServer  # noqa: E402
from sandbox import Sandbox  # noqa: E402

SERVERS, DEVICES = 10, 10
IDLE_SECONDS = 60
RSS_GOAL_MB, CPU_GOAL_PERCENT, CPU_SPINNING_PERCENT = 20, 1.0, 5.0


def devices_of(server):
    return [{"send_message": "MSG_DEVICE_INFO",
             "args": {"address": 100 + d, "product": f"Disk {server}-{d}", "idVendor": 0x1d6b,
                      "idProduct": 0x0104, "state": 1, "numConfigurations": 1,
                      "numInterfacesInFirstConfiguration": 1, "firstInterfaceClass": 8,
                      "deviceSerial": f"KT{server:02d}{d:02d}"}}
            for d in range(DEVICES)]


def cpu_seconds(pid):
    """Time all threads have run, from the scheduler's own clock: utime and stime are sampled
    at clock ticks, which a thread that wakes on timers can hit far more often than it runs."""
    total_ns = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total_ns += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total_ns / 1e9


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def test_idle_with_a_hundred_devices_on_ten_servers():
    with Sandbox() as sandbox:
        servers = [FakeServer(sandbox, name=f"server{i}", max_seconds=IDLE_SECONDS + 60,
                              script={"hello": {"hostname": f"hub{i}", "serverName": f"Hub {i}",
                                                "serverSerial": f"00000000-0000-0000-0000-0000000000{i:02d}"},
                                      "after_login": devices_of(i)})
                   for i in range(SERVERS)]
        hubs = ",".join(f"127.0.0.1:{server.port}" for server in servers)
        config = sandbox.work / "k.ini"
        config.write_text(f"[Settings]\nManualHubs={hubs}\n")
        client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
        try:
            listed = None

            def all_listed():
                nonlocal listed
                listed = sandbox.run(["-t", "LIST"], timeout=10)
                return listed.stdout.count("   --> ") == SERVERS * DEVICES

            assert sandbox.wait_for(all_listed, timeout=30, interval=0.5), listed
            pid = client.pid_in_namespace()
            time.sleep(2)  # let the start-up settle before the idle minute
            cpu_before, start = cpu_seconds(pid), time.monotonic()
            time.sleep(IDLE_SECONDS)
            cpu_used, wall = cpu_seconds(pid) - cpu_before, time.monotonic() - start
            rss_mb = status_kib(pid, "VmRSS") / 1024
            peak_mb = status_kib(pid, "VmHWM") / 1024
            cpu_percent = 100 * cpu_used / wall
            verdict = "met" if cpu_percent < CPU_GOAL_PERCENT else "MISSED"
            print(f"\nidle with {SERVERS * DEVICES} devices on {SERVERS} servers for {wall:.0f} s: "
                  f"resident {rss_mb:.1f} MB (peak {peak_mb:.1f} MB; goal under {RSS_GOAL_MB} MB), "
                  f"CPU {cpu_used:.2f} s = {cpu_percent:.2f}% of one core "
                  f"(goal under {CPU_GOAL_PERCENT}%: {verdict})")
            assert client.running(), client.stderr
            assert rss_mb < RSS_GOAL_MB, f"resident {rss_mb:.1f} MB"
            assert cpu_percent < CPU_SPINNING_PERCENT, f"CPU {cpu_percent:.2f}% of one core"
        finally:
            client.signal(signal.SIGTERM)
            assert client.wait(timeout=15) == 0
