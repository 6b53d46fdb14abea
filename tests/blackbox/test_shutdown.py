"""The orderly exit from the outside: devices in use released at the server and detached from
vhci_hcd before the connection closes, the service-install exit refused while they are, two
SIGTERMs at once, a daemon's pid file and its "running as a service" line, and the configuration
deleted on request."""
import json
import re
import signal
import threading
import time

import pytest

from peers import FakeServer, client_args_for, start_served_client
from sandbox import Sandbox

FILE_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
BUSY = "You must stop using all USB devices before installing the client as a service"
ADDRESSES = (7, 9)


@pytest.fixture
def vhci_sandbox():
    with Sandbox(fuse_vhci=True) as box:
        yield box


def vhci_events(sandbox, name):
    if not sandbox.vhci_record.exists():
        return []
    lines = sandbox.vhci_record.read_text().splitlines()
    return [entry for entry in (json.loads(line) for line in lines if line.endswith("}"))
            if entry.get("event") == name]


def evt(sandbox, xml):
    result = sandbox.run(["-t", f"EVT,{xml}"])
    assert (result.returncode, result.stdout) == (0, "OK\n"), result


def log_text(sandbox):
    log = sandbox.work / "k.log"
    return log.read_text() if log.exists() else ""


def start_with_two_devices_in_use(sandbox):
    """A foreground client whose driver has both devices of the fake server attached."""
    server = FakeServer(sandbox, script={
        "hello": {"serverName": "Bench hub", "hostname": "benchhost"},
        "devices": [{"address": address, "serial": f"S{address}"} for address in ADDRESSES]})
    client = sandbox.start(client_args_for(sandbox, server))
    assert server.wait_for_received("MSG_LOGIN"), (client.stderr, log_text(sandbox))
    # The driver is made by a driver command; the use requests go straight to the server.
    evt(sandbox, '<StringPayload eventId="63" string="DRIVER,hello"/>')
    for address in ADDRESSES:
        evt(sandbox, f'<QualifiedAddressPayload eventId="16" address="{address}" '
                     'connectionId="1"/>')
    assert sandbox.wait_for(lambda: len(vhci_events(sandbox, "attach-write")) == 2, timeout=15), \
        (server.records()[-5:], log_text(sandbox))
    return server, client


@pytest.mark.parametrize("how", ["EXIT", "SIGTERM"])
def test_devices_in_use_are_released_and_detached_before_the_link_closes(vhci_sandbox, how):
    sandbox = vhci_sandbox
    server, client = start_with_two_devices_in_use(sandbox)
    ports = sorted(int(e["text"].split()[0]) for e in vhci_events(sandbox, "attach-write"))

    began = time.monotonic()
    if how == "EXIT":
        result = sandbox.run(["-t", "EXIT"])
        assert (result.returncode, result.stdout) == (0, "OK\n")
    else:
        client.signal(signal.SIGTERM)
    assert client.wait(timeout=10) == 0
    assert time.monotonic() - began < 5, log_text(sandbox)

    released = server.events("device-released")
    assert sorted((e["address"], e["reason"]) for e in released) == \
        [(7, "stop-using"), (9, "stop-using")], server.records()[-8:]
    detached = sorted(int(e["text"].strip()) for e in vhci_events(sandbox, "detach-write"))
    assert detached == ports
    # Both releases were asked for on the link before the client closed it.
    records = server.records()
    stop_requests = [i for i, r in enumerate(records)
                     if r.get("typeName") == "MSG_STOP_USING_DEVICE"]
    link_end = [i for i, r in enumerate(records) if r.get("event") in ("peer-closed", "closed")]
    assert len(stop_requests) == 2 and link_end and max(stop_requests) < min(link_end), records[-8:]


def test_service_install_exit_is_refused_while_devices_are_in_use(vhci_sandbox):
    sandbox = vhci_sandbox
    server, client = start_with_two_devices_in_use(sandbox)
    evt(sandbox, '<IntPayload eventId="90" value="0"/>')
    assert sandbox.wait_for(lambda: BUSY in log_text(sandbox)), log_text(sandbox)
    assert re.search(FILE_LINE + "INFO  :" + BUSY + "$", log_text(sandbox), re.MULTILINE)
    version = sandbox.run(["-t", "VERSION"])
    assert (version.returncode, version.stdout) == (0, "5.4.9\n")
    assert client.running()
    assert server.events("device-released") == []

    result = sandbox.run(["-t", "EXIT"])
    assert (result.returncode, result.stdout) == (0, "OK\n")
    assert client.wait(timeout=10) == 0


