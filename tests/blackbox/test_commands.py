"""Every command against the running client with a fake server and two devices: replies and
exit codes as one table, the client still answering after bad input, concurrent invocations and
replies longer than a pipe's buffer."""
import concurrent.futures
import shlex
import signal

import pytest

from peers import FakeServer

SCRIPT = {
    "hello": {"serverName": "Bench hub", "hostname": "benchhost"},
    "after_login": [
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 7, "product": "Widget", "idVendor": 1, "idProduct": 42, "state": 1}},
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 9, "product": "Gadget", "idVendor": 2, "idProduct": 43, "state": 1}},
    ],
}


@pytest.fixture
def served(sandbox):
    server = FakeServer(sandbox, script=SCRIPT)
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n")
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    assert sandbox.wait_for(
        lambda: "(benchhost.9)" in sandbox.run(["-t", "LIST"], timeout=10).stdout,
        timeout=20, interval=0.2), (log.read_text() if log.exists() else "", server.records())
    yield sandbox, server, client
    if client.running():
        client.signal(signal.SIGTERM)
        client.wait(timeout=15)


# (command, expected reply or a prefix ending in "...", exit code)
TABLE = [
    ("VERSION", "5.4.9", 0),
    ("IS SERVICE", "FALSE", 0),
    ("DEVICE RENAME,benchhost.7,Front door", "OK", 0),
    ("DEVICE RENAME,nohost.7,x", "ERROR: Invalid address", 2),
    ("AUTO USE DEVICE,benchhost.9", "OK", 0),
    ("AUTO USE PORT,benchhost", "ERROR: Invalid address", 2),
    ("AUTO USE ALL", "OK", 0),
    ("CONFIG_WRITE_STRING,/General/Motto,a,b c", "OK", 0),
    ("CONFIG_READ_STRING,/General/Motto", "a,b c", 0),
    ("CONFIG_READ_INT,/Transport/PingInterval,3", "3", 0),
    ("CONFIG_READ_STRING", "ERROR: Missing configuration key after the command", 2),
    ("MANUAL HUB ADD,:70000", "ERROR: Invalid host or port...", 2),
    ("MANUAL HUB ADD,", "ERROR: Invalid host or port...", 2),
    ("DEVICE INFO,benchhost.9", "...", 0),
    ("DEVICE INFO,benchhost.99", "...", None),
    ("SERVER INFO,Bench hub", "...", 0),
    ("HELP", "...", 0),
    ("NO SUCH COMMAND", 'ERROR: Unknown IPC request "NO SUCH COMMAND"', 2),
    ("USE,garbage", "ERROR: Invalid address", 2),
    ("STOP USING,garbage", "ERROR: invalid address", 2),
    ("EVT,<not xml", "ERROR:XML load failed", 2),
]


def test_every_command_answers_and_the_client_keeps_answering(served):
    sandbox, server, client = served
    for command, expected, code in TABLE:
        result = sandbox.run(["-t", command], timeout=15)
        reply = result.stdout[:-1] if result.stdout.endswith("\n") else result.stdout
        if expected.endswith("..."):
            assert reply.startswith(expected[:-3]), (command, result)
        else:
            assert reply == expected, (command, result)
        if code is not None:
            assert result.returncode == code, (command, result)
        assert client.running(), command
        assert sandbox.run(["-t", "VERSION"]).stdout == "5.4.9\n", command


def test_server_rename_reaches_the_server(served):
    sandbox, server, client = served
    result = sandbox.run(["-t", f"SERVER RENAME,127.0.0.1:{server.port},Lab hub"])
    assert (result.returncode, result.stdout) == (0, "OK\n")
    assert server.wait_for_received("MSG_RENAME_SERVER"), server.records()
    assert server.received("MSG_RENAME_SERVER")[0]["payload"] == "Lab hub".encode().hex()


def test_concurrent_invocations_each_get_their_own_reply(served):
    sandbox, server, client = served
    keys = [f"/General/K{i}" for i in range(8)]
    for i, key in enumerate(keys):
        assert sandbox.run(["-t", f"CONFIG_WRITE_STRING,{key},value-{i}"]).stdout == "OK\n"
    with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
        results = list(pool.map(
            lambda key: sandbox.run(["-t", f"CONFIG_READ_STRING,{key}"], timeout=30), keys))
    assert [r.stdout for r in results] == [f"value-{i}\n" for i in range(len(keys))]


def test_reply_longer_than_a_pipe_buffer_arrives_whole(served):
    sandbox, server, client = served
    value = "x" * 70000 + "END"
    # The request itself is too long for the pipe: write it over the local socket.
    command = f"CONFIG_WRITE_STRING,/General/Big,{value}"
    request = sandbox.work / "request.bin"
    request.write_bytes(command.encode() + b"\x04")
    written = sandbox.run_shell(
        f"socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket < {shlex.quote(str(request))}")
    assert written.stdout == "OK", written
    result = sandbox.run(["-t", "CONFIG_READ_STRING,/General/Big"], timeout=20)
    assert (result.returncode, result.stdout) == (0, value + "\n")
