"""Start-up of the real ktclient: options, command mode, daemon, access checks."""
import re
import shlex
import signal
import time
from pathlib import Path

import pytest

from sandbox import copy_into, ktclient_binary

HELP_LINES = [
    "Ostravine 5.4.9, Ostravine",
    "-h, --help",
    "Display this help",
    "-c, --config=<str>",
    "configuration file to use",
    "-a, --admin",
    "administrator mode",
    "-t, --control=<str>",
    "Issue command to running client",
    "-p, --preferipv6",
    "Prefer IPv6/IPv4 dual-stack",
    "-q, --language=<str>",
    "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
    "-e, --autofind-off",
    "Start with auto-find off",
    "-r, --redirect=<str>",
    "When used with argument t, redirect output to file instead of console",
    "-l, --log=<str>",
    'log file to write ("OSEventLog"=syslog)',
    "-m ",
    "-n, --daemon",
    "run as a daemon",
]

NOT_RUNNING = ("An existing client is not running. Start the client first so it can be "
               "connected to")


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["-n", "--help"], ["-t", "LIST", "-h"]])
def test_help_prints_logo_and_every_option_only(sandbox, args):
    result = sandbox.run(args)
    assert result.returncode == 0
    assert result.stdout.startswith("Ostravine 5.4.9, Ostravine\n")
    position = 0
    for text in HELP_LINES:
        found = result.stdout.find(text, position)
        assert found >= 0, f"{text!r} missing or out of order in {result.stdout!r}"
        position = found
    assert not sandbox.exists("/run/ktclient.pid")


@pytest.mark.parametrize("args, complaint", [
    (["-x"], "Unknown option 'x'"),
    (["--bogus"], "Unknown long option 'bogus'"),
    (["-t"], "Option 't' requires a value"),
    (["extra"], "Unexpected parameter 'extra'"),
])
def test_refused_command_line_prints_usage_and_exits_1(sandbox, args, complaint):
    result = sandbox.run(args)
    assert result.returncode == 1
    assert complaint in result.stderr
    assert "Ostravine 5.4.9, Ostravine" in result.stderr
    assert result.stdout == ""


def test_control_with_nothing_running(sandbox):
    result = sandbox.run(["-t", "LIST"])
    assert (result.returncode, result.stdout) == (2, NOT_RUNNING + "\n")


def run_against_stub(sandbox, reply, args):
    """Runs `ktclient args` against the canned responder inside the sandbox."""
    stub = copy_into(sandbox.work, Path(__file__).with_name("ipc_stub.py"))
    record = sandbox.work / "request.txt"
    command = (
        f"/usr/bin/python3 {shlex.quote(str(stub))} {shlex.quote(reply)} {record} & "
        "i=0; while [ ! -p /tmp/ktclient_response ] && [ $i -lt 200 ]; do sleep 0.02; i=$((i+1)); done; "
        f"{shlex.quote(ktclient_binary())} {' '.join(shlex.quote(a) for a in args)}; rc=$?; "
        "wait; exit $rc")
    result = sandbox.run_shell(command)
    return result, record.read_bytes() if record.exists() else None


@pytest.mark.parametrize("reply, code", [
    ("OK", 0), ("5.4.9", 0), ("", 0), ("FAILED", 1), ("FAILEDX", 1),
    ("ERROR: Invalid address", 2), ("ERROR:XML load failed", 2), ("ok ERROR", 0),
])
def test_command_mode_exit_codes(sandbox, reply, code):
    result, request = run_against_stub(sandbox, reply, ["-t", "CONFIG_WRITE_STRING,/General/X,a b,c"])
    assert result.returncode == code, result
    assert result.stdout == reply + "\n"
    assert request == b"CONFIG_WRITE_STRING,/General/X,a b,c"


def test_command_mode_reply_with_non_ascii_text_arrives_whole(sandbox):
    reply = "Gr\u00fc\u00dfe \u4f60\u597d " + "x" * 3000
    result, _ = run_against_stub(sandbox, reply, ["-t", "VERSION"])
    assert (result.returncode, result.stdout) == (0, reply + "\n")


def test_redirect_writes_the_reply_to_the_file_only(sandbox):
    target = sandbox.work / "out.txt"
    target.write_text("old content that must go\n")
    result, _ = run_against_stub(sandbox, "5.4.9", ["-r", "out.txt", "-t", "VERSION"])
    assert (result.returncode, result.stdout) == (0, "")
    assert target.read_text() == "5.4.9\n"


def test_fifo_without_a_server_is_no_response(sandbox):
    sandbox.run_shell("mkfifo -m 600 /tmp/ktclient /tmp/ktclient_response")
    result = sandbox.run(["-t", "LIST"])
    assert (result.returncode, result.stdout) == (2, "No response from IPC server\n")


def test_non_root_daemon_without_access_is_told_to_use_sudo(bare_sandbox):
    result = bare_sandbox.run(["-n", "-e", "-l", str(bare_sandbox.work / "k.log")], user=65534)
    assert result.returncode == 1
    assert "Please run with sudo" in result.stderr
    assert not bare_sandbox.exists("/run/ktclient.pid")


def test_root_without_driver_fails_preload_and_exits_1(bare_sandbox):
    log = bare_sandbox.work / "k.log"
    result = bare_sandbox.run(["-e", "-l", str(log)])
    assert result.returncode == 1
    # The whole text: test_missing_vhci.py.
    assert result.stdout.startswith("Error preloading client driver, the kernel's USB/IP virtual "
                                    "host controller driver vhci_hcd is not present"), result


def test_daemon_writes_pid_file_and_removes_it_on_sigterm(sandbox):
    (sandbox.work / "sub").mkdir()
    result = sandbox.run(["-n", "-e", "-c", "sub/t.ini", "-l", "sub/k.log"])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sandbox.wait_for(lambda: sandbox.exists("/run/ktclient.pid"))
    pid_text = sandbox.path("/run/ktclient.pid").stdout
    assert re.fullmatch(r"[1-9][0-9]*", pid_text), repr(pid_text)
    pid = int(pid_text)
    # Relative paths were taken against the directory the daemon was started in.
    config = sandbox.work / "sub/t.ini"
    assert sandbox.wait_for(config.exists)
    assert "AutoFind=0" in config.read_text()
    assert oct(config.stat().st_mode & 0o777) == oct(0o600)
    alive = sandbox.run_shell(f"kill -0 {pid}")
    assert alive.returncode == 0
    sandbox.run_shell(f"kill -TERM {pid}")
    assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"))
    assert sandbox.wait_for(lambda: sandbox.run_shell(f"kill -0 {pid}").returncode != 0)


def test_daemon_standard_streams_are_the_null_device(sandbox):
    sandbox.run(["-n", "-e", "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: sandbox.exists("/run/ktclient.pid"))
    pid = sandbox.path("/run/ktclient.pid").stdout
    links = sandbox.run_shell(f"readlink /proc/{pid}/fd/0 /proc/{pid}/fd/1 /proc/{pid}/fd/2")
    assert links.stdout.split() == ["/dev/null"] * 3


def test_foreground_client_runs_its_event_loop_until_sigterm(sandbox):
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-l", str(log)])
    time.sleep(1.0)
    assert client.running(), client.stderr
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=10) == 0
    config = sandbox.home / ".ktcl"
    assert "AutoFind=0" in config.read_text()
