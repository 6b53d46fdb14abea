"""A configuration file with lines that do not parse, and one with bytes that are not UTF-8: each
problem is logged once with the file, the line and what is wrong, nothing of the framework's
internal assertions reaches stderr, the rest of the file is read, and the client's own writes keep
every line it did not change, byte for byte, whatever its encoding. Values a switch or a number
does not take are reported with their line."""
import os
import shutil
import signal

from peers import FakeServer, client_args_for, log_text, make_pki

# (line, problem logged for it or None)
LINES = [
    ("[General]", None),
    ("Keep=1", None),
    ("justaword", "ERROR :{file}, line 3: \"justaword\" has no '=' (an entry is NAME=VALUE); the "
                  "line is ignored"),
    ("=orphan", "ERROR :{file}, line 4: an entry has no name before its '='; the line is "
                "ignored"),
    ("[Settings", "ERROR :{file}, line 5: the group header \"[Settings\" has no closing ']'; the "
                  "line is ignored, so the entries after it stay in the group before it"),
    ("Inner=2", None),
    ("[Transport] trailing", "WARN  :{file}, line 7: \"trailing\" after the group header is "
                             "ignored"),
    ("PingInterval=5", None),
    ("PingInterval=6", "WARN  :{file}, line 9: \"PingInterval\" in [Transport] is set again "
                       "(first at line 8); the last value counts"),
    ("[general]", "WARN  :{file}, line 10: the group [general] appears again (first at line 1); "
                  "its entries are read as part of the first"),
    ("Other=4", None),
]
READS = [("CONFIG_READ_STRING,/General/Keep", "1\n"),
         ("CONFIG_READ_STRING,/General/Inner", "2\n"),
         ("CONFIG_READ_INT,/Transport/PingInterval,0", "6\n"),
         ("CONFIG_READ_STRING,/General/Other", "4\n")]


def run_client(sandbox, config):
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    assert sandbox.wait_for(lambda: sandbox.run(["-t", "VERSION"]).returncode == 0,
                            timeout=15), client.stderr
    return client, log


def stop(sandbox, client):
    ended = sandbox.run(["-t", "EXIT"])
    assert (ended.returncode, ended.stdout) == (0, "OK\n")
    assert client.wait(timeout=15) == 0


def test_each_line_that_does_not_parse_is_reported_once_with_its_line(sandbox):
    config = sandbox.work / "k.ini"
    config.write_text("".join(line + "\n" for line, _ in LINES))
    client, log = run_client(sandbox, config)
    try:
        for command, reply in READS:
            result = sandbox.run(["-t", command])
            assert (result.returncode, result.stdout) == (0, reply), command
        written = sandbox.run(["-t", "CONFIG_WRITE_STRING,/General/New,x"])
        assert (written.returncode, written.stdout) == (0, "OK\n")
        stop(sandbox, client)

        name = f"Configuration file {config}"
        expected = [" " + problem.format(file=name) for _, problem in LINES if problem]
        logged = [line[19:] for line in log.read_text().splitlines() if "Configuration" in line]
        assert logged == expected
        assert client.stderr == ""
        # The client's writes keep the lines it could not read, as they were.
        kept = config.read_text().splitlines()
        assert [line for line in kept if line not in ("AutoFind=0", "New=x")] == \
            [line for line, _ in LINES]
        assert "New=x" in kept
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


# A file written by hand: one UTF-8 value and, elsewhere, lines in ISO-8859-1 (line 3 and line 6).
MIXED = (b"[General]\n"
         b"Keep=1\n"
         b"Note=na\xefve\n"
         b"Odd=x\xf4\xab\xac\xaey\n"
         b"[Events]\n"
         b"onClientAfterBind=/usr/local/bin/caf\xc3\xa9.sh\n")


def test_each_value_keeps_its_bytes_and_the_lines_not_utf8_are_named_once(sandbox):
    config = sandbox.work / "k.ini"
    config.write_bytes(MIXED)
    client, log = run_client(sandbox, config)
    try:
        for key, reply in [("/General/Note", "na\u00efve\n"),
                           ("/General/Odd", "x\u00f4\u00ab\u00ac\u00aey\n"),
                           ("/Events/onClientAfterBind", "/usr/local/bin/caf\u00e9.sh\n")]:
            read = sandbox.run(["-t", f"CONFIG_READ_STRING,{key}"])
            assert (read.returncode, read.stdout) == (0, reply), key
        written = sandbox.run(["-t", "CONFIG_WRITE_STRING,/General/Good,fin\u00e9"])
        assert (written.returncode, written.stdout) == (0, "OK\n")
        # Every value that was not set keeps its bytes, in whichever encoding they were.
        assert config.read_bytes() == MIXED.replace(
            b"[Events]", b"AutoFind=0\nGood=fin\xc3\xa9\n[Events]")
        stop(sandbox, client)
        assert config.read_bytes() == MIXED.replace(
            b"[Events]", b"AutoFind=0\nGood=fin\xc3\xa9\n[Events]")
        notice = (f"Configuration file {config}, lines 3 and 4: bytes that are not UTF-8; these "
                  "lines are read as ISO-8859-1 and written back as they are")
        logged = [line[19:] for line in log.read_text().splitlines() if "Configuration" in line]
        assert logged == [" WARN  :" + notice]
        # Said once to the person who started the client, too.
        assert client.stdout == notice + "\n"
        assert client.stderr == ""
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


