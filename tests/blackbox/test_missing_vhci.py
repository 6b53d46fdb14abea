"""A start on a machine without vhci_hcd: the user is told what is missing, what was tried and how
it ended, and what to do, on the console and in the log; the start ends with 1, a daemon's too,
and leaves nothing behind."""
import os
import re
import shlex

import pytest

from sandbox import ktclient_binary

RELEASE = os.uname().release
NOBODY = 65534

NOT_FOUND = '"modprobe vhci-hcd" ended with status 127: sh: 1: modprobe: not found'
STUB = ("#!/bin/sh\n"
        "echo \"modprobe: FATAL: Module $1 not found in directory /lib/modules/$(uname -r)\" >&2\n"
        "exit 1\n")
STUB_SAID = ('"modprobe vhci-hcd" ended with status 1: modprobe: FATAL: Module vhci-hcd not '
             f"found in directory /lib/modules/{RELEASE}")


def missing_driver(modprobe, directory):
    return ("Error preloading client driver, the kernel's USB/IP virtual host controller driver "
            "vhci_hcd is not present (no vhci_hcd in /sys/bus/platform/drivers); " + modprobe +
            f"; no module files usbip-core.ko and vhci-hcd.ko in {directory} or in "
            f"/system/lib/modules. Load the vhci-hcd module of the running kernel ({RELEASE}), "
            'for example with "modprobe vhci-hcd" as root, and run the client as root')


def log_messages(log):
    return [re.sub(r"^\S+ \S+ ", "", line) for line in log.read_text().splitlines()]


def traces(box):
    """What is in /run and /tmp, and the client processes of the sandbox."""
    files = box.run_shell("ls -A /run /tmp").stdout
    return files, box.namespace_processes_named("ktclient")


def assert_start_failed(result, daemon, text, log):
    """The start ended with 1, `text` on the console (a daemon's parent prints it on stderr) and
    in the log."""
    assert result.returncode == 1, result
    if daemon:
        assert (result.stdout, result.stderr) == ("", text + "\n")
    else:
        assert (result.stdout, result.stderr) == (text + "\n", "")
    assert "ERROR :" + text in log_messages(log)


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_start_without_the_driver_says_what_is_missing_and_what_to_do(bare_sandbox, daemon):
    log = bare_sandbox.work / "k.log"
    before = traces(bare_sandbox)
    result = bare_sandbox.run(["-e", "-l", str(log)] + (["-n"] if daemon else []))
    # A daemon looks for module files in its working directory, "/".
    text = missing_driver(NOT_FOUND, "/" if daemon else bare_sandbox.work)
    assert_start_failed(result, daemon, text, log)
    assert traces(bare_sandbox) == before  # no pid file, no IPC files, no client left


def test_modprobe_status_and_message_are_reported(bare_sandbox):
    on_path = bare_sandbox.stub_command("modprobe", STUB)
    log = bare_sandbox.work / "k.log"
    result = bare_sandbox.run_shell(
        f"{on_path}exec {shlex.quote(ktclient_binary())} -e -l {shlex.quote(str(log))}")
    text = missing_driver(STUB_SAID, bare_sandbox.work)
    assert (result.returncode, result.stdout, result.stderr) == (1, text + "\n", "")
    assert "ERROR :" + text in log_messages(log)


def test_user_without_access_is_told_to_run_as_root(bare_sandbox):
    own = bare_sandbox.work / "nobody"
    own.mkdir()
    os.chown(own, NOBODY, NOBODY)
    result = bare_sandbox.run(["-e", "-c", str(own / "k.ini"), "-l", str(own / "k.log")],
                              user=NOBODY)
    text = missing_driver(NOT_FOUND, bare_sandbox.work)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "Please run with sudo\n" + text + "\n", "")
    assert "ERROR :" + text in log_messages(own / "k.log")


# A modprobe that never returns, and one that also stops the daemon that runs it, as a daemon
# stuck in the kernel would be.
HANGING = "#!/bin/sh\nsleep 600\n"
STOPS_ITS_DAEMON = ("#!/bin/sh\n"
                    "p=$PPID\n"
                    "while [ \"$p\" -gt 1 ] && [ \"$(cat /proc/$p/comm)\" != ktclient ]; do\n"
                    "  p=$(cut -d' ' -f4 /proc/$p/stat)\n"
                    "done\n"
                    "kill -STOP \"$p\"\n"
                    "sleep 600\n")
KILLED = '"modprobe vhci-hcd" did not end within 30 seconds and was killed'


def sleepers(box):
    """The stub's "sleep 600" processes left in the sandbox."""
    return box.run_shell(
        "me=$(readlink /proc/self/ns/mnt); for p in /proc/[0-9]*; do "
        "[ \"$(readlink $p/ns/mnt 2>/dev/null)\" = \"$me\" ] && "
        "[ \"$(tr -d '\\0' < $p/cmdline 2>/dev/null)\" = sleep600 ] && echo ${p#/proc/}; "
        "done; true",
        timeout=120).stdout.split()


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_a_modprobe_that_never_returns_is_ended_and_reported(bare_sandbox, daemon):
    on_path = bare_sandbox.stub_command("modprobe", HANGING)
    log = bare_sandbox.work / "k.log"
    before = traces(bare_sandbox)
    # The bound is 30 seconds; the time-out here only guards against a hang.
    result = bare_sandbox.run_shell(
        f"{on_path}exec {shlex.quote(ktclient_binary())} -e -l {shlex.quote(str(log))}" +
        (" -n" if daemon else ""), timeout=300)
    text = missing_driver(KILLED, "/" if daemon else bare_sandbox.work)
    assert_start_failed(result, daemon, text, log)
    assert sleepers(bare_sandbox) == []  # modprobe and what it started are gone
    assert traces(bare_sandbox) == before


def test_the_parent_of_a_daemon_that_hangs_ends_after_its_bound_naming_it(bare_sandbox):
    on_path = bare_sandbox.stub_command("modprobe", STOPS_ITS_DAEMON)
    log = bare_sandbox.work / "k.log"
    # The parent's bound is 60 seconds; the time-out here only guards against a hang.
    result = bare_sandbox.run_shell(
        f"{on_path}exec {shlex.quote(ktclient_binary())} -n -e -l {shlex.quote(str(log))}",
        timeout=600)
    clients = traces(bare_sandbox)[1]
    assert len(clients) == 1, clients  # the daemon, left running
    pid = clients[0]
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"The daemon (process {pid}) did not finish its start within 60 seconds; it was "
               'loading the kernel driver vhci_hcd ("modprobe vhci-hcd" or the module files) '
               "when this wait ended, and it is left running\n")


def test_the_module_files_directory_is_named_even_when_it_was_removed(bare_sandbox):
    gone = bare_sandbox.work / "gone"
    gone.mkdir()
    log = bare_sandbox.work / "k.log"
    result = bare_sandbox.run_shell(
        f"cd {shlex.quote(str(gone))} && rmdir {shlex.quote(str(gone))} && "
        f"exec {shlex.quote(ktclient_binary())} -e -l {shlex.quote(str(log))}")
    # What sh says of the removed directory is part of modprobe's answer; the subject here is the
    # directory's name.
    assert result.returncode == 1, result
    assert (f"; no module files usbip-core.ko and vhci-hcd.ko in {gone} (deleted) or in "
            "/system/lib/modules. Load the vhci-hcd module") in result.stdout, result
