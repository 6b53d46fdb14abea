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


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_start_without_the_driver_says_what_is_missing_and_what_to_do(bare_sandbox, daemon):
    log = bare_sandbox.work / "k.log"
    before = traces(bare_sandbox)
    result = bare_sandbox.run(["-e", "-l", str(log)] + (["-n"] if daemon else []))
    # A daemon looks for module files in its working directory, "/".
    text = missing_driver(NOT_FOUND, "/" if daemon else bare_sandbox.work)
    assert result.returncode == 1, result
    if daemon:
        assert (result.stdout, result.stderr) == ("", text + "\n")
    else:
        assert (result.stdout, result.stderr) == (text + "\n", "")
    assert "ERROR :" + text in log_messages(log)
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
