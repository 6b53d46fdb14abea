"""The further handlers from the outside: Debug Mode's connection gate and the collection of its
log (a planted link left alone, a failure told as one), the lookup switches at run time, and
nicknames and ignore requests reaching the server."""
import re
import signal

import pytest

from peers import FakeServer

FILE_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
DEBUG_LOG = "/tmp/kelvandrine_driver.log"
# One record on one line: the question's own line breaks show as "\n".
QUESTION = ("Debug mode will log USB messages to disk for later analysis.\\n\\n"
            "Would you like to use Debug Mode? -> defaulting to YES")
FOUND = f"Debugging information can be found on this machine in {DEBUG_LOG}"
TOGGLE_DEBUG_MODE = '<IntPayload eventId="5" value="0"/>'


def log_text(sandbox):
    log = sandbox.work / "k.log"
    return log.read_text() if log.exists() else ""


def evt(sandbox, xml):
    result = sandbox.run(["-t", f"EVT,{xml}"])
    assert (result.returncode, result.stdout) == (0, "OK\n"), result


def start(sandbox, servers=(), extra_config=""):
    """A foreground client with `servers` in its manual list, logged in to all of them."""
    config = sandbox.work / "k.ini"
    hubs = ",".join(f"127.0.0.1:{server.port}" for server in servers)
    config.write_text(f"[Settings]\nManualHubs={hubs}\n{extra_config}")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "IPC available" in log_text(sandbox)), client.stderr
    for server in servers:
        assert server.wait_for_received("MSG_LOGIN"), log_text(sandbox)
    # Logged in on the server's side; the client counts it once the hello arrived.
    assert sandbox.wait_for(
        lambda: sandbox.run(["-t", "LIST"]).stdout.count("fakehost:") == len(servers),
        timeout=10), sandbox.run(["-t", "LIST"]).stdout
    return client


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=10) == 0


def logged(sandbox, text):
    """`text` logged as one message-level record of the file log."""
    return re.search("^" + FILE_LINE + "INFO  :" + re.escape(text) + "$", log_text(sandbox),
                     re.MULTILINE) is not None


@pytest.mark.parametrize("count, answer", [
    (0, "Please connect to a server before using Debug Mode"),
    (1, QUESTION),
    (2, "Please connect to only *one* server before using Debug Mode"),
])
def test_debug_mode_needs_exactly_one_connection(sandbox, count, answer):
    servers = [FakeServer(sandbox, name=f"server{i}") for i in range(count)]
    client = start(sandbox, servers)
    evt(sandbox, TOGGLE_DEBUG_MODE)
    assert sandbox.wait_for(lambda: logged(sandbox, answer)), log_text(sandbox)
    refusals = ("Please connect to", "defaulting to YES")
    assert sum(log_text(sandbox).count(text) for text in refusals) == 1, log_text(sandbox)
    stop(client)


def use_fake_system_log(sandbox, lines):
    """A private /var/log whose syslog is the sandbox's /dev/log receiver's file, `lines` first."""
    catcher = sandbox.work / "syslog.txt"
    with open(catcher, "a") as out:
        out.write("".join(line + "\n" for line in lines))
    result = sandbox.run_shell(f"mount -t tmpfs tmpfs /var/log && ln -s {catcher} /var/log/syslog")
    assert result.returncode == 0, result


def test_debug_log_holds_the_period_and_never_writes_through_a_planted_link(syslog_sandbox):
    sandbox = syslog_sandbox
    use_fake_system_log(sandbox, ["ktcl debug on 1600000000000000, 1", "an older period"])
    planted = sandbox.run_shell(f"echo keep > /tmp/victim && ln -s /tmp/victim {DEBUG_LOG}")
    assert planted.returncode == 0, planted
    client = start(sandbox, [FakeServer(sandbox)])
    evt(sandbox, TOGGLE_DEBUG_MODE)
    assert sandbox.wait_for(lambda: any(", 1" in l for l in sandbox.syslog_lines()[2:]))
    with open(sandbox.work / "syslog.txt", "a") as out:
        out.write("between the markers\n")
    evt(sandbox, TOGGLE_DEBUG_MODE)
    assert sandbox.wait_for(lambda: logged(sandbox, FOUND), timeout=10), log_text(sandbox)

    lines = sandbox.syslog_lines()
    marker = re.findall(r"ktcl debug on (\d+), 1", "\n".join(lines))[-1]
    first = next(i for i, l in enumerate(lines) if f"ktcl debug on {marker}, 1" in l)
    last = next(i for i, l in enumerate(lines) if f"ktcl debug off {marker}, 0" in l)
    collected = sandbox.run_shell(f"cat {DEBUG_LOG}; stat -c '%a %F' {DEBUG_LOG}; cat /tmp/victim")
    assert collected.stdout == "".join(line + "\n" for line in lines[first:last + 1]) + \
        "600 regular file\nkeep\n"
    assert "between the markers" in collected.stdout
    stop(client)


