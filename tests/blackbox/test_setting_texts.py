"""Settings sent with bytes that are not UTF-8, or with a text the configuration file cannot give
back the same: each is refused with an ERROR reply and a log line, nothing of it reaches the
file, and the settings written after it still do."""
import shlex
import signal

from peers import FakeServer, log_text
from sandbox import Sandbox

NOT_UTF8 = "ERROR: The request is not valid UTF-8"
NOT_WRITTEN = "ERROR: The configuration could not be written"

# (channel, request, reply, log line)
REFUSED = [
    ("socket", b"CONFIG_WRITE_STRING,/General/Bad,x\xf4\xab\xac\xaey", NOT_UTF8,
     "INFO  :IPC request of 39 bytes refused: it is not valid UTF-8"),
    ("pipes", b"CONFIG_WRITE_STRING,/General/Bad,x\xf4\xab\xac\xaey\n", NOT_UTF8 + "\x01",
     "INFO  :IPC request of 40 bytes refused: it is not valid UTF-8"),
    ("socket", b"CONFIG_WRITE_STRING,/General/Bad,half \xed\xa0\x80 surrogate", NOT_UTF8,
     "INFO  :IPC request of 51 bytes refused: it is not valid UTF-8"),
    ("socket", b"CONFIG_WRITE_STRING,/General/Bad,a\x00b", NOT_WRITTEN,
     "ERROR :Setting /General/Bad not written: its value holds a NUL character"),
    ("socket", b"CONFIG_WRITE_STRING,/General/Ba\nd,x", NOT_WRITTEN,
     "ERROR :Setting /General/Ba\\nd not written: its name holds a line break or a NUL "
     "character"),
]


def exchange(sandbox, channel, request, name):
    """The reply's bytes as text: over the local socket (0x04 ends the request) or the FIFO pair
    (a line; the reply ends with 0x01)."""
    path = sandbox.work / name
    if channel == "socket":
        path.write_bytes(request + b"\x04")
        command = f"socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket < {shlex.quote(str(path))}"
    else:
        path.write_bytes(request)
        command = (f"timeout 10 sh -c 'cat {shlex.quote(str(path))} > /tmp/ktclient && "
                   f"cat /tmp/ktclient_response'")
    return sandbox.run_shell(command, timeout=20).stdout


def test_requests_that_cannot_be_stored_are_refused_and_later_settings_reach_the_file(sandbox):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nKeep=1\n")
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    try:
        assert sandbox.wait_for(lambda: sandbox.run(["-t", "VERSION"]).returncode == 0,
                                timeout=15), client.stderr
        for number, (channel, request, reply, _) in enumerate(REFUSED):
            assert exchange(sandbox, channel, request, f"request{number}") == reply, request
        written = sandbox.run(["-t", "CONFIG_WRITE_STRING,/General/Good,fine"])
        assert (written.returncode, written.stdout) == (0, "OK\n")
        missing = sandbox.run(["-t", "CONFIG_READ_STRING,/General/Bad,<none>"])
        assert (missing.returncode, missing.stdout) == (0, "<none>\n")
        # The file has the good setting already, and the bad ones never.
        assert config.read_text() == "[General]\nKeep=1\nAutoFind=0\nGood=fine\n"

        exit_client(sandbox, client)
        assert config.read_text() == "[General]\nKeep=1\nAutoFind=0\nGood=fine\n"
        lines = [line[19:] for line in log.read_text().splitlines()]
        for channel, request, _, logged in REFUSED:
            assert lines.count(" " + logged) == 1, (request, lines)
        assert client.stderr == ""
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


def make_read_only(sandbox, folder):
    mounted = sandbox.run_shell(f"mount --bind {folder} {folder} && "
                                f"mount -o remount,bind,ro {folder}")
    assert mounted.returncode == 0, mounted


def exit_client(sandbox, client):
    ended = sandbox.run(["-t", "EXIT"])
    assert (ended.returncode, ended.stdout) == (0, "OK\n")
    assert client.wait(timeout=15) == 0


