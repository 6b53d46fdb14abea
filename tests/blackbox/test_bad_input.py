"""Wrong and odd values on the command line and in the configuration file, tried on the real
client. Each row states how the start ends, or that the client keeps running and answers VERSION;
the line that names the fault; what the value falls back to, seen from outside (pings on the wire,
the listeners' ports, the connections the fake server accepts); and that nothing outside the
configuration file changed (a listing of the folders involved, before and after)."""
import errno
import os
import re
import signal
import stat
import time
from pathlib import Path

import pytest

from peers import FakeServer

VERSION = "5.4.9\n"
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]+ +:")
LOGIN_WINDOW = 2.2  # seconds after the login in which the pings are counted


def listing(*folders, skip=()):
    """Every entry under the folders: type and mode, and the size of what is not a folder."""
    entries = {}
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = Path(root) / name
                if path.name in skip:
                    continue
                info = path.lstat()
                size = 0 if stat.S_ISDIR(info.st_mode) else info.st_size
                entries[str(path)] = (stat.filemode(info.st_mode), size)
    return entries


def root_temporaries():
    """Names in / that a temporary file beside "/tmp" would have."""
    return {name for name in os.listdir("/") if name.startswith("tmp") and len(name) == 9}


def prepare_paths(sandbox):
    """The odd things that "-c" and "-l" are pointed at; the namespace is made first, so that its
    own files are in the listing taken before the client runs."""
    sandbox.run_shell("true")
    work = sandbox.work
    (work / "confdir").mkdir()
    (work / "logdir").mkdir()
    os.mkfifo(work / "pipe.ini", 0o600)
    (work / "plain.ini").write_text("[General]\nX=1\n")
    (work / "target.ini").write_text("[General]\nX=1\n")
    os.chmod(work / "target.ini", 0o644)
    os.symlink("target.ini", work / "link.ini")
    os.symlink("nowhere.ini", work / "dangling.ini")
    os.symlink("loop.ini", work / "loop.ini")
    (work / "target.log").write_text("not a log\n")
    os.symlink("target.log", work / "link.log")


def client_log(sandbox, name="k.log"):
    path = sandbox.work / name
    return path.read_text(errors="replace") if path.exists() else ""


def log_lines(text):
    """The messages of a file log, without the time and level prefix."""
    return [LOG_PREFIX.sub("", line) for line in text.splitlines()]


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


# -- options that end the start ------------------------------------------------------------------

# (row, arguments, channel, exact text). {work} and {home} stand for the sandbox's folders. Every
# row exits with 1 and leaves every folder as it was: no log file, no pid file, no IPC pipes, no
# temporary file.
REFUSED = [
    ("config-is-a-directory", ["-c", "confdir"], "stdout",
     "Configuration file {work}/confdir is a directory\n"),
    ("config-is-a-directory-written-with-slash", ["-c", "confdir/"], "stdout",
     "Configuration file {work}/confdir/ is a directory\n"),
    ("config-in-a-missing-directory", ["-c", "missing/k.ini"], "stdout",
     "Configuration file {work}/missing/k.ini cannot be created: directory {work}/missing does "
     "not exist\n"),
    ("config-under-a-file", ["-c", "plain.ini/k.ini"], "stdout",
     "Configuration file {work}/plain.ini/k.ini cannot be created: {work}/plain.ini is not a "
     "directory\n"),
    ("config-is-a-pipe", ["-c", "pipe.ini"], "stdout",
     "Configuration file {work}/pipe.ini is not a regular file\n"),
    ("config-is-a-link-to-nothing", ["-c", "dangling.ini"], "stdout",
     "Configuration file {work}/dangling.ini is a link to a missing file\n"),
    ("config-is-a-link-loop", ["-c", "loop.ini"], "stdout",
     "Configuration file {work}/loop.ini cannot be used: Too many levels of symbolic links\n"),
    ("config-name-too-long", ["-c", "x" * 300], "stdout",
     "Configuration file {work}/" + "x" * 300 + " cannot be used: File name too long\n"),
    ("per-user-file-is-a-directory", ["-c", ""], "stdout",
     "Configuration file {home}/.ktcl is a directory\n"),
    ("daemon-config-is-a-directory", ["-n", "-c", "confdir"], "stderr",
     "Configuration file {work}/confdir is a directory\n"),
    ("redirect-takes-the-refusal", ["-r", "out.txt", "-c", "confdir"], "out.txt",
     "Configuration file {work}/confdir is a directory\n"),
    ("log-is-a-directory", ["-l", "logdir"], "stderr",
     "Log file {work}/logdir cannot be used: it is a directory\n"),
    ("log-is-a-link", ["-l", "link.log"], "stderr",
     "Log file {work}/link.log cannot be used: it is a symbolic link\n"),
    ("log-is-a-pipe", ["-l", "pipe.ini"], "stderr",
     "Log file {work}/pipe.ini cannot be used: it is not a regular file\n"),
    # No file name of the locale (C.UTF-8) is made of these bytes: refused, never another name.
    ("config-value-not-utf8", ["-c", b"\xff.ini".decode("utf-8", "surrogateescape")], "stderr",
     "The value of option 'c' is no text in the encoding of file names\n"),
]


