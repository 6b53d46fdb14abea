"""Every command against the running client with a fake server and two devices: replies and
exit codes as one table, the client still answering after bad input, SERVER INFO of a TLS server,
concurrent invocations and replies longer than a pipe's buffer."""
import concurrent.futures
import datetime
import os
import re
import shlex
import signal
import subprocess

import pytest

from peers import FakeServer, make_pki
from sandbox import ktclient_binary

# A hang guard for one command: it is answered within a second, a busy machine (and a sanitizer
# build) stretches that to several.
COMMAND_SECONDS = 30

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
        lambda: "(benchhost.9)" in sandbox.run(["-t", "LIST"], timeout=COMMAND_SECONDS).stdout,
        timeout=60, interval=0.2), (log.read_text() if log.exists() else "", server.records())
    yield sandbox, server, client
    if client.running():
        client.signal(signal.SIGTERM)
        client.wait(timeout=15)


INVALID_HOST_PORT = ("ERROR: Invalid host or port: give host, host:port, [IPv6]:port or an IPv6 "
                     "address, with a port from 1 to 65535")

GADGET_INFO = ("ADDRESS: benchhost.9\n"
               "VENDOR: Fake Vendor\n"
               "VENDOR ID: 0x0002\n"
               "PRODUCT: Gadget\n"
               "PRODUCT ID: 0x002b\n"
               "IN USE BY: NO ONE\n")


def server_info(name, connection_id, address):
    """SERVER INFO of a fake server with the default hello; {port} and {seconds} are filled in
    by check_rows."""
    return (f"NAME: {name}\n"
            "VERSION: 6.1.0\n"
            "STATE: Logged in\n"
            f"ADDRESS: {address}\n"
            "PORT: {port}\n"
            "CONNECTED FOR: {seconds} sec\n"
            f"CONNECTION ID: {connection_id}\n"
            "INTERFACE: lo\n"
            "SERIAL NUMBER: 00000000-0000-0000-0000-00000000fa4e\n")


HELP_ENTRIES = [
    ("List devices", '"LIST"'),
    ("Get the detailed full client state as an XML Document", "GET CLIENT STATE"),
    ("Use a device", '"USE,<address>[,password]"'),
    ("Stop using a device", '"STOP USING,<address>"'),
    ("Stop using all devices on all clients",
     '"STOP USING ALL[,<address>[:port] | <FarReach address>]"'),
    ("Stop using all devices just for this client", '"STOP USING ALL LOCAL"'),
    ("Device Information", '"DEVICE INFO,<address>"'),
    ("Server Information", '"SERVER INFO,<server name>"'),
    ("Set device nickname", '"DEVICE RENAME,<address>,<nickname>"'),
    ("Rename server", '"SERVER RENAME,<hubaddress:port>,<new name>"'),
    ("Turn auto-use all devices {all_to}", '"AUTO USE ALL"'),
    ("Turn Auto-use all devices on this hub on/off", '"AUTO USE HUB,<server name>"'),
    ("Turn Auto-use any device on this port on/off", '"AUTO USE PORT,<address>"'),
    ("Turn Auto-use this device on any port on/off", '"AUTO USE DEVICE,<address>"'),
    ("Turn Auto-use this device on this port on/off", '"AUTO USE DEVICE PORT,<address>"'),
    ("Clear all auto-use settings", '"AUTO USE CLEAR ALL"'),
    ("Specify server to connect to", '"MANUAL HUB ADD,<address>[:port] | <FarReach address>"'),
    ("Remove a manually specified hub",
     '"MANUAL HUB REMOVE,<address>[:port] | <FarReach address>"'),
    ("Remove all manually specified hubs", '"MANUAL HUB REMOVE ALL"'),
    ("List all reverse clients", '"LIST REVERSE,<server serial>"'),
    ("List manually specified hubs", '"MANUAL HUB LIST"'),
    ("Clear client log", '"CLEAR LOG"'),
    ("Set a custom device event", '"CUSTOM EVENT,<address>,<event>"'),
    ("Turn auto-find on", '"AUTOFIND"'),
    ("Turn reverse lookup on", '"REVERSE"'),
    ("Turn reverse SSL lookup on", '"SSLREVERSE"'),
    ("Shutdown the client", '"EXIT"'),
    ("Help", '"HELP"'),
]


def help_text(program, auto_use_all_on=False):
    """HELP offers to switch automatic use of all devices to the other state."""
    all_to = "off" if auto_use_all_on else "on"
    return ("\nOstravine (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n" +
            "".join(f"{what.format(all_to=all_to)}:\n    {syntax}\n"
                    for what, syntax in HELP_ENTRIES) +
            f'\nE.g: To get a list of devices, {program} -t "LIST"'
            f'\nE.g: Use a device, {program} -t "USE,nas.114"')