# Commands that change settings, on a configuration whose directory has become read-only: each
# answers ERROR (exit 2), as CONFIG_WRITE_STRING does, and changes nothing.
READ_ONLY = [
    "MANUAL HUB ADD,127.0.0.1:19",
    "MANUAL HUB REMOVE,127.0.0.1:9",
    "MANUAL HUB REMOVE ALL",
    "AUTO USE ALL",
    "AUTO USE CLEAR ALL",
    "AUTOFIND",
    "REVERSE",
    "SSLREVERSE ON",
    "CONFIG_WRITE_STRING,/General/Other,x",
]


def test_commands_that_change_settings_answer_error_when_the_file_cannot_be_written(sandbox):
    folder = sandbox.work / "cfg"
    folder.mkdir()
    config = folder / "k.ini"
    config.write_text("[Settings]\nManualHubs=127.0.0.1:9\n[AutoShare]\nAll=0\n")
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    try:
        assert sandbox.wait_for(lambda: sandbox.run(["-t", "VERSION"]).returncode == 0,
                                timeout=15), client.stderr
        before = config.read_bytes()
        make_read_only(sandbox, folder)
        for command in READ_ONLY:
            result = sandbox.run(["-t", command])
            assert (result.returncode, result.stdout) == (2, NOT_WRITTEN + "\n"), command
        listed = sandbox.run(["-t", "MANUAL HUB LIST"])
        assert (listed.returncode, listed.stdout) == (0, "127.0.0.1:9\n\n")
        assert config.read_bytes() == before
        # Writable again: the same command goes through.
        assert sandbox.run_shell(f"umount {folder}").returncode == 0
        added = sandbox.run(["-t", "MANUAL HUB ADD,127.0.0.1:19"])
        assert (added.returncode, added.stdout) == (0, "OK\n")
        assert b"ManualHubs=127.0.0.1:9,127.0.0.1:19\n" in config.read_bytes()
        exit_client(sandbox, client)
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


# Commands on a used device whose configuration has become read-only: each answers ERROR (exit 2)
# after doing what it could; STOP USING, whose handler turns the device's automatic-use key off,
# still releases the device.
DEVICE_READ_ONLY = [
    ("AUTO USE PORT,benchhost.7", 2, NOT_WRITTEN),
    ("AUTO USE DEVICE PORT,benchhost.7", 2, NOT_WRITTEN),
    ("CUSTOM EVENT,benchhost.7,onClientAfterBind=/bin/true", 2, NOT_WRITTEN),
    ("CONFIG_WRITE_BOOL,/General/Other,1", 2, NOT_WRITTEN),
    ("CONFIG_WRITE_INT,/General/Other,1,1", 2, NOT_WRITTEN),
    ("STOP USING,benchhost.7", 2, NOT_WRITTEN),
]


def test_device_commands_answer_error_when_their_setting_cannot_be_written():
    with Sandbox(fuse_vhci=True) as box:
        server = FakeServer(box, script={"hello": {"hostname": "benchhost"},
                                         "devices": [{"address": 7}]})
        folder = box.work / "cfg"
        folder.mkdir()
        config = folder / "k.ini"
        config.write_text(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n")
        client = box.start(["-e", "-c", str(config), "-l", str(box.work / "k.log")])
        try:
            assert box.wait_for(lambda: "(benchhost.7)" in box.run(["-t", "LIST"]).stdout,
                                timeout=20, interval=0.2), log_text(box)
            used = box.run(["-t", "USE,benchhost.7"], timeout=15)
            assert (used.returncode, used.stdout) == (0, "OK\n"), log_text(box)
            keyed = box.run(["-t", "AUTO USE DEVICE,benchhost.7"])
            assert (keyed.returncode, keyed.stdout) == (0, "OK\n"), log_text(box)
            before = config.read_bytes()
            make_read_only(box, folder)
            for command, code, reply in DEVICE_READ_ONLY:
                result = box.run(["-t", command], timeout=15)
                assert (result.returncode, result.stdout) == (code, reply + "\n"), command
            box.vhci.request("wait_closed", timeout=10)
            assert config.read_bytes() == before
            assert box.run_shell(f"umount {folder}").returncode == 0
            exit_client(box, client)
        finally:
            if client.running():
                client.signal(signal.SIGTERM)
                client.wait(timeout=15)
