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


ALREADY = "An instance of Ostravine service is already running!"


def clients(box):
    """The pids of the client processes in the sandbox, read by the sandbox itself (a command in
    it that looks through /proc is slow on a busy machine)."""
    return box.namespace_processes_named("ktclient")


def test_daemons_started_at_once_leave_one_client(sandbox):
    box = sandbox
    binary = shlex.quote(ktclient_binary())
    starts = " ".join(
        f"({binary} -n -e -l {box.work}/k{i}.log >{box.work}/out{i} 2>{box.work}/err{i}; "
        f"echo $? >{box.work}/rc{i}) &" for i in range(3))
    box.run_shell(starts + " wait", timeout=120)
    codes = [(box.work / f"rc{i}").read_text() for i in range(3)]
    said = sorted((box.work / f"err{i}").read_text() for i in range(3))
    assert codes == ["0\n"] * 3
    assert [(box.work / f"out{i}").read_text() for i in range(3)] == [""] * 3
    assert said[0] == "" and all(ALREADY in text for text in said[1:]), said
    assert len(clients(box)) == 1
    ended = box.run(["-t", "EXIT"])
    assert (ended.returncode, ended.stdout) == (0, "OK\n")
    assert box.wait_for(lambda: clients(box) == [], timeout=15)


def test_a_start_beside_a_client_too_busy_to_answer_does_not_run(sandbox):
    box = sandbox
    first = box.run(["-n", "-e", "-l", str(box.work / "k.log")])
    assert (first.returncode, first.stderr) == (0, ""), first
    pid = box.path("/run/ktclient.pid").stdout
    assert box.run_shell(f"kill -STOP {pid}").returncode == 0  # as busy as a long hook makes it
    try:
        second = box.run(["-n", "-e", "-l", str(box.work / "k2.log")], timeout=120)
        assert (second.returncode, second.stdout) == (0, ""), second
        assert ALREADY in second.stderr, second
        foreground = box.run(["-e", "-l", str(box.work / "k3.log")], timeout=120)
        assert (foreground.returncode, foreground.stdout, foreground.stderr) == (
            0, "Ostravine is already running; it did not answer, it may be busy\n", "")
        assert clients(box) == [int(pid)]
    finally:
        box.run_shell(f"kill -CONT {pid}")
    ended = box.run(["-t", "EXIT"], timeout=30)
    assert (ended.returncode, ended.stdout) == (0, "OK\n")
    assert box.wait_for(lambda: clients(box) == [], timeout=15)


def test_a_pid_file_that_cannot_be_written_ends_the_start_with_1(sandbox):
    box = sandbox
    assert box.run_shell("mount -o remount,ro /run").returncode == 0
    result = box.run(["-n", "-e", "-l", str(box.work / "k.log")])
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "Error 30 creating daemon pid file /var/run/ktclient.pid, Read-only file system\n")
    assert box.wait_for(lambda: clients(box) == [], timeout=15)
    assert not box.exists("/tmp/ktclient")


def test_a_daemon_log_that_cannot_be_opened_ends_the_start_with_1(sandbox):
    box = sandbox
    log = box.work / "missing" / "k.log"
    result = box.run(["-n", "-e", "-l", str(log)])
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr == f"Log file {log} cannot be used: No such file or directory\n"
    assert clients(box) == []