@pytest.mark.parametrize("row, args, channel, text", REFUSED, ids=[r[0] for r in REFUSED])
def test_option_that_ends_the_start(sandbox, row, args, channel, text):
    prepare_paths(sandbox)
    if row == "per-user-file-is-a-directory":
        (sandbox.home / ".ktcl").mkdir()
    before = listing(sandbox.work)
    private = sandbox.run_shell("ls -lA /tmp /run").stdout
    result = sandbox.run(["-e", "-l", "k.log"] + args)
    expected = text.format(work=sandbox.work, home=sandbox.home)
    assert result.returncode == 1, result
    if channel == "stdout":
        assert (result.stdout, result.stderr) == (expected, ""), result
    elif channel == "stderr" and row == "config-value-not-utf8":
        assert result.stderr.startswith(expected) and "\nUsage: ktclient" in result.stderr
    elif channel == "stderr":
        assert (result.stdout, result.stderr) == ("", expected), result
    else:
        out = sandbox.work / channel
        assert (result.stdout, out.read_text()) == ("", expected), result
        out.unlink()
    assert listing(sandbox.work) == before
    assert sandbox.run_shell("ls -lA /tmp /run").stdout == private  # no pipes, no pid file


def test_config_slash_tmp_is_refused_and_leaves_nothing_in_the_root(sandbox):
    before = root_temporaries()
    client = sandbox.start(["-e", "-l", "k.log", "-c", "/tmp"])
    try:
        ended = sandbox.wait_for(lambda: not client.running(), timeout=10)
        result = (client.proc.returncode, client.stdout)
    finally:
        sandbox.close()  # a client that kept running must not write on
        left = root_temporaries() - before
        for name in left:  # nor may a failure leave litter behind on the host
            os.unlink("/" + name)
    assert ended
    assert result == (1, "Configuration file /tmp is a directory\n")
    assert not left


# -- options with which the client keeps running ----------------------------------------------

# (row, arguments after "-e", the log file or None, check(sandbox, client, log text) or None, the
# files the row may change). Each row answers VERSION; everything else in the folder stays as it
# was.
def check_link_followed(box, client, log):
    assert f"Using config at {box.work}/link.ini" in log_lines(log)
    assert box.run(["-t", "CONFIG_WRITE_STRING,/General/Probe,1"]).stdout == "OK\n"
    assert os.readlink(box.work / "link.ini") == "target.ini"
    target = box.work / "target.ini"
    assert "Probe=1" in target.read_text()
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


def check_last_config_wins(box, client, log):
    assert f"Using config at {box.work}/b.ini" in log_lines(log)
    assert not (box.work / "a.ini").exists()


def check_empty_config_is_per_user(box, client, log):
    assert f"Using config at {box.home}/.ktcl" in log_lines(log)


