"""A configuration file with lines that do not parse, and one with bytes that are not UTF-8: each
problem is logged once with the file, the line and what is wrong, nothing of the framework's
internal assertions reaches stderr, the rest of the file is read, and the client's own writes keep
every line it did not change."""
import signal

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


def test_bytes_that_are_not_utf8_read_as_replacement_and_writes_go_on(sandbox):
    config = sandbox.work / "k.ini"
    config.write_bytes(b"[General]\nOdd=x\xf4\xab\xac\xaey\nCafe=caf\xc3\xa9\n")
    client, log = run_client(sandbox, config)
    try:
        odd = sandbox.run(["-t", "CONFIG_READ_STRING,/General/Odd"])
        assert (odd.returncode, odd.stdout) == (0, "x\ufffdy\n")
        written = sandbox.run(["-t", "CONFIG_WRITE_STRING,/General/Good,fine"])
        assert (written.returncode, written.stdout) == (0, "OK\n")
        stop(sandbox, client)
        assert config.read_bytes() == \
            "[General]\nOdd=x\ufffdy\nCafe=café\nAutoFind=0\nGood=fine\n".encode()
        logged = [line[19:] for line in log.read_text().splitlines() if "Configuration" in line]
        assert logged == [f" WARN  :Configuration file {config}, line 2: bytes that are not UTF-8; "
                          "each such sequence reads as U+FFFD"]
        assert client.stderr == ""
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=15)