# Values a switch or a number does not take: each is reported once, with its file and line and
# the value used instead.
def test_a_value_a_switch_or_number_does_not_take_is_reported_with_its_line(sandbox):
    config = sandbox.work / "k.ini"
    config.write_text("[General]\nReverseLookup=yes\nAdminMode=0 ; note\n"
                      "AutoRefreshLookupPeriod=fast\n")
    client, log = run_client(sandbox, config)
    try:
        listed = sandbox.run(["-t", "LIST"])
        assert "Reverse Lookup currently off" in listed.stdout, listed
        stop(sandbox, client)
        name = f"Configuration file {config}"
        warnings = [line[19:] for line in log.read_text().splitlines() if " WARN  :" in line]
        assert sorted(set(warnings)) == sorted([
            f" WARN  :{name}, line 2: ReverseLookup=yes is not a switch (0 for off, 1 for on); "
            "the default, 0, is used",
            f" WARN  :{name}, line 3: AdminMode=0 ; note is not a switch (0 for off, 1 for on); "
            "the default, 0, is used",
            f" WARN  :{name}, line 4: AutoRefreshLookupPeriod=fast is not a number; the default, "
            "30, is used"])
        assert len(warnings) == len(set(warnings)), warnings  # each once
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


def test_a_hook_in_a_line_that_is_not_utf8_runs_by_its_bytes_and_logs_its_exit_status(sandbox):
    marker = sandbox.work / "ran"
    hook = bytes(sandbox.work) + b"/r\xe9seau.sh"
    with open(hook, "wb") as script:
        script.write(f"#!/bin/sh\necho ran > {marker}\nexit 3\n".encode())
    os.chmod(hook, 0o755)
    server = FakeServer(sandbox, script={"hello": {"hostname": "benchhost"},
                                         "devices": [{"address": 7}]})
    args = client_args_for(sandbox, server)
    config = sandbox.work / "k.ini"
    config.write_bytes(
        config.read_bytes() + b"[Events]\nonClientBeforeBind.1234.5678=" + hook + b"\n")
    client = sandbox.start(args)
    log = sandbox.work / "k.log"
    try:
        assert sandbox.wait_for(
            lambda: "(benchhost.7)" in sandbox.run(["-t", "LIST"]).stdout, timeout=20,
            interval=0.2), log_text(sandbox)
        sandbox.run(["-t", "USE,benchhost.7"], timeout=15)
        assert sandbox.wait_for(marker.exists, timeout=10), log_text(sandbox)
        shown = hook.decode("latin-1")
        assert sandbox.wait_for(
            lambda: f'Executed /Events/onClientBeforeBind.1234.5678 "{shown}" returned 3' in
            log_text(sandbox), timeout=10), log_text(sandbox)
        stop(sandbox, client)
        assert hook in config.read_bytes()
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)


def test_a_ca_file_named_in_a_line_that_is_not_utf8_is_opened_by_its_bytes(sandbox):
    # The CA that signed the server's certificate lies under the Latin-1 name the line holds;
    # another CA lies under the UTF-8 spelling of that name, so only the right file logs in.
    pki = make_pki(sandbox.work)
    latin1 = bytes(sandbox.work) + b"/r\xe9seau-ca.crt"
    shutil.copyfile(pki / "ca.crt", latin1)
    shutil.copyfile(pki / "other-ca.crt", latin1.decode("latin-1").encode())
    server = FakeServer(sandbox, tls=pki)
    config = sandbox.work / "k.ini"
    config.write_bytes(f"[Settings]\nManualHubs=127.0.0.1:{server.port}\n[General]\n"
                       f"SSLPort={server.port}\n".encode() + b"SSLCAFile=" + latin1 + b"\n")
    client, _ = run_client(sandbox, config)
    try:
        assert server.wait_for_received("MSG_LOGIN", timeout=20), (log_text(sandbox),
                                                                   server.records())
        assert server.events("tls-established"), server.records()
        stop(sandbox, client)
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)
