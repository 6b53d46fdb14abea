"""Every way the running client ends delivers its last log records, worker threads' included:
a daemon and a foreground client, ended by "EXIT" or by SIGTERM, with a server connected. An
exit with devices in use runs the same unbind hooks around each release as STOP USING."""
import json
import re
import signal

import pytest

from peers import FakeServer, client_args_for
from sandbox import Sandbox

FILE_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
# Logged by the connection's own threads when the link goes down during the exit.
LINK_DOWN = re.compile(FILE_LINE + r"INFO  :Connection 1 (remotely disconnected gracefully|"
                       r"remotely disconnected abruptly|socket closed|closed) \((rx|tx)\)$",
                       re.MULTILINE)


def start(sandbox, daemon):
    server = FakeServer(sandbox, script={"hello": {"serverName": "bench", "hostname": "fakehost"}})
    log = sandbox.work / "k.log"
    args = client_args_for(sandbox, server)
    if daemon:
        result = sandbox.run(["-n"] + args)
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
        client = None
    else:
        client = sandbox.start(args)
    assert server.wait_for_received("MSG_LOGIN"), (server.records(), log.read_text())
    # The link is up once the client lists the server: its threads read the stream from then on.
    # An end before (a busy machine can delay the hello's handling) closes a link that never
    # carried anything, and no thread of it has a last record to give.
    assert sandbox.wait_for(
        lambda: "(fakehost:" in sandbox.run(["-t", "LIST"], timeout=20).stdout, timeout=30,
        interval=0.2), log.read_text()
    return client, log


def end(sandbox, client, how, daemon_pid):
    if how == "EXIT":
        result = sandbox.run(["-t", "EXIT"])
        assert (result.returncode, result.stdout) == (0, "OK\n")
    elif client is not None:
        client.signal(signal.SIGTERM)
    else:
        assert sandbox.run_shell(f"kill -TERM {daemon_pid}").returncode == 0


@pytest.mark.parametrize("how", ["EXIT", "SIGTERM"])
@pytest.mark.parametrize("daemon", [True, False], ids=["daemon", "foreground"])
def test_last_records_of_worker_threads_reach_the_log(sandbox, daemon, how):
    client, log = start(sandbox, daemon)
    pid = sandbox.path("/run/ktclient.pid").stdout if daemon else None
    end(sandbox, client, how, pid)
    if daemon:
        assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"), timeout=15)
        assert sandbox.wait_for(
            lambda: sandbox.run_shell(f"kill -0 {pid}").returncode != 0, timeout=15)
    else:
        assert client.wait(timeout=15) == 0
    text = log.read_text()
    assert LINK_DOWN.search(text), text
    assert text.endswith("\n"), text


def attach_writes(sandbox):
    if not sandbox.vhci_record.exists():
        return []
    lines = sandbox.vhci_record.read_text().splitlines()
    return [entry for entry in (json.loads(line) for line in lines if line.endswith("}"))
            if entry.get("event") == "attach-write"]


@pytest.mark.parametrize("how", ["EXIT", "SIGTERM"])
def test_exit_runs_both_unbind_hooks_for_each_device_in_use(how):
    with Sandbox(fuse_vhci=True) as sandbox:
        trace = sandbox.work / "hooks.txt"
        hooks = "".join(f"{kind}.1234.5678.{address}.Bench=echo {kind} {address} >> {trace}\n"
                        for address in (7, 9)
                        for kind in ("onClientBeforeUnbind", "onClientAfterUnbind"))
        server = FakeServer(sandbox, script={
            "hello": {"serverName": "Bench", "hostname": "benchhost"},
            "devices": [{"address": address, "serial": f"S{address}"} for address in (7, 9)]})
        client = sandbox.start(client_args_for(sandbox, server, "[Events]\n" + hooks))
        log = sandbox.work / "k.log"
        assert server.wait_for_received("MSG_LOGIN"), (client.stderr, log.read_text())
        # The driver comes from a driver command; the use requests go straight to the server.
        for xml in ('<StringPayload eventId="63" string="DRIVER,hello"/>',
                    '<QualifiedAddressPayload eventId="16" address="7" connectionId="1"/>',
                    '<QualifiedAddressPayload eventId="16" address="9" connectionId="1"/>'):
            result = sandbox.run(["-t", f"EVT,{xml}"])
            assert (result.returncode, result.stdout) == (0, "OK\n"), result
        assert sandbox.wait_for(lambda: len(attach_writes(sandbox)) == 2, timeout=15), \
            (server.records()[-5:], log.read_text())
        assert not trace.exists()

        if how == "EXIT":
            result = sandbox.run(["-t", "EXIT"])
            assert (result.returncode, result.stdout) == (0, "OK\n")
        else:
            client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
        assert trace.read_text() == ("onClientBeforeUnbind 7\nonClientBeforeUnbind 9\n"
                                     "onClientAfterUnbind 7\nonClientAfterUnbind 9\n"), \
            log.read_text()