@pytest.mark.parametrize("system_log, reason", [
    (None, "/var/log/syslog cannot be read (error 2, No such file or directory)"),
    (["no marker here"], "/var/log/syslog holds no Debug Mode lines "
                         "(does a system logger write it?)"),
])
def test_a_debug_log_that_cannot_be_collected_is_told_as_a_failure(sandbox, system_log, reason):
    setup = "mount -t tmpfs tmpfs /var/log"
    if system_log is not None:
        setup += " && printf '%s\\n' " + " ".join(f"'{line}'" for line in system_log) + \
            " > /var/log/syslog"
    assert sandbox.run_shell(setup).returncode == 0
    client = start(sandbox, [FakeServer(sandbox)])
    evt(sandbox, TOGGLE_DEBUG_MODE)
    evt(sandbox, TOGGLE_DEBUG_MODE)
    failure = "Debugging information could not be collected: " + reason
    assert sandbox.wait_for(lambda: logged(sandbox, failure), timeout=10), log_text(sandbox)
    assert FOUND not in log_text(sandbox)
    assert not sandbox.exists(DEBUG_LOG)
    stop(client)


def listening(sandbox, port):
    return f":{port} " in sandbox.run_shell("ss -ltnH").stdout


@pytest.mark.parametrize("command, key, port", [
    ("REVERSE", "ReverseLookup", 17600),
    ("SSLREVERSE", "SSLReverseLookup", 17599),
])
def test_reverse_switches_open_and_close_their_listener(sandbox, command, key, port):
    client = start(sandbox)
    config = sandbox.work / "k.ini"
    assert not listening(sandbox, port)
    for expected in (True, False, True):
        result = sandbox.run(["-t", command])
        assert (result.returncode, result.stdout) == (0, "OK\n")
        assert sandbox.wait_for(lambda: listening(sandbox, port) == expected), expected
        assert f"{key}={int(expected)}" in config.read_text()
    stop(client)


def test_auto_find_switch_starts_and_stops_both_lookups(sandbox):
    client = start(sandbox)  # "-e": auto-find off, nothing stored
    config = sandbox.work / "k.ini"
    # After each AUTOFIND: the stored value, and how often each lookup has logged "on", "stopped".
    for stored, on, stopped in ((1, 1, 0), (0, 1, 1), (1, 2, 1)):
        result = sandbox.run(["-t", "AUTOFIND"])
        assert (result.returncode, result.stdout) == (0, "OK\n")
        for name in ("Bonjour", "Bonjour SSL"):
            def counts():
                text = log_text(sandbox)
                return (text.count(f"Auto-find ({name}) on\n"),
                        text.count(f"Auto-find ({name}) stopped\n"))
            assert sandbox.wait_for(lambda: counts() == (on, stopped)), (name, log_text(sandbox))
        assert f"AutoFind={stored}" in config.read_text()
    stop(client)


def test_nickname_and_ignore_requests_reach_the_server(sandbox):
    widget = {"address": 7, "product": "Widget", "idVendor": 0x0403, "idProduct": 0x6001,
              "deviceSerial": "FT1", "state": 1}
    server = FakeServer(sandbox, script={
        "after_login": [{"send_message": "MSG_DEVICE_INFO", "args": widget}]})
    client = start(sandbox, [server], extra_config="[General]\nQualifyNicknameBySerial=1\n")
    assert sandbox.wait_for(lambda: "(fakehost.7)" in sandbox.run(["-t", "LIST"]).stdout)

    rename = sandbox.run(["-t", "DEVICE RENAME,fakehost.7,Label printer"])
    assert (rename.returncode, rename.stdout) == (0, "OK\n")
    evt(sandbox, '<IgnoreDevicePayload eventId="73" idVendor="4660" idProduct="22136" '
                 'connectionId="1" deviceSerial="S-9" qualifyBySerial="true"/>')
    assert server.wait_for_received("MSG_IGNORE_DEVICE"), server.records()[-4:]
    (nickname,) = server.received("MSG_SET_DEVICE_NICKNAME")
    assert (nickname["address"], nickname["idVendor"], nickname["idProduct"],
            nickname["nickname"], nickname["deviceSerial"]) == (7, 0x0403, 0x6001,
                                                                "Label printer", "FT1")
    (ignore,) = server.received("MSG_IGNORE_DEVICE")
    assert (ignore["idVendor"], ignore["idProduct"], ignore["qualifyBySerial"],
            ignore["deviceSerial"]) == (0x1234, 0x5678, 1, "S-9")
    stop(client)