def check_log_to_stderr(name, error_number):
    """The records go to standard error, and the first says why the file could not be used."""
    def check(box, client, log):
        lines = log_lines(client.stderr)
        assert "Using config at " + str(box.home) + "/.ktcl" in lines
        assert f"The log file {box.work / name} cannot be opened ({error_number})" in lines
    return check


def check_unknown_language(box, client, log):
    assert ('Language "XX-YY" is not in the language table; messages are shown by their keys'
            in log_lines(log))


def check_last_log_wins(box, client, log):
    assert not (box.work / "a.log").exists()


def check_memory_log(box, client, log):
    assert (client.stdout, client.stderr) == ("", "")


def check_nothing_redirected(box, client, log):
    assert not (box.work / "out.txt").exists()


def check_admin_once(box, client, log):
    assert log_lines(log).count("Administrator mode") == 1


RUNNING = [
    ("config-link-is-followed", ["-c", "link.ini", "-l", "k.log"], "k.log", check_link_followed,
     {"target.ini"}),
    ("config-repeated-last-wins", ["-c", "a.ini", "-c", "b.ini", "-l", "k.log"], "k.log",
     check_last_config_wins, {"b.ini"}),
    ("config-empty-is-the-per-user-file", ["-c", "", "-l", "k.log"], "k.log",
     check_empty_config_is_per_user, {".ktcl"}),
    ("log-in-a-missing-directory", ["-l", "missing/k.log"], None,
     check_log_to_stderr("missing/k.log", errno.ENOENT), {".ktcl"}),
    ("log-repeated-last-wins", ["-l", "a.log", "-l", "k.log"], "k.log", check_last_log_wins,
     {".ktcl"}),
    ("log-empty-is-memory", ["-l", ""], None, check_memory_log, {".ktcl"}),
    ("language-unknown", ["-q", "xx-yy", "-l", "k.log"], "k.log", check_unknown_language,
     {".ktcl"}),
    ("language-empty", ["-q", "", "-l", "k.log"], "k.log", None, {".ktcl"}),
    ("redirect-without-control", ["-r", "out.txt", "-l", "k.log"], "k.log",
     check_nothing_redirected, {".ktcl"}),
    ("switches-repeated", ["-e", "-a", "-a", "-l", "k.log"], "k.log", check_admin_once,
     {".ktcl"}),
]


@pytest.mark.parametrize("row, args, log_name, check, changed", RUNNING,
                         ids=[r[0] for r in RUNNING])
def test_option_with_which_the_client_keeps_running(sandbox, row, args, log_name, check, changed):
    prepare_paths(sandbox)
    skip = {"k.log", "client0.out", "client0.err"} | changed
    before = listing(sandbox.work, skip=skip)
    client = sandbox.start(["-e"] + args)
    assert sandbox.wait_for(lambda: sandbox.exists("/tmp/ktclient_response")), client.stderr
    assert sandbox.run(["-t", "VERSION"]).stdout == VERSION
    log = client_log(sandbox, log_name) if log_name else ""
    if log_name:
        assert "IPC available at /tmp/ktclient" in log_lines(log)
    if check:
        check(sandbox, client, log)
    stop(client)
    assert listing(sandbox.work, skip=skip) == before


# -- settings with wrong values ------------------------------------------------------------------

# Each profile is one client start with one wrong value for many settings at once, and the fake
# server listed in /Settings/ManualHubs. "{P}" in a value is the fake server's port, "{P+65536}"
# and "{P+131072}" that port plus 2^16 or 2^17 (the same port to a resolver that cuts ports to 16
# bits), "{work}" the sandbox's folder. What each profile expects:
#   pings      pings in the first LOGIN_WINDOW seconds after the login: 1 for the default interval
#              of 3 s, 2 or more for 1 s
#   compressed whether the login frame arrived LZ4-compressed (default limit 384 bytes: no)
#   accepted   connections the fake server accepted (0: none was attempted)
#   log        exact log messages expected; absent: messages that must not be there
#   listed     lines of the LIST reply
#   kept       settings nothing reads yet (or reads only at start-up): read back unchanged
REVERSE_LISTENING = ("ReverseLookupService listening on port 17600 (IPv6 dual-stack)",
                     "ReverseLookupService listening on port 17600 ")