# (command, exact reply, exit code). The invocation prints the reply and one line end. In a reply,
# {port} stands for the fake server's port and {seconds} for a count of seconds connected.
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
    # Blanks at the ends of a request belong to no argument.
    ("CONFIG_WRITE_STRING,/General/Motto,x y \t", "OK", 0),
    ("CONFIG_READ_STRING,/General/Motto ", "x y", 0),
    ("CONFIG_READ_INT,/Transport/PingInterval,3", "3", 0),
    ("CONFIG_READ_STRING", "ERROR: Missing configuration key after the command", 2),
    ("MANUAL HUB ADD,:70000", INVALID_HOST_PORT, 2),
    ("MANUAL HUB ADD,", INVALID_HOST_PORT, 2),
    ("DEVICE INFO,benchhost.9", GADGET_INFO, 0),
    ("DEVICE INFO,benchhost.9 ", GADGET_INFO, 0),
    ("DEVICE INFO,BenchHost.9\t", GADGET_INFO, 0),
    ("DEVICE INFO,4294967305", GADGET_INFO, 0),  # connection 1, address 9
    ("DEVICE INFO,benchhost.99", "", 0),
    ("DEVICE INFO,nohost.9", "ERROR: invalid address", 2),
    ("SERVER INFO,Bench hub", server_info("Bench hub", 1, "127.0.0.1 (127.0.0.1)"), 0),
    ("SERVER INFO, bench HUB \t", server_info("Bench hub", 1, "127.0.0.1 (127.0.0.1)"), 0),
    ("SERVER INFO,nohub", "", 0),
    ("GET_CONNECTION_IP_AS_STRING,1", "127.0.0.1", 0),
    ("GET_CONNECTION_IP_AS_STRING,2", "", 0),
    ("GET_SSL_PEER_INFO_STRING,1", "", 0),
    # AUTO USE ALL above switched automatic use of every device on.
    ("HELP", help_text("{program}", auto_use_all_on=True), 0),
    ("NO SUCH COMMAND", 'ERROR: Unknown IPC request "NO SUCH COMMAND"', 2),
    ("USE,garbage", "ERROR: Invalid address", 2),
    # The server has no device 7 to bind and refuses (status -1), so the waiter answers FAILED
    # after its wait; the trailing blank is no longer part of the address.
    ("USE,benchhost.7 ", "FAILED", 1),
    ("STOP USING,garbage", "ERROR: invalid address", 2),
    ("EVT,<not xml", "ERROR:XML load failed", 2),
]


def seconds_running(client):
    """How long the client process has run, from its start time in /proc."""
    with open(f"/proc/{client.proc.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()  # from the third field, the state, on
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) - int(fields[19]) / os.sysconf("SC_CLK_TCK")


def check_rows(sandbox, client, rows, **values):
    """Runs each row's command and compares reply and exit code exactly; the client keeps
    answering after each."""
    for command, expected, code in rows:
        result = sandbox.run(["-t", command], timeout=COMMAND_SECONDS)
        assert result.stdout.endswith("\n"), (command, result)
        reply = result.stdout[:-1]
        for name, value in values.items():
            expected = expected.replace("{" + name + "}", str(value))
        pattern = re.escape(expected).replace(re.escape("{seconds}"), r"(\d+)")
        match = re.fullmatch(pattern, reply)
        assert match, (command, expected, result)
        # Seconds connected: no more than the client has run (a busy machine makes the table
        # last minutes).
        running = seconds_running(client) + 1
        assert all(int(seconds) <= running for seconds in match.groups()), (command, running,
                                                                            result)
        assert result.returncode == code, (command, result)
        assert client.running(), command
        assert sandbox.run(["-t", "VERSION"]).stdout == "5.4.9\n", command


def test_every_command_answers_and_the_client_keeps_answering(served):
    sandbox, server, client = served
    check_rows(sandbox, client, TABLE, port=server.port, program=ktclient_binary())


def peer_certificate_text(certificate):
    """The client's one-line description of the test PKI's server certificate: the TLS library's
    description, tabs and line ends made blanks, with this certificate's serial and dates."""
    printed = subprocess.run(
        ["openssl", "x509", "-in", str(certificate), "-noout", "-serial", "-startdate",
         "-enddate"], check=True, capture_output=True, text=True, timeout=30).stdout
    fields = dict(line.split("=", 1) for line in printed.splitlines())
    serial = fields["serial"]
    serial = ":".join(serial[i:i + 2] for i in range(0, len(serial), 2))

    def when(text):
        return datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y %Z").strftime(
            "%Y-%m-%d %H:%M:%S")

    return ("cert. version     : 3 "
            f"serial number     : {serial} "
            "issuer name       : CN=ktclient test CA "
            "subject name      : CN=127.0.0.1 "
            f"issued  on        : {when(fields['notBefore'])} "
            f"expires on        : {when(fields['notAfter'])} "
            "signed using      : ECDSA with SHA256 "
            "EC key size       : 256 bits "
            "subject alt name  :     <unsupported>     <unsupported>     dNSName : localhost "
            "ext key usage     : TLS Web Server Authentication ")


def test_server_info_of_a_tls_server_shows_its_certificate(sandbox):
    pki = make_pki(sandbox.work)
    server = FakeServer(sandbox, tls=pki,
                        script={"hello": {"serverName": "Secure hub", "hostname": "securehost"}})
    config = sandbox.work / "k.ini"
    config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n"
                      f"[General]\nSSLPort={server.port}\nSSLCAFile={pki / 'ca.crt'}\n")
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    try:
        assert sandbox.wait_for(
            lambda: "(securehost:" in sandbox.run(["-t", "LIST"], timeout=COMMAND_SECONDS).stdout,
            timeout=60, interval=0.2), (log.read_text() if log.exists() else "", server.records())
        certificate = peer_certificate_text(pki / "server.crt")
        check_rows(sandbox, client, [
            ("GET_SSL_PEER_INFO_STRING,1", certificate, 0),
            ("GET_CONNECTION_IP_AS_STRING,1", "127.0.0.1", 0),
            ("SERVER INFO,Secure hub",
             server_info("Secure hub", 1, f"127.0.0.1 ({certificate}) (127.0.0.1)"), 0),
        ], port=server.port)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0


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
