"""Every way the running client ends delivers its last log records, worker threads' included:
a daemon and a foreground client, ended by "EXIT" or by SIGTERM, with a server connected."""
import re
import signal

import pytest

from peers import FakeServer, client_args_for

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