SSL_REVERSE_LISTENING = ("SSLReverseLookupService listening on port 17599 (IPv6 dual-stack)",
                         "SSLReverseLookupService listening on port 17599 ")
NOT_RESOLVED = "Error 'Name or service not known' trying to getaddrinfo for reverse socket server"
NOT_RESOLVED_SSL = ("Error 'Name or service not known' trying to getaddrinfo for SSL reverse "
                    "socket server")
REVERSE_FAILED = NOT_RESOLVED
SSL_REVERSE_FAILED = NOT_RESOLVED_SSL
PING_TIMEOUT = "Server ping timeout, shutting down connection 1..."
LONG = 65536

PROFILES = [
    dict(
        row="text-where-a-number-or-bool-is-read",
        autofind=True,  # its own network namespace: multicast stays inside
        settings={
            "General": {
                "AutoFind": "abc", "AdminMode": "yes", "QualifyByName": "abc",
                "QualifyByInterface": "abc", "QualifyNicknameBySerial": "abc",
                "OptimizeIso": "abc", "AutoUseDelaySec": "abc", "RetryAutoUseDelaySec": "abc",
                "BonjourLookupTimeout": "abc", "ReverseLookup": "1", "SSLReverseLookup": "1",
                "ReverseLookupPort": "abc", "SSLReverseLookupPort": "17599abc", "SSLPort": "abc",
                "AutoRefreshLookupPeriod": "3e1"},
            "Transport": {"CompressionLimit": "abc", "PingInterval": "1.5",
                          "PingTimeout": "0x10"},
            "Settings": {"ManualHubs": "127.0.0.1:{P}"},
            "AutoShare": {"All": "on"},
            "Events": {"onClientBeforeBind": "abc"}},
        pings=1, compressed=False, accepted=1,
        log=[REVERSE_LISTENING, SSL_REVERSE_LISTENING],
        absent=["Administrator mode", PING_TIMEOUT],
        listed=["Auto-Find currently on", "Auto-Use All currently off",
                "Reverse Lookup currently on", "Reverse SSL Lookup currently on"],
        kept=["/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec",
              "/General/QualifyNicknameBySerial", "/General/OptimizeIso",
              "/Events/onClientBeforeBind"]),
    dict(
        row="zero",
        settings={
            "General": {
                "AdminMode": "0", "BonjourLookupTimeout": "0", "ReverseLookup": "1",
                "SSLReverseLookup": "1", "ReverseLookupPort": "0", "SSLReverseLookupPort": "0",
                "SSLPort": "0", "AutoRefreshLookupPeriod": "0", "AutoUseDelaySec": "0",
                "RetryAutoUseDelaySec": "0"},
            "Transport": {"CompressionLimit": "0", "PingInterval": "0", "PingTimeout": "0"},
            "Settings": {"ManualHubs": "127.0.0.1:{P}"}},
        pings=2, compressed=True, accepted=1,
        log=[REVERSE_FAILED, SSL_REVERSE_FAILED,
             "Periodic lookup refresh is off (/General/AutoRefreshLookupPeriod=0)"],
        absent=["Administrator mode", PING_TIMEOUT],
        kept=["/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec"]),
    dict(
        row="negative",
        settings={
            "General": {
                "AdminMode": "-1", "BonjourLookupTimeout": "-1", "ReverseLookup": "1",
                "SSLReverseLookup": "1", "ReverseLookupPort": "-1",
                "SSLReverseLookupPort": "-17599", "SSLPort": "-{P}",
                "AutoRefreshLookupPeriod": "-1", "AutoUseDelaySec": "-3",
                "RetryAutoUseDelaySec": "-3"},
            "Transport": {"CompressionLimit": "-1", "PingInterval": "-5", "PingTimeout": "-1"},
            "Settings": {"ManualHubs": "127.0.0.1:{P}"}},
        pings=2, compressed=False, accepted=1,
        log=[REVERSE_FAILED, SSL_REVERSE_FAILED, "Administrator mode",
             "Periodic lookup refresh is off (/General/AutoRefreshLookupPeriod=-1)"],
        absent=[PING_TIMEOUT],
        kept=["/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec"]),
    dict(
        row="too-large-for-its-field",
        settings={
            "General": {
                "BonjourLookupTimeout": "256", "ReverseLookup": "1", "SSLReverseLookup": "1",
                "ReverseLookupPort": "4294983896", "SSLReverseLookupPort": "65536",
                "SSLPort": "{P+65536}", "AutoRefreshLookupPeriod": "99999999999999999999",
                "AutoUseDelaySec": "4294967296", "RetryAutoUseDelaySec": "99999999999999999999"},
            "Transport": {"CompressionLimit": "4294967296", "PingInterval": "4294967297",
                          "PingTimeout": "4294967296"},
            "Settings": {"ManualHubs": "127.0.0.1:{P}"}},
        pings=1, compressed=False, accepted=1,
        log=[REVERSE_LISTENING, SSL_REVERSE_FAILED],
        absent=["Periodic lookup refresh is off", PING_TIMEOUT],
        kept=["/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec"]),
    dict(
        row="empty",
        autofind=True,
        settings={
            "General": {
                "Language": "", "AutoFind": "", "AdminMode": "", "QualifyByName": "",
                "QualifyByInterface": "", "QualifyNicknameBySerial": "", "AutoUseDelaySec": "",
                "RetryAutoUseDelaySec": "", "PresavedPasswords": "", "OptimizeIso": "",
                "BonjourLookupTimeout": "", "ReverseLookup": "", "SSLReverseLookup": "",
                "ReverseLookupPort": "", "SSLReverseLookupPort": "", "SSLPort": "",
                "SSLCAFile": "", "SSLClientCert": "", "AutoRefreshLookupPeriod": ""},
            "Transport": {"CompressionLimit": "", "PingInterval": "", "PingTimeout": ""},
            "Settings": {"ManualHubs": "127.0.0.1:{P}"},
            "AutoShare": {"All": ""},
            "Events": {"onClientBeforeBind": ""}},
        pings=1, compressed=False, accepted=1,
        log=[],
        absent=["Administrator mode", "Periodic lookup refresh is off", "Using SSL CA File",
                "ReverseLookupService listening", PING_TIMEOUT],
        listed=["Auto-Find currently on", "Auto-Use All currently off",
                "Reverse Lookup currently off", "Reverse SSL Lookup currently off"],
        kept=["/General/Language", "/General/PresavedPasswords", "/General/AutoUseDelaySec",
              "/Events/onClientBeforeBind"]),
    dict(
        row="not-utf8",
        settings={
            "General": {
                "Language": b"\xff\xfe", "AdminMode": b"\xff", "ReverseLookup": b"1",
                "SSLReverseLookup": b"1", "ReverseLookupPort": b"17\xff00",
                "SSLReverseLookupPort": b"\xff", "SSLPort": b"\xff,{P}\xff",
                "AutoUseDelaySec": b"\xff", "PresavedPasswords": b"dev\xe9=pw",
                "SSLCAFile": b"/nowhere/\xff.crt"},
            "Transport": {"CompressionLimit": b"\xff", "PingInterval": b"\xff",
                          "PingTimeout": b"1\xff"},
            "Settings": {"ManualHubs": b"127.0.0.1:{P}"}},
        pings=1, compressed=False, accepted=1,
        log=[REVERSE_LISTENING, SSL_REVERSE_LISTENING, "Using SSL CA File /nowhere/\u00ff.crt"],
        absent=["Administrator mode", PING_TIMEOUT],
        kept=["/General/Language", "/General/AutoUseDelaySec", "/General/PresavedPasswords"]),
    dict(
        row="very-long",
        settings={
            "General": {
                "Language": "X" * LONG, "ReverseLookup": "1", "ReverseLookupPort": "1" * LONG,
                "SSLPort": ",".join(["1"] * (LONG // 2)), "AutoUseDelaySec": "5" * LONG,
                "PresavedPasswords": "p" * LONG},
            "Transport": {"PingInterval": "9" * LONG, "PingTimeout": "9" * LONG,
                          "CompressionLimit": "9" * LONG},
            "Settings": {"ManualHubs": "a" * LONG + ":1,127.0.0.1:{P}"}},
        pings=1, compressed=False, accepted=1,
        log=[REVERSE_LISTENING],
        absent=[PING_TIMEOUT],
        kept=["/General/Language", "/General/AutoUseDelaySec", "/General/PresavedPasswords"]),
    dict(
        row="lists-with-empty-malformed-and-out-of-range-entries",
        settings={
            "General": {"SSLPort": "abc,,-{P},{P+65536},{P}x,{P} ,99999999999999999999"},
            "Settings": {"ManualHubs": ",,127.0.0.1,127.0.0.1:abc,127.0.0.1:-1,127.0.0.1:0,"
                                       "127.0.0.1:{P+131072},127.0.0.1:{P} ,127.0.0.1:70000,"
                                       "127.0.0.1:{P},"}},
        pings=None, compressed=False, accepted=1,
        log=[],
        absent=["getaddrinfo failed", "Could not connect"]),
    dict(
        row="tls-port-with-a-leading-blank-and-a-missing-ca-file",
        settings={"General": {"SSLPort": ", {P}", "SSLCAFile": "{work}/conf/missing.crt"},
                  "Settings": {"ManualHubs": "127.0.0.1:{P}"}},
        pings=None, compressed=None, accepted=0,
        log=["Using SSL CA File {work}/conf/missing.crt",
             "Error -0x3e00 loading CA certificate when connecting to 127.0.0.1:{P}, PK - "
             "Read/write of file failed. Double-check the setting USB Hubs->Advanced "
             "Settings->Certificate Authority File"],
        absent=[]),
    dict(
        row="tls-client-certificate-for-another-server-only",
        settings={"General": {"SSLPort": "{P}", "SSLClientCert": "otherhost:1|/x.pem,"},
                  "Settings": {"ManualHubs": "127.0.0.1:{P}"}},
        pings=None, compressed=None, accepted=0,
        log=["Invalid SSLClientCert path otherhost:1|/x.pem,"],
        absent=[]),
]


def fill(value, port, work):
    """A profile value as bytes, with its placeholders replaced."""
    data = value if isinstance(value, bytes) else value.encode()
    return (data.replace(b"{P+65536}", str(port + 65536).encode())
            .replace(b"{P+131072}", str(port + 131072).encode())
            .replace(b"{P}", str(port).encode()).replace(b"{work}", str(work).encode()))


def config_bytes(settings, port, work):
    text = b""
    for group, keys in settings.items():
        text += b"[" + group.encode() + b"]\n"
        for key, value in keys.items():
            text += key.encode() + b"=" + fill(value, port, work) + b"\n"
    return text


def read_back(sandbox, key):
    """A setting read through the running client, with a default no file holds."""
    result = sandbox.run(["-t", f"CONFIG_READ_STRING,{key},<none>"])
    return result.stdout[:-1] if result.stdout.endswith("\n") else result.stdout


def stored(settings, key, port, work):
    """What a setting reads as: a file that is not UTF-8 throughout is read as Latin-1 whole."""
    group, name = key.strip("/").split("/", 1)
    try:
        config_bytes(settings, port, work).decode("utf-8")
        encoding = "utf-8"
    except UnicodeDecodeError:
        encoding = "latin-1"
    return fill(settings[group][name], port, work).decode(encoding)


def expected_lines(items, port, work):
    return [tuple(fill(one, port, work).decode() for one in item) if isinstance(item, tuple)
            else fill(item, port, work).decode() for item in items]


@pytest.mark.parametrize("profile", PROFILES, ids=[p["row"] for p in PROFILES])
def test_wrong_settings_fall_back(sandbox, profile):
    server = FakeServer(sandbox)
    port, work = server.port, sandbox.work
    conf = work / "conf"
    conf.mkdir()
    config = conf / "k.ini"
    config.write_bytes(config_bytes(profile["settings"], port, work))
    os.chmod(config, 0o600)
    before = listing(conf, sandbox.home, skip={"k.ini"})

    args = ["-c", str(config), "-l", str(work / "k.log")]
    client = sandbox.start(args if profile.get("autofind") else ["-e"] + args)
    assert sandbox.wait_for(lambda: "IPC available at /tmp/ktclient" in client_log(sandbox),
                            timeout=15), (client.stderr, client_log(sandbox))
    assert sandbox.run(["-t", "VERSION"]).stdout == VERSION

    if profile["accepted"]:
        assert server.wait_for_received("MSG_LOGIN", timeout=10), client_log(sandbox)
        login = server.received("MSG_LOGIN")[0]
        time.sleep(LOGIN_WINDOW + 0.3)
        assert login["compressed"] == profile["compressed"]
        if profile["pings"] is not None:
            pings = [r for r in server.received("MSG_PING") if r["t"] - login["t"] < LOGIN_WINDOW]
            assert (len(pings) >= 2) if profile["pings"] == 2 else (len(pings) == 1), pings
        assert not server.events("peer-closed") and not server.events("closed")
    else:
        wanted = expected_lines(profile["log"], port, work)
        assert sandbox.wait_for(lambda: all(line in log_lines(client_log(sandbox))
                                            for line in wanted), timeout=10), client_log(sandbox)
        time.sleep(0.5)
    assert len(server.events("accepted")) == profile["accepted"], server.records()

    lines = log_lines(client_log(sandbox))
    for item in expected_lines(profile["log"], port, work):
        choices = item if isinstance(item, tuple) else (item,)
        assert any(choice in lines for choice in choices), (item, lines)
    for text in expected_lines(profile["absent"], port, work):
        assert not any(text in line for line in lines), (text, lines)
    if profile.get("listed"):
        listed = sandbox.run(["-t", "LIST"]).stdout.splitlines()
        for line in profile["listed"]:
            assert line in listed, listed
    for key in profile.get("kept", []):
        assert read_back(sandbox, key) == stored(profile["settings"], key, port, work), key

    stop(client)
    assert listing(conf, sandbox.home, skip={"k.ini"}) == before


def test_file_with_bytes_that_are_not_utf8_takes_every_write(sandbox):
    """A file with a line that is not UTF-8 (read as Latin-1) takes every write: a value outside
    Latin-1 lands in the file in UTF-8, and so does every later change, while the Latin-1 line
    keeps its bytes."""
    config = sandbox.work / "k.ini"
    config.write_bytes(b"[General]\nNickname=Gr\xfc\xdfe\n")
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: "IPC available at /tmp/ktclient" in client_log(sandbox),
                            timeout=15), client.stderr
    assert read_back(sandbox, "/General/Nickname") == "Gr\u00fc\u00dfe"
    for key, value in (("Name", "\u4f60\u597d"), ("Later", "1")):
        result = sandbox.run(["-t", f"CONFIG_WRITE_STRING,/General/{key},{value}"])
        assert result.stdout == "OK\n"
    written = config.read_bytes()
    assert [b"Nickname=Gr\xfc\xdfe", "Name=\u4f60\u597d".encode(), b"Later=1"] == [
        line for line in written.splitlines() if line.startswith((b"Nickname", b"Name", b"Later"))]
    assert not any("configuration file" in line for line in log_lines(client_log(sandbox)))
    stop(client)
