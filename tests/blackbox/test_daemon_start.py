"""The process that starts a daemon ends only once the daemon answers on its control channels
(exit 0), or once its start failed (exit 1, the reason on stderr: test_missing_vhci.py,
test_ipc_mounts.py)."""
import shlex

from sandbox import ktclient_binary

# Loads the driver, slowly: the daemon's start takes a second.
SLOW_MODPROBE = ("#!/bin/sh\n"
                 "sleep 1\n"
                 "mkdir /sys/bus/platform/drivers/vhci_hcd\n")


def test_daemon_answers_as_soon_as_its_start_returns(sandbox):
    box = sandbox
    (box.work / "sys/bus/platform/drivers/vhci_hcd").rmdir()  # until modprobe has run
    on_path = box.stub_command("modprobe", SLOW_MODPROBE)
    log = box.work / "k.log"
    result = box.run_shell(
        f"{on_path}{shlex.quote(ktclient_binary())} -n -e -l {shlex.quote(str(log))}")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    # No waiting: both channels are there and answer the moment the first process has ended.
    version = box.run(["-t", "VERSION"])
    assert (version.returncode, version.stdout) == (0, "5.4.9\n"), version
    over_socket = box.run_shell(
        "printf 'IS SERVICE\\004' | socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket")
    assert over_socket.stdout == "TRUE", over_socket
    pid = box.path("/run/ktclient.pid").stdout
    assert box.run_shell(f"readlink /proc/{pid}/fd/0 /proc/{pid}/fd/1 /proc/{pid}/fd/2"
                         ).stdout.split() == ["/dev/null"] * 3
    assert box.run(["-t", "EXIT"]).stdout == "OK\n"
    assert box.wait_for(lambda: not box.exists("/run/ktclient.pid"), timeout=15)
