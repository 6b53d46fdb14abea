"""A user's configuration file is never wiped by the running client. Files whose first bytes look
like a UTF-16 or UTF-32 byte-order mark that the rest does not bear out are read line by line and
keep every byte through the client's own writes; a file that cannot be read whole is left as it
is: the start says so on the console and every command that changes a setting answers the
configuration error."""
import os
import signal

NOT_WRITTEN = "ERROR: The configuration could not be written"

SETTINGS = "[General]\nSSLCAFile=/etc/kt/ca.pem\n[Settings]\nManualHubs=127.0.0.1:9,127.0.0.2:9\n"

# (name, file, what the start with -e and AUTOFIND leave).
MARKED = [
    ("latin-1 beginning with ff fe",
     b"\xff\xfe; r\xe9glages de l'\xe9quipe\n" + SETTINGS.encode(),
     b"\xff\xfe; r\xe9glages de l'\xe9quipe\n"
     + SETTINGS.replace("pem\n", "pem\nAutoFind=1\n").encode()),
    # Every line begins with a NUL byte here, so no entry stands before the framework's new group,
    # which it puts first.
    ("utf-16le with an ascii line appended",
     ("\ufeff" + SETTINGS).encode("utf-16-le") + b"A=12\n",
     b"[General]\nAutoFind=1\n" + ("\ufeff" + SETTINGS).encode("utf-16-le") + b"A=12\n"),
    ("utf-16le with a lone surrogate",
     ("\ufeff" + SETTINGS + "Note=").encode("utf-16-le") + b"\x00\xd8" + "\n".encode("utf-16-le"),
     b"[General]\nAutoFind=1\n" + ("\ufeff" + SETTINGS + "Note=").encode("utf-16-le")
     + b"\x00\xd8" + "\n".encode("utf-16-le")),
    ("utf-32le mark before latin-1",
     b"\xff\xfe\x00\x00" + SETTINGS.encode() + b"Note=\xe9\n",
     b"\xff\xfe\x00\x00" + SETTINGS.encode() + b"Note=\xe9\n[General]\nAutoFind=1\n"),
]


def start(sandbox, config):
    client = sandbox.start(["-e", "-c", str(config), "-l", str(sandbox.work / "k.log")])
    assert sandbox.wait_for(lambda: sandbox.run(["-t", "VERSION"]).returncode == 0,
                            timeout=60), client.stderr
    return client


def stop(sandbox, client):
    try:
        ended = sandbox.run(["-t", "EXIT"])
        assert (ended.returncode, ended.stdout) == (0, "OK\n")
        assert client.wait(timeout=60) == 0
    finally:
        if client.running():
            client.signal(signal.SIGTERM)
            client.wait(timeout=60)


def test_a_mark_the_rest_does_not_bear_out_is_read_as_bytes_and_every_byte_is_kept(sandbox):
    for name, before, after in MARKED:
        config = sandbox.work / "k.ini"
        config.write_bytes(before)
        os.chmod(config, 0o600)
        client = start(sandbox, config)
        try:
            toggled = sandbox.run(["-t", "AUTOFIND"])
            assert (toggled.returncode, toggled.stdout) == (0, "OK\n"), name
            assert config.read_bytes() == after, name
        finally:
            stop(sandbox, client)
        assert config.read_bytes() == after, name
        assert client.stderr == "", name
    # The file whose lines after the first are ISO-8859-1 and UTF-8 gives its settings.
    config.write_bytes(MARKED[0][1])
    client = start(sandbox, config)
    try:
        listed = sandbox.run(["-t", "MANUAL HUB LIST"])
        assert (listed.returncode, listed.stdout) == (0, "127.0.0.1:9\n127.0.0.2:9\n\n")
        read = sandbox.run(["-t", "CONFIG_READ_STRING,/General/SSLCAFile"])
        assert (read.returncode, read.stdout) == (0, "/etc/kt/ca.pem\n")
    finally:
        stop(sandbox, client)


def test_a_file_that_cannot_be_read_whole_is_never_written_over(sandbox):
    config = sandbox.work / "k.ini"
    config.write_bytes(SETTINGS.encode())
    os.chmod(config, 0o600)
    os.truncate(config, 65 << 20)  # beyond any configuration: not read
    before = os.stat(config)
    client = start(sandbox, config)
    try:
        for command in ["AUTOFIND", "MANUAL HUB ADD,127.0.0.1:19", "REVERSE",
                        "CONFIG_WRITE_STRING,/General/Other,x"]:
            result = sandbox.run(["-t", command])
            assert (result.returncode, result.stdout) == (2, NOT_WRITTEN + "\n"), command
    finally:
        stop(sandbox, client)
    assert client.stdout == (f"Configuration file {config} cannot be read whole: it is larger "
                             "than 67108864 bytes; it is left as it is, and no setting can be "
                             "changed while the client runs\n")
    after = os.stat(config)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == \
        (before.st_ino, before.st_size, before.st_mtime_ns)
    with open(config, "rb") as kept:
        assert kept.read(len(SETTINGS)) == SETTINGS.encode()