def test_service_install_exit_without_devices_ends_the_client(sandbox):
    client = sandbox.start(["-e", "-c", str(sandbox.work / "k.ini"), "-l",
                            str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "IPC available" in log_text(sandbox)), client.stderr
    evt(sandbox, '<IntPayload eventId="90" value="0"/>')
    assert client.wait(timeout=10) == 0
    assert BUSY not in log_text(sandbox)


@pytest.mark.parametrize("daemon", [True, False], ids=["daemon", "foreground"])
def test_two_sigterms_at_once_end_the_client_once_in_order(syslog_sandbox, daemon):
    sandbox = syslog_sandbox
    args = ["-e", "-c", str(sandbox.work / "k.ini"), "-l", str(sandbox.work / "k.log")]
    if daemon:
        result = sandbox.run(["-n"] + args)
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
        assert sandbox.wait_for(lambda: sandbox.exists("/run/ktclient.pid"))
        pid = sandbox.path("/run/ktclient.pid").stdout.strip()
        client = None
    else:
        client = sandbox.start(args)
        pid = str(client.pid_in_namespace())
    assert sandbox.wait_for(lambda: "IPC available" in log_text(sandbox)), log_text(sandbox)
    if daemon:
        assert re.search(FILE_LINE + "INFO  :Ostravine is running as a service$",
                         log_text(sandbox), re.MULTILINE), log_text(sandbox)

    killed = sandbox.run_shell(f"kill -TERM {pid}; kill -TERM {pid}")
    assert killed.returncode == 0, killed
    if daemon:
        assert sandbox.wait_for(
            lambda: sandbox.run_shell(f"kill -0 {pid}").returncode != 0, timeout=5)
        assert not sandbox.exists("/run/ktclient.pid")
    else:
        assert client.wait(timeout=5) == 0
    caught = [line for line in sandbox.syslog_lines() if "Caught SIGTERM" in line]
    assert len(caught) in (1, 2), sandbox.syslog_lines()  # the kernel may merge the two
    text = log_text(sandbox)
    assert "did not finish" not in text and "ERROR" not in text, text


def test_delete_config_on_exit_removes_the_configuration_file(sandbox):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nAutoFind=0\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "IPC available" in log_text(sandbox)), client.stderr
    for command in ("DELETE_CONFIG_ON_EXIT", "EXIT"):
        result = sandbox.run(["-t", command])
        assert (result.returncode, result.stdout) == (0, "OK\n"), command
    assert client.wait(timeout=5) == 0
    assert not config.exists()


def start_with_one_device(sandbox, extra_config=""):
    server, client, config, _ = start_served_client(
        sandbox, {"hello": {"hostname": "benchhost"}, "devices": [{"address": 7}]}, extra_config)
    return server, client, config


def exit_and_expect_device_7_released(sandbox, server, client, port):
    began = time.monotonic()
    result = sandbox.run(["-t", "EXIT"], timeout=15)
    assert (result.returncode, result.stdout) == (0, "OK\n"), result
    # A hang guard within the exit's own bound (40 s), which would end it with another code.
    assert client.wait(timeout=35) == 0
    elapsed = time.monotonic() - began
    assert [int(e["text"].strip()) for e in vhci_events(sandbox, "detach-write")] == [port]
    assert [(e["address"], e["reason"]) for e in server.events("device-released")] == \
        [(7, "stop-using")], server.records()[-8:]
    return elapsed


def test_exit_detaches_a_device_used_automatically_within_five_seconds(vhci_sandbox):
    sandbox = vhci_sandbox
    server, client, config = start_with_one_device(sandbox, "[AutoShare]\nAll=1\n")
    attached = sandbox.vhci.request("wait_enumerated", timeout=15)
    assert attached["enumeration"]["ok"], (attached, log_text(sandbox))
    assert len(server.received("MSG_USE_DEVICE")) == 1
    [write] = vhci_events(sandbox, "attach-write")

    assert exit_and_expect_device_7_released(sandbox, server, client, write["writtenPort"]) < 5
    # Releasing at exit is no user's choice: the automatic-use setting stays.
    assert "[AutoShare]\nAll=1\n" in config.read_text()


def test_exit_while_a_hook_is_still_running_ends_once_the_hook_has(vhci_sandbox):
    sandbox = vhci_sandbox
    trace = sandbox.work / "hook.txt"
    hook_ended = sandbox.work / "hook-ended.txt"  # when, on the wall clock
    hook = (f"echo started >> {trace}; sleep 3; echo ended >> {trace}; "
            f"date +%s.%N > {hook_ended}")
    server, client, config = start_with_one_device(
        sandbox, f"[Events]\nonClientAfterBind.1234.5678={hook}\n")
    assert sandbox.wait_for(lambda: "(benchhost.7)" in sandbox.run(["-t", "LIST"]).stdout,
                            timeout=20, interval=0.2), log_text(sandbox)
    use = threading.Thread(target=sandbox.run, args=(["-t", "USE,benchhost.7"],),
                           kwargs={"timeout": 15})
    use.start()
    try:
        assert sandbox.wait_for(lambda: trace.exists() and trace.read_text() == "started\n",
                                timeout=10, interval=0.05), log_text(sandbox)
        # The driver attaches on its own thread while the main thread runs the hook: the
        # fake kernel may record the attach a moment after the hook began.
        assert sandbox.wait_for(lambda: len(vhci_events(sandbox, "attach-write")) == 1,
                                timeout=10, interval=0.05), log_text(sandbox)
        [write] = vhci_events(sandbox, "attach-write")
        exit_and_expect_device_7_released(sandbox, server, client, write["writtenPort"])
        after_hook = time.time() - float(hook_ended.read_text())
    finally:
        use.join(timeout=20)
    assert trace.read_text() == "started\nended\n"
    # Ended by itself once the hook had (the exit's own bound would have ended it with another
    # code); the rest of the exit takes a few tenths of a second, the bound is a hang guard.
    assert after_hook < 5, (after_hook, log_text(sandbox))
